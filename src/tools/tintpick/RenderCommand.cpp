// RenderCommand.cpp: tintpick render, one picture or a frame sequence.

#include "Command.h"
#include "imagefiles/ImageFiles.h"
#include "Progress.h"
#include "Renderer.h"
#include "StopSignals.h"

#include <malloc.h>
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

std::string
FrameLine(const FrameOutcome& o)
{
    switch (o.status) {
    case FrameStatus::Rendered: {
        char ms[64];
        std::snprintf(ms, sizeof ms, " (%.0f ms)", o.readMs + o.renderMs + o.writeMs);
        return FrameName(o.job) + ": wrote " + o.job.output + ms;
    }
    case FrameStatus::Skipped:
        return FrameName(o.job) + ": skipped, " + o.job.output + " exists";
    case FrameStatus::Failed: return FrameName(o.job) + " failed: " + o.error;
    case FrameStatus::NotStarted: break;
    }
    return FrameName(o.job) + ": not started";
}

struct Tally {
    size_t rendered = 0, failed = 0, skipped = 0, notStarted = 0;

    explicit Tally(const std::vector<FrameOutcome>& outcomes)
    {
        for (const auto& o : outcomes)
            switch (o.status) {
            case FrameStatus::Rendered: ++rendered; break;
            case FrameStatus::Failed: ++failed; break;
            case FrameStatus::Skipped: ++skipped; break;
            case FrameStatus::NotStarted: ++notStarted; break;
            }
    }
};

std::vector<long>
FramesOf(const std::vector<FrameJob>& jobs)
{
    std::vector<long> frames;
    for (const auto& j : jobs)
        if (j.frame)
            frames.push_back(*j.frame);
    return frames;
}

// "chunk 1/4 (frames 11-20, 10 of 40)"
std::string
ChunkText(const FramePlan& plan)
{
    std::string frames = FormatFrameRange(FramesOf(plan.jobs));
    return "chunk " + std::to_string(plan.chunk->index) + "/" + std::to_string(plan.chunk->count)
           + " (" + (frames.empty() ? "no frames" : "frames " + frames) + ", "
           + std::to_string(plan.jobs.size()) + " of " + std::to_string(plan.sequenceFrames.size())
           + ")";
}

void
WriteReport(const Loaded& loaded, const EffectControls& controls, const FramePlan& plan,
            const std::vector<FrameOutcome>& outcomes, unsigned threads, double elapsed)
{
    Tally tally(outcomes);
    JsonWriter j;
    j.beginObject();
    j.key("module").value(loaded.module->path().string());
    // The run's notes: gaps in the frames on disk, and the depth the input
    // held where it was more than 8 bits.
    std::vector<std::string> depths;
    for (const auto& o : outcomes)
        if (!o.inputDepth.empty()
            && std::find(depths.begin(), depths.end(), o.inputDepth) == depths.end())
            depths.push_back(o.inputDepth);
    j.key("notes").beginArray();
    for (const std::string& note : plan.notes)
        j.value(note);
    for (const std::string& d : depths)
        j.value("processed at 8 bits per channel; input is " + d);
    j.endArray();
    if (plan.chunk) {
        j.key("chunk").beginObject();
        j.key("index").value(int64_t(plan.chunk->index));
        j.key("count").value(int64_t(plan.chunk->count));
        j.key("frames").beginArray();
        for (long f : FramesOf(plan.jobs))
            j.value(int64_t(f));
        j.endArray();
        j.key("sequenceFrames").value(int64_t(plan.sequenceFrames.size()));
        j.endObject();
    }
    j.key("frames").beginArray();
    for (const auto& o : outcomes) {
        j.beginObject();
        if (o.job.frame)
            j.key("frame").value(int64_t(*o.job.frame));
        j.key("input").value(o.job.input);
        j.key("output").value(o.job.output);
        j.key("ok").value(o.ok());
        j.key("status").value(StatusName(o.status));
        if (!o.inputDepth.empty())
            j.key("inputDepth").value(o.inputDepth);
        if (o.clippedPixels > 0)
            j.key("clippedPixels").value(int64_t(o.clippedPixels));
        if (!o.warnings.empty() || !o.notes.empty()) {
            j.key("warnings").beginArray();
            for (const std::string& w : o.warnings)
                j.value(w);
            for (const std::string& n : o.notes)
                j.value(n);
            j.endArray();
        }
        if (o.status == FrameStatus::Failed) {
            j.key("error").value(o.error);
        } else if (o.status == FrameStatus::Rendered) {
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
    j.key("succeeded").value(int64_t(tally.rendered));
    j.key("failed").value(int64_t(tally.failed));
    j.key("skipped").value(int64_t(tally.skipped));
    j.key("notStarted").value(int64_t(tally.notStarted));
    if (StopSignals::exitCode())
        j.key("interruptedBy").value(StopSignals::name());
    j.key("threads").value(threads);
    j.key("elapsedMs").value(elapsed);
    j.endObject();
    std::cout << j.str();
}

void
PrintSummary(std::FILE* stream, const FramePlan& plan, const std::vector<FrameOutcome>& outcomes,
             double elapsed)
{
    Tally tally(outcomes);
    if (StopSignals::exitCode())
        std::fprintf(stream, "stopped by %s: ", StopSignals::name().c_str());
    if (plan.chunk)
        std::fprintf(stream, "%s: ", ChunkText(plan).c_str());
    std::fprintf(stream, "%zu of %zu frames rendered in %s", tally.rendered, outcomes.size(),
                 FormatDuration(elapsed / 1000).c_str());
    if (tally.skipped)
        std::fprintf(stream, "; %zu skipped (output exists)", tally.skipped);
    if (tally.failed) {
        std::fprintf(stream, "; %zu failed:", tally.failed);
        for (const auto& o : outcomes)
            if (o.status == FrameStatus::Failed)
                std::fprintf(stream, " %s", o.job.input.c_str());
    }
    if (tally.notStarted)
        std::fprintf(stream, "; %zu not started", tally.notStarted);
    std::fprintf(stream, "\n");
}

// Frame buffers (tens of megabytes each at 4K) are taken from and given back
// to the system directly. Left to itself, the C library raises its mmap
// threshold past a frame's size after the first frees, then keeps the
// freed frames in a heap that fragments, so a long sequence's memory grew
// with its length rather than with the frames in flight.
void
KeepFrameMemoryBounded()
{
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace

int
RunRender(const CommonOptions& common, const RenderOptions& options, const ControlFlags& flags)
{
    KeepFrameMemoryBounded();
    FramePlan plan = PlanFrames(options.input, options.output, options.frames, options.chunk);
    const std::vector<FrameJob>& jobs = plan.jobs;
    RefuseOutputsOverInputs(plan);
    for (const std::string& note : plan.notes)
        std::fprintf(stderr, "tintpick: note: %s\n", note.c_str());
    // Fail early on what would fail every frame.
    Depth depth = ParseDepth(options.depth).value_or(Depth::Same);
    if (!jobs.empty()) {
        std::string problem = CheckWritable(jobs.front().output, depth);
        if (!problem.empty())
            throw UsageError(jobs.front().output + ": cannot write: " + problem);
    }

    Loaded loaded = LoadModule(common);
    EffectControls controls(*loaded.session->definitions(), flags);
    // Keyframes need frame numbers: a single picture has none.
    if (!jobs.empty())
        controls.resolve(jobs.front().frame, 1, 1);

    RenderSettings settings;
    settings.threads        = ThreadsFor(jobs.size(), options.threads);
    settings.wantFillColour = common.json;
    settings.skipExisting   = options.noOverwrite;
    settings.depth          = depth;

    // With --json, standard output holds the report alone.
    bool terminal     = isatty(STDERR_FILENO) && jobs.size() > 1;
    std::FILE* stream = common.json ? stderr : stdout;
    Progress progress(jobs.size(), stream, stderr, terminal, options.quiet);
    auto start = std::chrono::steady_clock::now();
    std::vector<FrameOutcome> outcomes;
    std::once_flag depthNote;
    {
        StopSignals signals;
        outcomes = RenderAll(
            *loaded.session, controls, settings, jobs,
            [&](const FrameOutcome& o) {
                if (!o.inputDepth.empty())
                    std::call_once(depthNote, [&] {
                        progress.note("note: processed at 8 bits per channel; input is "
                                      + o.inputDepth);
                    });
                for (const std::string& w : o.warnings)
                    progress.warn(w);
                for (const std::string& n : o.notes)
                    progress.note("warning: " + FrameName(o.job) + ": " + n);
                progress.frameDone(FrameLine(o), o.status == FrameStatus::Failed);
            },
            &StopSignals::requested());
        progress.finish();
    }
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now()
                                                               - start).count();
    if (common.json)
        WriteReport(loaded, controls, plan, outcomes, settings.threads, elapsed);
    else if (plan.sequence || StopSignals::exitCode())
        PrintSummary(stream, plan, outcomes, elapsed);
    PrintHostWarnings(HostWarnings(loaded));
    if (StopSignals::exitCode())
        return StopSignals::exitCode();
    return Tally(outcomes).failed ? ExitFailure : ExitOk;
}

}  // namespace tintpick
