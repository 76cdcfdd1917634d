// Renderer.cpp: reading, rendering and writing frames in parallel.

#include "Renderer.h"

#include "ImageFiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
ProbeFillColour(refhost::Session& session, const refhost::Frame& input,
                const ResolvedControls& controls)
{
    refhost::ControlValues probe = controls.values;
    probe.set(tp::ParamMaintainAlpha, false);
    probe.set(tp::ParamBlend, 0.0);
    refhost::Frame output = session.render(input, probe, controls.downsample);
    return output.at(0, 0);
}



FrameOutcome
RenderFrame(refhost::Session& session, const EffectControls& controls,
            const RenderSettings& settings, const FrameJob& job)
{
    FrameOutcome outcome;
    outcome.job = job;
    try {
        auto start           = std::chrono::steady_clock::now();
        refhost::Frame input = ReadImage(job.input);
        outcome.readMs       = MillisecondsSince(start);
        outcome.width        = input.width();
        outcome.height       = input.height();
        outcome.controls = ResolveControls(settings.flags, controls, input.width(), input.height());

        start                 = std::chrono::steady_clock::now();
        refhost::Frame output = session.render(input, outcome.controls.values,
                                               outcome.controls.downsample);
        outcome.renderMs      = MillisecondsSince(start);
        if (settings.wantFillColour)
            outcome.fillColour = ProbeFillColour(session, input, outcome.controls);

        start = std::chrono::steady_clock::now();
        WriteImage(job.output, output);
        outcome.writeMs = MillisecondsSince(start);
        outcome.ok      = true;
    } catch (const refhost::CommandError& e) {
        outcome.error = e.what();
        if (!e.moduleMessage().empty())
            outcome.error += ": " + e.moduleMessage();
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}



std::vector<FrameOutcome>
RenderAll(refhost::Session& session, const EffectControls& controls,
          const RenderSettings& settings, const std::vector<FrameJob>& jobs,
          const std::function<void(const FrameOutcome&)>& done)
{
    std::vector<FrameOutcome> outcomes(jobs.size());
    unsigned threads = settings.threads != 0 ? settings.threads
                                             : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<size_t>(threads, jobs.size()));
    std::atomic<size_t> next {0};
    auto work = [&]() {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            outcomes[i] = RenderFrame(session, controls, settings, jobs[i]);
            done(outcomes[i]);
        }
    };
    if (threads <= 1) {
        work();
        return outcomes;
    }
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(work);
    pool.clear();  // joins
    return outcomes;
}

}  // namespace tintpick
