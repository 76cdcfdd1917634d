// Renderer.cpp: reading, rendering and writing frames in parallel.

#include "Renderer.h"

#include "FramePattern.h"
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



FrameOutcome
RenderFrame(refhost::Session& session, const EffectControls& controls,
            const RenderSettings& settings, const FrameJob& job)
{
    FrameOutcome outcome;
    outcome.job = job;
    try {
        auto start        = std::chrono::steady_clock::now();
        InputImage source = ReadImage(job.input);
        const refhost::Frame& input = source.frame;
        outcome.readMs     = MillisecondsSince(start);
        outcome.width      = source.file.displayWindow.width;
        outcome.height     = source.file.displayWindow.height;
        outcome.inputDepth = source.depth;
        outcome.clippedPixels = source.clippedPixels;
        outcome.notes      = source.notes;
        if (source.clippedPixels > 0)
            outcome.notes.push_back(std::to_string(source.clippedPixels)
                                    + " pixels hold values outside 0..1, clipped to 0..1");
        // The point is in display-window pixels; the frame starts at the
        // top-left of the data and display windows together.
        outcome.controls = ResolveControls(settings.flags, controls, outcome.width, outcome.height);
        outcome.controls.values.set(tp::ParamSamplePoint,
                                    refhost::PointControl {outcome.controls.x + source.displayToFrameX(),
                                                           outcome.controls.y + source.displayToFrameY()});

        start                 = std::chrono::steady_clock::now();
        refhost::Frame output = session.render(input, outcome.controls.values,
                                               outcome.controls.downsample);
        outcome.renderMs      = MillisecondsSince(start);
        if (settings.wantFillColour)
            outcome.fillColour = FillColour(session, input, outcome.controls, output);

        start = std::chrono::steady_clock::now();
        Notes written = WriteImage(job.output, output, source, settings.depth);
        outcome.notes.insert(outcome.notes.end(), written.begin(), written.end());
        outcome.writeMs = MillisecondsSince(start);
        outcome.ok      = true;
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}



std::vector<FrameJob>
MakeFrameJobs(const std::string& input, const std::string& output, const std::string& frames)
{
    FramePattern in(input), out(output);
    if (!in.isSequence() && !out.isSequence()) {
        if (!frames.empty())
            throw UsageError("--frames needs frame patterns such as shot.%04d.png or shot.####.png");
        return {FrameJob {std::nullopt, input, output}};
    }
    if (in.isSequence() != out.isSequence())
        throw UsageError(std::string("the ") + (in.isSequence() ? "output" : "input")
                         + " must be a frame pattern too, such as shot.%04d.png");
    if (frames.empty())
        throw UsageError("a frame pattern needs --frames, such as --frames 1-240");
    std::vector<FrameJob> jobs;
    for (long f : ParseFrameRange(frames))
        jobs.push_back({f, in.fileFor(f), out.fileFor(f)});
    return jobs;
}



void
ForEachInParallel(size_t count, unsigned threads, const std::function<void(size_t)>& work)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<size_t>(threads, count));
    std::atomic<size_t> next {0};
    auto worker = [&]() {
        for (size_t i = next++; i < count; i = next++)
            work(i);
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
          const std::function<void(const FrameOutcome&)>& done)
{
    std::vector<FrameOutcome> outcomes(jobs.size());
    ForEachInParallel(jobs.size(), settings.threads, [&](size_t i) {
        outcomes[i] = RenderFrame(session, controls, settings, jobs[i]);
        done(outcomes[i]);
    });
    return outcomes;
}

}  // namespace tintpick
