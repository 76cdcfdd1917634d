// RenderCommand.cpp: tintpick render, one picture or a frame sequence.
//
// The flags become a render plan and the module's controls; the render
// library does the rest, and this file prints: the plan's notes, a line or
// the bar per frame as it finishes, the summary or the JSON report, and
// keeps the report a second signal writes.

#include "Command.h"
#include "Progress.h"
#include "StopSignals.h"

#include "render/RenderPlan.h"
#include "render/ModuleCrash.h"
#include "render/RenderReport.h"
#include "render/Renderer.h"
#include "render/RunBudget.h"
#include "render/StopReport.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

namespace tintpick {

namespace {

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

// Writes one line, such as "7 of 10 frames rendered in 1:05; 2 skipped (output exists); 1 failed:
// shot.0007.png". `elapsed` is in milliseconds, so 65000 is divided by 1000 before it is formatted
// as 1:05.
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

// --dry-run: what the render would do, with every argument, the module and
// the outputs' folder checked as for a render, and nothing read or written.
// Inputs that are missing are named but do not fail it: they may be made
// by the time the render runs (a farm job that waits for another).
int
DryRun(const CommonOptions& common, const RenderPlan& render, const LoadedModule& loaded)
{
    const FramePlan& plan = render.frames;
    const FrameJobs& jobs = plan.jobs;
    std::vector<std::string> missing;  // the first few
    size_t missingCount = 0, existing = 0;
    constexpr size_t kNamed = 5;
    std::error_code error;
    if (jobs.isSequence() && !jobs.inputPattern().frameInFolderName()
        && !jobs.outputPattern().frameInFolderName()) {
        // Each folder listed once, whatever the range's length.
        auto present = [](const FramePattern& pattern) {
            try {
                return pattern.framesOnDisk();
            } catch (const PatternError&) {
                return std::vector<long>();  // a folder that is not there yet
            }
        };
        auto count = [&](const std::vector<long>& onDisk) {
            size_t n = 0;
            for (long f : onDisk)
                n += jobs.frames().contains(f);
            return n;
        };
        std::vector<long> inputs = present(jobs.inputPattern());
        missingCount = jobs.size() - count(inputs);
        for (size_t i = 0; i < jobs.size() && missing.size() < std::min(kNamed, missingCount); ++i)
            if (!std::binary_search(inputs.begin(), inputs.end(), jobs.frames()[i]))
                missing.push_back(jobs[i].input);
        if (render.skipExisting)
            existing = count(present(jobs.outputPattern()));
    } else {
        for (const FrameJob& job : jobs) {
            if (!std::filesystem::exists(job.input, error) && missingCount++ < kNamed)
                missing.push_back(job.input);
            if (render.skipExisting && std::filesystem::exists(job.output, error))
                ++existing;
        }
    }
    size_t toRender = jobs.size() - existing;
    std::string frames = FormatFrameRange(jobs.frames());
    if (common.json) {
        JsonWriter j;
        j.beginObject();
        j.key("dryRun").value(true);
        j.key("module").value(loaded.module->path().string());
        j.key("notes").beginArray();
        for (const std::string& note : plan.notes)
            j.value(note);
        j.endArray();
        j.key("frames").beginArray();
        for (const FrameList::Span& span : jobs.frames().spans())
            for (size_t k = 0; k < span.count; ++k)
                j.value(int64_t(span.first + span.step * long(k)));
        j.endArray();
        j.key("frameRange").value(frames);
        j.key("toRender").value(int64_t(toRender));
        j.key("toSkip").value(int64_t(existing));
        j.key("missingInputs").beginArray();
        for (const std::string& m : missing)
            j.value(m);
        j.endArray();
        j.key("missingInputCount").value(int64_t(missingCount));
        j.endObject();
        std::cout << j.str();
        return ExitOk;
    }
    std::printf("dry run: %s%zu %s%s would render", plan.chunk ? (ChunkText(plan) + ": ").c_str() : "",
                toRender, plan.sequence ? (toRender == 1 ? "frame" : "frames") : "picture",
                plan.sequence && !plan.chunk && !frames.empty() ? (" (" + frames + ")").c_str() : "");
    if (existing)
        std::printf("; %zu skipped, their outputs exist", existing);
    std::printf("; nothing was read or written\n");
    if (missingCount > 0) {
        std::string names;
        for (size_t i = 0; i < missing.size(); ++i)
            names += (i ? ", " : "") + missing[i];
        if (missingCount > missing.size())
            names += ", ...";
        std::fprintf(stderr, "tintpick: warning: %zu of %zu inputs do not exist (yet): %s\n",
                     missingCount, jobs.size(), names.c_str());
    }
    return ExitOk;
}

}  // namespace

int
RunRender(const CommonOptions& common, const RenderOptions& options, const ControlFlags& flags)
{
    KeepFrameMemoryBounded();
    RenderRequest request;
    request.input        = options.input;
    request.output       = options.output;
    request.frames       = options.frames;
    request.chunk        = options.chunk;
    request.literalNames = options.literalNames;
    request.depth        = ParseDepth(options.depth).value_or(Depth::Same);
    request.subsampling  = options.subsampling;
    request.displayedPoints = options.coordinates == "displayed";
    request.part         = options.part;
    request.memoryLimit  = options.memoryLimit;
    request.maxPixels    = options.maxPixels;
    request.threads      = options.threads;
    request.readTimeout  = options.readTimeout;
    request.skipExisting = options.noOverwrite;
    request.fillColours  = common.json;
    request.touchNothing = options.dryRun;
    const RenderPlan plan = PlanRender(request);
    const FrameJobs& jobs = plan.frames.jobs;
    for (const std::string& note : plan.frames.notes)
        std::fprintf(stderr, "tintpick: note: %s\n", note.c_str());

    LoadedModule loaded = LoadModule(common.module, common.localization);
    ModuleControls controls = ControlsFromFlags(loaded.session->definitions(), flags);
    // Keyframes need frame numbers: a single picture has none.
    if (!jobs.empty())
        controls.resolve(jobs.front().frame, 1, 1);
    if (options.dryRun)
        return DryRun(common, plan, loaded);

    // The output's library is loaded by now, so what the process holds
    // before the first frame includes it.
    RunShare share(plan);
    const unsigned threads = share.threads().frames;
    if (!share.filesNote().empty() && !options.quiet)
        std::fprintf(stderr, "tintpick: note: %s\n", share.filesNote().c_str());
    const std::string module = loaded.module->path().string();

    // With --json, standard output holds the report alone.
    bool terminal     = isatty(STDERR_FILENO) && jobs.size() > 1;
    std::FILE* stream = common.json ? stderr : stdout;
    Progress progress(jobs.size(), stream, stderr, terminal, options.quiet);
    auto start = std::chrono::steady_clock::now();
    std::once_flag depthNote, partNote;
    // With --json, the report a second signal writes, kept up to date.
    std::unique_ptr<StopReport> stopReport;
    if (common.json)
        stopReport = MakeStopReport(module, controls, plan.frames, threads);
    // Taken back before the report goes, however this function ends.
    struct TakeBack {
        ~TakeBack() { StopSignals::setStopReport(nullptr); }
    } takeBack;
    // Till the report or summary is out: a signal while it is written
    // leaves it whole.
    StopSignals signals;
    StopSignals::setStopReport(stopReport.get());
    // A crash in the module says what crashed, leaves no temporary and
    // writes the report as it stands.
    CrashReport crash(stopReport.get());
    RenderEvents events;
    events.frameDone = [&](size_t index, const FrameOutcome& o) {
        if (!o.inputDepth.empty())
            std::call_once(depthNote, [&] {
                progress.note("note: " + DepthNote(o.inputDepth));
            });
        if (o.parts > 1 && o.ok())
            std::call_once(partNote, [&] {
                progress.note("note: " + PartNote(o.part, o.partName, o.parts)
                              + " (--part chooses)");
            });
        for (const std::string& w : o.warnings)
            progress.warn(w);
        for (const std::string& n : o.notes)
            progress.note("warning: " + FrameName(o.job) + ": " + n);
        progress.frameDone(FrameLine(o), o.status == FrameStatus::Failed);
        if (stopReport)
            stopReport->finished(index, FrameEntryText(controls, o), o.status);
    };
    std::vector<FrameOutcome> outcomes
        = RenderAll(*loaded.session, controls, plan, share, events, &StopSignals::requested());
    progress.finish();
    StopSignals::finishing();
    if (std::string note = share.framesAtOnceNote(threads); !note.empty() && !options.quiet)
        std::fprintf(stderr, "tintpick: note: %s\n", note.c_str());
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now()
                                                               - start).count();
    // --quiet reports what went wrong only: the summary comes when a frame
    // failed or the run was stopped.
    bool summary = plan.frames.sequence || StopSignals::exitCode();
    if (options.quiet)
        summary = summary && (Tally(outcomes).failed || StopSignals::exitCode());
    if (common.json)
        std::cout << RenderReport(module, controls, plan.frames, outcomes, share, elapsed,
                                  StopSignals::exitCode() ? StopSignals::name() : "");
    else if (summary)
        PrintSummary(stream, plan.frames, outcomes, elapsed);
    std::fflush(stdout);
    std::cout.flush();
    PrintHostWarnings(HostWarnings(loaded));
    if (StopSignals::exitCode())
        return StopSignals::exitCode();
    return Tally(outcomes).failed ? ExitFailure : ExitOk;
}

}  // namespace tintpick
