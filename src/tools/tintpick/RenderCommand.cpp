// RenderCommand.cpp: tintpick render, one picture or a frame sequence.

#include "Command.h"
#include "ImageFiles.h"
#include "Progress.h"
#include "Renderer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace tintpick {

namespace {

std::string
FrameName(const FrameJob& job)
{
    return job.frame ? "frame " + std::to_string(*job.frame) : job.input;
}

}  // namespace

int
RunRender(const CommonOptions& common, const RenderOptions& options, const ControlFlags& flags)
{
    std::vector<FrameJob> jobs = MakeFrameJobs(options.input, options.output, options.frames);
    // Fail early on what would fail every frame.
    Depth depth         = ParseDepth(options.depth).value_or(Depth::Same);
    std::string problem = CheckWritable(jobs.front().output, depth);
    if (!problem.empty())
        throw UsageError(jobs.front().output + ": cannot write: " + problem);

    Loaded loaded = LoadModule(common);
    EffectControls controls(*loaded.session->definitions());
    // Range errors are the user's whatever the frame: check them once.
    ResolveControls(flags, controls, 1, 1);

    RenderSettings settings;
    settings.flags          = flags;
    settings.threads        = options.threads;
    settings.wantFillColour = common.json;
    settings.depth          = depth;

    // With --json, standard output holds the report alone.
    bool terminal     = isatty(STDERR_FILENO) && jobs.size() > 1;
    std::FILE* stream = common.json ? stderr : stdout;
    Progress progress(jobs.size(), stream, stderr, terminal, options.quiet);
    auto start = std::chrono::steady_clock::now();
    std::once_flag depthNote;
    auto outcomes = RenderAll(*loaded.session, controls, settings, jobs,
                              [&](const FrameOutcome& o) {
                                  if (!o.inputDepth.empty())
                                      std::call_once(depthNote, [&] {
                                          progress.note("note: processed at 8 bits per channel; input is "
                                                        + o.inputDepth);
                                      });
                                  for (const std::string& n : o.notes)
                                      progress.note("warning: " + FrameName(o.job) + ": " + n);
                                  char ms[64];
                                  std::snprintf(ms, sizeof ms, " (%.0f ms)",
                                                o.readMs + o.renderMs + o.writeMs);
                                  progress.frameDone(o.ok ? FrameName(o.job) + ": wrote "
                                                                + o.job.output + ms
                                                          : FrameName(o.job) + " failed: "
                                                                + o.error,
                                                     !o.ok);
                              });
    progress.finish();
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now()
                                                               - start).count();
    size_t failed = 0;
    for (const auto& o : outcomes)
        failed += !o.ok;

    if (common.json) {
        JsonWriter j;
        j.beginObject();
        j.key("module").value(loaded.module->path().string());
        j.key("frames").beginArray();
        for (const auto& o : outcomes) {
            j.beginObject();
            if (o.job.frame)
                j.key("frame").value(int64_t(*o.job.frame));
            j.key("input").value(o.job.input);
            j.key("output").value(o.job.output);
            j.key("ok").value(o.ok);
            if (!o.inputDepth.empty())
                j.key("inputDepth").value(o.inputDepth);
            if (o.clippedPixels > 0)
                j.key("clippedPixels").value(int64_t(o.clippedPixels));
            if (!o.notes.empty()) {
                j.key("warnings").beginArray();
                for (const std::string& n : o.notes)
                    j.value(n);
                j.endArray();
            }
            if (!o.ok) {
                j.key("error").value(o.error);
            } else {
                j.key("width").value(o.width);
                j.key("height").value(o.height);
                j.key("controls");
                WriteControls(j, o.controls);
                if (o.fillColour) {
                    j.key("fillColour");
                    WriteColour(j, *o.fillColour);
                }
                j.key("timings").beginObject();
                j.key("readMs").value(o.readMs);
                j.key("renderMs").value(o.renderMs);
                j.key("writeMs").value(o.writeMs);
                j.endObject();
            }
            j.endObject();
        }
        j.endArray();
        std::vector<std::string> depths;
        for (const auto& o : outcomes)
            if (!o.inputDepth.empty()
                && std::find(depths.begin(), depths.end(), o.inputDepth) == depths.end())
                depths.push_back(o.inputDepth);
        j.key("notes").beginArray();
        for (const std::string& d : depths)
            j.value("processed at 8 bits per channel; input is " + d);
        j.endArray();
        j.key("succeeded").value(int64_t(outcomes.size() - failed));
        j.key("failed").value(int64_t(failed));
        j.key("elapsedMs").value(elapsed);
        j.endObject();
        std::cout << j.str();
    } else if (jobs.size() > 1) {
        std::fprintf(stream, "%zu of %zu frames rendered in %s", outcomes.size() - failed,
                     outcomes.size(), FormatDuration(elapsed / 1000).c_str());
        if (failed) {
            std::fprintf(stream, "; failed:");
            for (const auto& o : outcomes)
                if (!o.ok)
                    std::fprintf(stream, " %s", o.job.input.c_str());
        }
        std::fprintf(stream, "\n");
    }
    return failed ? ExitFailure : ExitOk;
}

}  // namespace tintpick
