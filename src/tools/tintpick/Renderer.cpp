// Renderer.cpp: reading, rendering and writing frames in parallel.

#include "Renderer.h"

#include "FramePattern.h"
#include "ImageFiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace tintpick {

namespace tp = refhost::tintpick;

namespace {

double
MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace



Pixel8
FillColour(refhost::Session& session, const refhost::Frame& input,
           const ResolvedControls& controls, const refhost::Frame& rendered)
{
    if (!controls.maintainAlpha && controls.blend == 0.0)
        return rendered.at(0, 0);
    refhost::ControlValues probe = controls.values;
    probe.set(tp::ParamMaintainAlpha, false);
    probe.set(tp::ParamBlend, 0.0);
    return session.render(input, probe, controls.downsample).at(0, 0);
}



const char*
StatusName(FrameStatus status)
{
    switch (status) {
    case FrameStatus::Rendered: return "rendered";
    case FrameStatus::Failed: return "failed";
    case FrameStatus::Skipped: return "skipped";
    case FrameStatus::NotStarted: break;
    }
    return "not started";
}



FrameOutcome
RenderFrame(refhost::Session& session, const EffectControls& controls,
            const RenderSettings& settings, const FrameJob& job)
{
    FrameOutcome outcome;
    outcome.job = job;
    std::error_code ec;
    if (settings.skipExisting && std::filesystem::exists(job.output, ec)) {
        outcome.status = FrameStatus::Skipped;
        return outcome;
    }
    outcome.status = FrameStatus::Failed;
    try {
        auto start           = std::chrono::steady_clock::now();
        refhost::Frame input = ReadImage(job.input);
        outcome.readMs       = MillisecondsSince(start);
        outcome.width        = input.width();
        outcome.height       = input.height();
        outcome.controls     = controls.resolve(job.frame, input.width(), input.height());

        start                 = std::chrono::steady_clock::now();
        refhost::Frame output = session.render(input, outcome.controls.values,
                                               outcome.controls.downsample);
        outcome.renderMs      = MillisecondsSince(start);
        if (settings.wantFillColour && controls.isTintpick())
            outcome.fillColour = FillColour(session, input, outcome.controls, output);

        start = std::chrono::steady_clock::now();
        WriteImage(job.output, output);
        outcome.writeMs = MillisecondsSince(start);
        outcome.status  = FrameStatus::Rendered;
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}



FramePlan
PlanFrames(const std::string& input, const std::string& output, const std::string& frames,
           const std::string& chunk)
{
    FramePattern in(input), out(output);
    FramePlan plan;
    if (!in.isSequence() && !out.isSequence()) {
        if (!frames.empty())
            throw UsageError("--frames needs frame patterns such as shot.%04d.png or shot.####.png");
        if (!chunk.empty())
            throw UsageError("--chunk needs frame patterns such as shot.%04d.png or shot.####.png");
        plan.jobs = {FrameJob {std::nullopt, input, output}};
        plan.sequenceFrames = 1;
        return plan;
    }
    if (in.isSequence() != out.isSequence())
        throw UsageError(std::string("the ") + (in.isSequence() ? "output" : "input")
                         + " must be a frame pattern too, such as shot.%04d.png");
    if (frames.empty())
        throw UsageError("a frame pattern needs --frames, such as --frames 1-240");
    std::vector<long> list = ParseFrameRange(frames);
    plan.sequence       = true;
    plan.sequenceFrames = list.size();
    if (!chunk.empty()) {
        plan.chunk = ParseChunk(chunk);
        list       = FramesOfChunk(list, *plan.chunk);
    }
    for (long f : list)
        plan.jobs.push_back({f, in.fileFor(f), out.fileFor(f)});
    return plan;
}



void
ForEachInParallel(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                  const std::atomic<int>* stop)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<size_t>(threads, count));
    std::atomic<size_t> next {0};
    auto worker = [&]() {
        while (!(stop && stop->load())) {
            size_t i = next++;
            if (i >= count)
                return;
            work(i);
        }
    };
    if (threads <= 1) {
        worker();
        return;
    }
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker);
}



std::vector<FrameOutcome>
RenderAll(refhost::Session& session, const EffectControls& controls,
          const RenderSettings& settings, const std::vector<FrameJob>& jobs,
          const std::function<void(const FrameOutcome&)>& done, const std::atomic<int>* stop)
{
    std::vector<FrameOutcome> outcomes(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        outcomes[i].job = jobs[i];
    ForEachInParallel(
        jobs.size(), settings.threads,
        [&](size_t i) {
            outcomes[i] = RenderFrame(session, controls, settings, jobs[i]);
            done(outcomes[i]);
        },
        stop);
    return outcomes;
}

}  // namespace tintpick
