// RenderCommand.cpp: tintpick render, one picture or a frame sequence.

#include "Command.h"
#include "ImageFiles.h"
#include "Progress.h"
#include "Renderer.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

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
    std::string problem = CheckWritable(jobs.front().output);
    if (!problem.empty())
        throw UsageError("cannot write '" + jobs.front().output + "': " + problem);

    Loaded loaded = LoadModule(common);
    EffectControls controls(*loaded.session->definitions(), flags);
    // Keyframes need frame numbers: a single picture has none.
    controls.resolve(jobs.front().frame, 1, 1);

    RenderSettings settings;
    settings.threads        = options.threads;
    settings.wantFillColour = common.json;

    // With --json, standard output holds the report alone.
    bool terminal     = isatty(STDERR_FILENO) && jobs.size() > 1;
    std::FILE* stream = common.json ? stderr : stdout;
    Progress progress(jobs.size(), stream, stderr, terminal, options.quiet);
    auto start = std::chrono::steady_clock::now();
    auto outcomes = RenderAll(*loaded.session, controls, settings, jobs,
                              [&](const FrameOutcome& o) {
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
            if (!o.ok) {
                j.key("error").value(o.error);
            } else {
                j.key("width").value(o.width);
                j.key("height").value(o.height);
                j.key("controls");
                WriteControls(j, controls, o.controls);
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
