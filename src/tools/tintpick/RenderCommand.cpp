// RenderCommand.cpp: tintpick render, one picture or a frame sequence.

#include "Command.h"
#include "CpuCount.h"
#include "imagefiles/ImageFiles.h"
#include "imagefiles/safewrite/StaleTemporaries.h"
#include "Progress.h"
#include "Renderer.h"
#include "StopReport.h"
#include "StopSignals.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <unordered_map>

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

// The report's head, up to its frames: the module, the run's notes (gaps in
// the frames on disk, and the depth the input held where it was more than 8
// bits), the chunk. Leaves `j` inside the object.
void
WriteReportHead(JsonWriter& j, const Loaded& loaded, const FramePlan& plan,
                const std::vector<FrameOutcome>& outcomes)
{
    j.beginObject();
    j.key("module").value(loaded.module->path().string());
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
}

// One frame's entry in the report's frames.
void
WriteFrameEntry(JsonWriter& j, const ModuleControls& controls, const FrameOutcome& o)
{
    j.beginObject();
    if (o.job.frame)
        j.key("frame").value(int64_t(*o.job.frame));
    j.key("input").value(o.job.input);
    j.key("output").value(o.job.output);
    j.key("ok").value(o.ok());
    j.key("status").value(StatusName(o.status));
    if (!o.inputDepth.empty())
        j.key("inputDepth").value(o.inputDepth);
    if (o.parts > 1) {
        j.key("part").beginObject();
        j.key("index").value(int64_t(o.part));
        j.key("name").value(o.partName);
        j.key("parts").value(int64_t(o.parts));
        j.endObject();
    }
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
        if (o.memoryNeed)
            j.key("memoryNeed").value(int64_t(o.memoryNeed));
        j.key("timings").beginObject();
        j.key("readMs").value(o.readMs);
        j.key("renderMs").value(o.renderMs);
        j.key("writeMs").value(o.writeMs);
        j.endObject();
    }
    j.endObject();
}

// A frame's entry as the report's frames array holds it.
std::string
FrameEntryText(const ModuleControls& controls, const FrameOutcome& o)
{
    JsonWriter j;
    WriteFrameEntry(j, controls, o);
    return AsFrameEntry(j.str());
}

}  // namespace

std::string
RenderReport(const Loaded& loaded, const ModuleControls& controls, const FramePlan& plan,
             const std::vector<FrameOutcome>& outcomes, ThreadBudget threads, double elapsed,
             const RunMemory& memory, const MemoryBudget& budget)
{
    Tally tally(outcomes);
    JsonWriter j;
    WriteReportHead(j, loaded, plan, outcomes);
    j.key("frames").beginArray();
    for (const auto& o : outcomes)
        WriteFrameEntry(j, controls, o);
    j.endArray();
    j.key("succeeded").value(int64_t(tally.rendered));
    j.key("failed").value(int64_t(tally.failed));
    j.key("skipped").value(int64_t(tally.skipped));
    j.key("notStarted").value(int64_t(tally.notStarted));
    if (StopSignals::exitCode())
        j.key("interruptedBy").value(StopSignals::name());
    j.key("threads").value(threads.frames);
    j.key("codecThreads").value(threads.codecThreads);
    // The limit, what the process held before the first frame, the most
    // frames at once and the most it held.
    j.key("memoryLimit").value(int64_t(memory.limit.bytes));
    j.key("memoryBeforeFrames").value(int64_t(memory.own));
    j.key("framesInFlight").value(int64_t(budget.mostShares()));
    j.key("memoryPeak").value(int64_t(PeakResidentBytes()));
    j.key("elapsedMs").value(elapsed);
    j.endObject();
    return j.str();
}

namespace {

// The report a second signal writes: the head, every job not started until
// it finishes.
std::unique_ptr<StopReport>
MakeStopReport(const Loaded& loaded, const ModuleControls& controls, const FramePlan& plan,
               unsigned threads)
{
    JsonWriter j;
    WriteReportHead(j, loaded, plan, {});
    j.key("frames").beginArray();
    std::string head = j.str();
    head.pop_back();  // the document's final line break
    std::vector<std::string> notStarted;
    notStarted.reserve(plan.jobs.size());
    for (const FrameJob& job : plan.jobs) {
        FrameOutcome o;
        o.job = job;
        notStarted.push_back(FrameEntryText(controls, o));
    }
    return std::make_unique<StopReport>(std::move(head), std::move(notStarted), threads);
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

}  // namespace

void
RemoveLeftTemporaries(FramePlan& plan)
{
    std::vector<std::filesystem::path> outputs;
    outputs.reserve(plan.jobs.size());
    for (const FrameJob& job : plan.jobs)
        outputs.emplace_back(job.output);
    for (const StaleTemporary& t : RemoveStaleTemporaries(outputs))
        plan.notes.push_back(t.removed ? "removed " + t.path.string()
                                             + ", a temporary file left by a render that was "
                                               "killed: "
                                             + t.reason
                                       : "left " + t.path.string()
                                             + ", a temporary file of an earlier render: "
                                             + t.reason
                                             + "; delete it once nothing writes that output");
}

namespace {

// --dry-run: what the render would do, with every argument, the module and
// the outputs' folder checked as for a render, and nothing read or written.
// Inputs that are missing are named but do not fail it: they may be made
// by the time the render runs (a farm job that waits for another).
int
DryRun(const CommonOptions& common, const RenderOptions& options, const FramePlan& plan,
       const Loaded& loaded)
{
    std::vector<std::string> missing;
    size_t existing = 0;
    for (const FrameJob& job : plan.jobs) {
        std::error_code error;
        if (!std::filesystem::exists(job.input, error))
            missing.push_back(job.input);
        if (options.noOverwrite && std::filesystem::exists(job.output, error))
            ++existing;
    }
    size_t toRender = plan.jobs.size() - existing;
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
        for (long f : FramesOf(plan.jobs))
            j.value(int64_t(f));
        j.endArray();
        j.key("toRender").value(int64_t(toRender));
        j.key("toSkip").value(int64_t(existing));
        j.key("missingInputs").beginArray();
        for (const std::string& m : missing)
            j.value(m);
        j.endArray();
        j.endObject();
        std::cout << j.str();
        return ExitOk;
    }
    std::string frames = FormatFrameRange(FramesOf(plan.jobs));
    std::printf("dry run: %s%zu %s%s would render", plan.chunk ? (ChunkText(plan) + ": ").c_str() : "",
                toRender, plan.sequence ? (toRender == 1 ? "frame" : "frames") : "picture",
                plan.sequence && !plan.chunk && !frames.empty() ? (" (" + frames + ")").c_str() : "");
    if (existing)
        std::printf("; %zu skipped, their outputs exist", existing);
    std::printf("; nothing was read or written\n");
    if (!missing.empty()) {
        std::string names;
        for (size_t i = 0; i < missing.size() && i < 5; ++i)
            names += (i ? ", " : "") + missing[i];
        if (missing.size() > 5)
            names += ", ...";
        std::fprintf(stderr, "tintpick: warning: %zu of %zu inputs do not exist (yet): %s\n",
                     missing.size(), plan.jobs.size(), names.c_str());
    }
    return ExitOk;
}

}  // namespace

int
RunRender(const CommonOptions& common, const RenderOptions& options, const ControlFlags& flags)
{
    KeepFrameMemoryBounded();
    FramePlan plan = PlanFrames(options.input, options.output, options.frames, options.chunk);
    const std::vector<FrameJob>& jobs = plan.jobs;
    RefuseOutputsOverInputs(plan);
    if (!options.dryRun)
        RemoveLeftTemporaries(plan);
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
    ModuleControls controls = ControlsFromFlags(loaded.session->definitions(), flags);
    // Keyframes need frame numbers: a single picture has none.
    if (!jobs.empty())
        controls.resolve(jobs.front().frame, 1, 1);
    if (options.dryRun)
        return DryRun(common, options, plan, loaded);

    RenderSettings settings;
    ThreadBudget threads    = SplitThreads(jobs.size(), options.threads, UsableCpus());
    settings.threads        = threads.frames;
    SetCodecThreads(threads.codecThreads, threads.frames * threads.codecThreads);
    SetPartToRead(options.part);
    settings.wantFillColour = common.json;
    settings.skipExisting   = options.noOverwrite;
    settings.depth          = depth;
    // The output's library is loaded by now, so what the process holds
    // before the first frame includes it.
    RunMemory memory = PlanMemory(options.memoryLimit, options.maxPixels);
    MemoryBudget budget(memory.frames, memory.text());
    if (GeneralCodecLoaded())  // for the output, within what the process holds now
        budget.takeForGood("general", 0);
    settings.memory = &budget;
    if (!jobs.empty()) {
        std::string problem;
        settings.output = TraitsFor(jobs.front().output, problem);
    }

    // With --json, standard output holds the report alone.
    bool terminal     = isatty(STDERR_FILENO) && jobs.size() > 1;
    std::FILE* stream = common.json ? stderr : stdout;
    Progress progress(jobs.size(), stream, stderr, terminal, options.quiet);
    auto start = std::chrono::steady_clock::now();
    std::vector<FrameOutcome> outcomes;
    std::once_flag depthNote, partNote;
    // With --json, the report a second signal writes, kept up to date.
    std::unique_ptr<StopReport> stopReport;
    std::unordered_map<std::string, size_t> jobIndex;
    if (common.json) {
        stopReport = MakeStopReport(loaded, controls, plan, settings.threads);
        for (size_t i = 0; i < jobs.size(); ++i)
            jobIndex.emplace(jobs[i].output, i);
    }
    // Taken back before the report goes, however this function ends.
    struct TakeBack {
        ~TakeBack() { StopSignals::setStopReport(nullptr); }
    } takeBack;
    // Till the report or summary is out: a signal while it is written
    // leaves it whole.
    StopSignals signals;
    StopSignals::setStopReport(stopReport.get());
    outcomes = RenderAll(
        *loaded.session, controls, settings, jobs,
        [&](const FrameOutcome& o) {
            if (!o.inputDepth.empty())
                std::call_once(depthNote, [&] {
                    progress.note("note: processed at 8 bits per channel; input is "
                                  + o.inputDepth);
                });
            if (o.parts > 1 && o.ok())
                std::call_once(partNote, [&] {
                    progress.note("note: rendering part " + std::to_string(o.part)
                                  + (o.partName.empty() ? "" : " ('" + o.partName + "')")
                                  + " of the input's " + std::to_string(o.parts)
                                  + " parts (--part chooses)");
                });
            for (const std::string& w : o.warnings)
                progress.warn(w);
            for (const std::string& n : o.notes)
                progress.note("warning: " + FrameName(o.job) + ": " + n);
            progress.frameDone(FrameLine(o), o.status == FrameStatus::Failed);
            if (stopReport)
                stopReport->finished(jobIndex.at(o.job.output), FrameEntryText(controls, o),
                                     o.status);
        },
        &StopSignals::requested());
    progress.finish();
    StopSignals::finishing();
    if (budget.waited() && budget.mostShares() < settings.threads && !options.quiet)
        std::fprintf(stderr,
                     "tintpick: note: %u %s at once, not %u: a frame takes up to %s, and "
                     "%s leaves %s for frames\n",
                     budget.mostShares(), budget.mostShares() == 1 ? "frame" : "frames",
                     settings.threads, FormatBytes(budget.lastNeed()).c_str(),
                     memory.text().c_str(), FormatBytes(budget.frameRoom()).c_str());
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now()
                                                               - start).count();
    // --quiet reports what went wrong only: the summary comes when a frame
    // failed or the run was stopped.
    bool summary = plan.sequence || StopSignals::exitCode();
    if (options.quiet)
        summary = summary && (Tally(outcomes).failed || StopSignals::exitCode());
    if (common.json)
        std::cout << RenderReport(loaded, controls, plan, outcomes, threads, elapsed, memory,
                                  budget);
    else if (summary)
        PrintSummary(stream, plan, outcomes, elapsed);
    std::fflush(stdout);
    std::cout.flush();
    PrintHostWarnings(HostWarnings(loaded));
    if (StopSignals::exitCode())
        return StopSignals::exitCode();
    return Tally(outcomes).failed ? ExitFailure : ExitOk;
}

}  // namespace tintpick
