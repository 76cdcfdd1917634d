// Renderer.cpp: pictures rendered in memory, and frames read, rendered and
// written in parallel.

#include "render/Renderer.h"

#include "render/LoadedModule.h"
#include "render/ModuleCrash.h"

#include "controls/ControlNames.h"
#include "imagefiles/codecs/ImageCodecs.h"
#include "imagefiles/ImageFiles.h"
#include "imagefiles/core/Orientation.h"
#include "imagefiles/memory/AddressSpace.h"
#include "imagefiles/safewrite/TemporaryFiles.h"
#include "refhost/ModuleCall.h"
#include "refhost/ResidentMemory.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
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



bool
NeedsFillRender(const ResolvedControls& controls)
{
    return controls.maintainAlpha || controls.blend != 0.0;
}

refhost::ControlValues
FillControls(const ResolvedControls& controls)
{
    refhost::ControlValues probe = controls.values;
    probe.set(tp::ParamMaintainAlpha, false);
    probe.set(tp::ParamBlend, 0.0);
    return probe;
}

Pixel8
FillColour(refhost::Session& session, const refhost::Frame& input,
           const ResolvedControls& controls, const refhost::Frame& rendered)
{
    if (!NeedsFillRender(controls))
        return rendered.at(0, 0);
    return session.render(input, FillControls(controls), controls.downsample).at(0, 0);
}



std::vector<std::string>
OddSampleNotes(const OddSamples& odd)
{
    std::vector<std::string> notes;
    if (odd.clipped > 0)
        notes.push_back(std::to_string(odd.clipped)
                        + " pixels hold values outside 0..1, clipped to 0..1");
    if (odd.notANumber > 0)
        notes.push_back(std::to_string(odd.notANumber)
                        + " pixels hold NaN (not a number), taken as 0");
    if (odd.infinite > 0)
        notes.push_back(std::to_string(odd.infinite)
                        + " pixels hold infinities, taken as 1 (+inf) or 0 (-inf)");
    return notes;
}



void
WithRenderThreads(unsigned threads, const std::function<void()>& work)
{
    threads = std::max(1u, threads);
    // One arena a thread, kept while its size serves: making one costs
    // more than a small frame's render.
    thread_local std::unique_ptr<tbb::task_arena> arena;
    thread_local unsigned arenaThreads = 0;
    if (!arena || arenaThreads != threads) {
        arena        = std::make_unique<tbb::task_arena>(int(threads));
        arenaThreads = threads;
    }
    arena->execute(work);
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



std::string
EmptyDiscWarning(const refhost::Frame& input, const ResolvedControls& controls)
{
    return EmptyDiscWarning(input.buffer(), controls);
}



std::string
EmptyDiscWarning(const ImageBuffer& input, const ResolvedControls& controls)
{
    auto alphaAt = [&](double x, double y) {
        return reinterpret_cast<const Pixel8*>(input.data + int64_t(y) * input.rowBytes)[int64_t(x)]
            .alpha;
    };
    constexpr int32_t kSkipEmpty = 1, kIncludingAlpha = 4;
    double r = double(controls.downsample.numerator) / controls.downsample.denominator
                   * controls.radius
               + 0.8;
    double cx = controls.x, cy = controls.y;
    // Whole positions strictly inside the disc, within the frame.
    double x0 = std::max(0.0, std::ceil(cx - r));
    double x1 = std::min(input.width - 1.0, std::floor(cx + r));
    double y0 = std::max(0.0, std::ceil(cy - r));
    double y1 = std::min(input.height - 1.0, std::floor(cy + r));
    bool inFrame = false, weighs = false;
    for (double y = y0; y <= y1; ++y)
        for (double x = x0; x <= x1; ++x) {
            double t = std::hypot(x - cx, y - cy);
            if (!(t < r))
                continue;
            inFrame = true;
            bool counted = controls.mode != kSkipEmpty
                           || alphaAt(x, y) != 0;
            if (t > 0 && counted)
                weighs = true;
        }
    // In the other modes, positions beyond the frame weigh too (as
    // transparent black); any position but the point's own has weight there.
    if (inFrame && controls.mode != kSkipEmpty && !weighs)
        weighs = r > 1 || std::floor(cx) != cx || std::floor(cy) != cy;
    if (inFrame && weighs)
        return "";
    char disc[96];
    std::snprintf(disc, sizeof disc, "the sample disc at %s,%s with radius %s",
                  FormatValue(cx, 2).c_str(), FormatValue(cy, 2).c_str(),
                  FormatValue(controls.radius, 2).c_str());
    std::string why = !inFrame ? " lies wholly outside the " + std::to_string(input.width) + " x "
                                     + std::to_string(input.height) + " frame"
                      : controls.mode == kSkipEmpty
                          ? " holds no weight: only transparent pixels or the sample point's own, "
                            "which weighs nothing"
                          : " holds no weight: only the sample point's own pixel, which weighs "
                            "nothing";
    return disc + why + "; nothing is averaged, so the fill is "
           + (controls.mode == kIncludingAlpha ? "transparent black" : "opaque black");
}



namespace {

// A point in the displayed picture (`request`'s size) as a point in the
// stored one, for each orientation as Exif and TIFF define it: where the
// stored row 0 and column 0 are shown.
std::pair<double, double>
StoredPoint(const PictureRequest& request, double x, double y)
{
    int o       = request.orientation;
    bool turned = o >= 5 && o <= 8;
    double w = turned ? request.height : request.width;  // the stored picture's
    double h = turned ? request.width : request.height;
    switch (o) {
    case 2: return {w - 1 - x, y};          // mirrored left to right
    case 3: return {w - 1 - x, h - 1 - y};  // turned half a turn
    case 4: return {x, h - 1 - y};          // mirrored top to bottom
    case 5: return {y, x};                  // mirrored about the top-left diagonal
    case 6: return {y, h - 1 - x};          // turned a quarter clockwise to show
    case 7: return {w - 1 - y, h - 1 - x};  // mirrored about the other diagonal
    case 8: return {w - 1 - y, x};          // turned a quarter anticlockwise to show
    default: return {x, y};
    }
}

}  // namespace

void
RenderPicture(refhost::Session& session, const ModuleControls& controls,
              const PictureRequest& request, const ImageBuffer& input, ImageBuffer& output,
              PictureResult& result)
{
    result.controls = controls.resolve(request.frame, request.width, request.height);
    if (controls.isTintpick()) {
        // The disc in the input's pixels: what EmptyDiscWarning reads of
        // the controls.
        ResolvedControls disc;
        disc.downsample = result.controls.downsample;
        auto [x, y]     = StoredPoint(request, result.controls.x, result.controls.y);
        disc.x          = x + request.offsetX;
        disc.y          = y + request.offsetY;
        disc.radius     = result.controls.radius;
        disc.mode       = result.controls.mode;
        result.controls.values.set(tp::ParamSamplePoint, refhost::PointControl {disc.x, disc.y});
        // A full blend copies the input; nothing is sampled then.
        if (std::lround(result.controls.blend * 65536) < 0xFFFF) {
            std::string warning = EmptyDiscWarning(input, disc);
            if (!warning.empty())
                result.warnings.push_back(warning);
        }
    }
    bool fill = request.fillColour && controls.isTintpick();
    auto topLeft = [&] { return *reinterpret_cast<const Pixel8*>(output.data); };
    if (fill && NeedsFillRender(result.controls)) {
        session.render(input, output, FillControls(result.controls), result.controls.downsample);
        result.fillColour = topLeft();
    }
    session.render(input, output, result.controls.values, result.controls.downsample);
    if (fill && !result.fillColour)
        result.fillColour = topLeft();
}



FrameOutcome
RenderFrame(refhost::Session& session, const ModuleControls& controls, const RenderPlan& plan,
            MemoryBudget* budget, const FrameJob& job, const std::atomic<int>* stop)
{
    FrameOutcome outcome;
    outcome.job = job;
    // Made absolute by the plan; a job made otherwise goes by its names.
    const std::string& inputFile  = job.inputFile.empty() ? job.input : job.inputFile;
    const std::string& outputFile = job.outputFile.empty() ? job.output : job.outputFile;
    // What a crash report or a module's exit() calls this frame.
    const std::string tag = job.frame ? FrameName(job) + " (" + job.input + ")" : job.input;
    refhost::ModuleCallTag named(tag.c_str());
    std::error_code ec;
    if (plan.skipExisting && std::filesystem::exists(outputFile, ec)) {
        outcome.status = FrameStatus::Skipped;
        return outcome;
    }
    outcome.status = FrameStatus::Failed;
    try {
        // Read: the frame's share of the memory, then its file.
        std::unique_ptr<FrameShare> share = AwaitFrameMemory(budget, plan, job);
        if (stop && stop->load()) {
            outcome.status = FrameStatus::NotStarted;
            return outcome;
        }
        CurrentFrameShare reading(share.get());
        // A reader process is killed on a stop or past the time limit.
        ReadLimitsScope limits(plan.readTimeout, stop);
        auto start        = std::chrono::steady_clock::now();
        InputImage source = ReadImage(inputFile);
        const refhost::Frame& input = source.frame;
        outcome.readMs        = MillisecondsSince(start);
        outcome.width         = source.file.displayWindow.width;
        outcome.height        = source.file.displayWindow.height;
        outcome.inputDepth    = source.depth;
        outcome.part          = source.file.part;
        outcome.parts         = source.file.parts;
        outcome.partName      = source.file.partName;
        outcome.oddPixels     = source.odd;
        outcome.orientation   = OrientationOf(source.file);
        outcome.displayedPoints = plan.displayedPoints;
        outcome.notes = ReadNotes(source, controls.isTintpick(), plan.displayedPoints);

        // Render: the frame read, with the controls at its frame number.
        // Two frames at most are held: the input and one output.
        start = std::chrono::steady_clock::now();
        refhost::Frame output(input.width(), input.height());
        PictureRequest picture;
        picture.frame      = job.frame;
        picture.width      = outcome.width;
        picture.height     = outcome.height;
        picture.offsetX    = source.displayToFrameX();
        picture.offsetY    = source.displayToFrameY();
        if (plan.displayedPoints && outcome.orientation >= 2 && outcome.orientation <= 8) {
            picture.orientation = outcome.orientation;
            if (outcome.orientation >= 5)
                std::swap(picture.width, picture.height);
        }
        picture.fillColour = plan.fillColours;
        ImageBuffer rendered = output.buffer();
        // The first frame measures what the module's render takes of its
        // own, alone in the process; the frames after count it.
        bool measure     = share && share->measuresModule() && refhost::ResetPeakResident();
        int64_t resident = measure ? refhost::ResidentBytes() : -1;
        WithRenderThreads(CodecThreads(), [&] {
            RenderPicture(session, controls, picture, input.buffer(), rendered, outcome);
        });
        if (int64_t peak = resident >= 0 ? refhost::PeakResidentBytes() : -1; peak >= 0) {
            // Less than this is what any first render touches besides the
            // module's own (thread stacks, the pools of the host's
            // services), and within what the reckoning of a frame leaves.
            constexpr int64_t kCounted = int64_t {16} << 20;
            int64_t used               = peak - resident;
            share->moduleUsed(static_cast<uint64_t>(used >= kCounted ? used : 0),
                              "one render of " + std::to_string(input.width()) + " x "
                                  + std::to_string(input.height()) + " pixels");
        }
        outcome.renderMs = MillisecondsSince(start);
        // Writing needs the input's layout, not its frame.
        source.frame = refhost::Frame();
        if (share) {
            outcome.memoryNeed = share->most();
            share->rendered();
        }

        // Write: the rendered frame in the input's layout.
        start = std::chrono::steady_clock::now();
        Notes written
            = WriteImage(outputFile, std::move(output), source, plan.depth, plan.subsampling);
        outcome.notes.insert(outcome.notes.end(), written.begin(), written.end());
        outcome.writeMs = MillisecondsSince(start);
        outcome.status  = FrameStatus::Rendered;
    } catch (const ReadStopped&) {
        // Stopped while a reader was at work: the frame did not start.
        outcome.status = FrameStatus::NotStarted;
    } catch (const refhost::CommandError& e) {
        outcome.error = "the module's " + ModuleErrorText(e);
    } catch (const std::bad_alloc&) {
        // Past what the budget foresaw: a library's own allocations, or
        // other programs under the same limit.
        outcome.error = job.input + ": cannot render: out of memory";
        if (std::optional<AddressSpace> space = AddressSpaceLeft())
            outcome.error += " within " + space->name + " of " + FormatBytes(space->limit);
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}



std::string
DepthNote(const std::string& inputDepth)
{
    return "processed at 8 bits per channel; input is " + inputDepth;
}

std::string
PartNote(int part, const std::string& partName, int parts)
{
    return "rendering part " + std::to_string(part)
           + (partName.empty() ? "" : " ('" + partName + "')") + " of the input's "
           + std::to_string(parts) + " parts";
}

std::vector<std::string>
ReadNotes(const InputImage& source, bool samplesAPoint, bool displayedPoints)
{
    std::vector<std::string> notes(source.notes.begin(), source.notes.end());
    int orientation = OrientationOf(source.file);
    if (orientation != 1 && samplesAPoint)
        notes.push_back("its orientation (" + std::to_string(orientation) + ": "
                        + OrientationText(orientation) + ") is not applied to the pixels: "
                        + (displayedPoints ? "--point counts pixels of the picture as displayed, "
                                             "from its top-left as a viewer shows it"
                                           : "--point counts stored pixels, from the top-left of "
                                             "the picture as stored (--coordinates displayed "
                                             "counts them as a viewer shows it)"));
    for (std::string& note : OddSampleNotes(source.odd))
        notes.push_back(std::move(note));
    return notes;
}

std::unique_ptr<FrameShare>
AwaitFrameMemory(MemoryBudget* budget, const RenderPlan& plan, const FrameJob& job)
{
    if (!budget)
        return nullptr;
    auto share          = std::make_unique<FrameShare>(*budget, job.inputFile.empty() ? job.input : job.inputFile);
    share->writerFormat = plan.output.name;
    // Checked and rendered frames: the input and one output.
    share->framesRendering = 2;
    share->outputBytes = [&plan](const ImageData& file, uint64_t layerPixels) {
        return OutputPictureBytes(plan.output, file, layerPixels, plan.depth);
    };
    return share;
}



void
ForEachInParallel(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                  const std::atomic<int>* stop)
{
    threads = ThreadsFor(count, threads);
    std::atomic<size_t> next {0};
    auto worker = [&]() {
        while (!(stop && stop->load())) {
            size_t i = next++;
            if (i >= count)
                return;
            work(i);
        }
    };
    // Threads of the stack a module's render is promised, one at least.
    RunOnRenderThreads(threads, [&](unsigned) { worker(); });
}



std::vector<FrameOutcome>
RenderAll(refhost::Session& session, const ModuleControls& controls, const RenderPlan& plan,
          RunShare& share, const RenderEvents& events, const std::atomic<int>* stop)
{
    const FrameJobs& jobs = plan.frames.jobs;
    std::vector<FrameOutcome> outcomes(jobs.size());
    share.budget().measureModule();
    for (size_t i = 0; i < jobs.size(); ++i)
        outcomes[i].job = jobs[i];
    ForEachInParallel(
        jobs.size(), share.threads().frames,
        [&](size_t i) {
            // From its output's rename to the front end's record of it,
            // an end from a signal waits (TemporaryFiles.h), so that a
            // report matches the disk.
            OutputRecord record;
            outcomes[i] = RenderFrame(session, controls, plan, &share.budget(), jobs[i], stop);
            if (outcomes[i].status != FrameStatus::NotStarted && events.frameDone)
                events.frameDone(i, outcomes[i]);
        },
        stop);
    return outcomes;
}

}  // namespace tintpick
