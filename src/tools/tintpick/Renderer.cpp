// Renderer.cpp: reading, rendering and writing frames in parallel.

#include "Renderer.h"

#include "Command.h"
#include "CpuCount.h"
#include "FramePattern.h"
#include "controls/ControlNames.h"
#include "imagefiles/ImageFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

namespace tintpick {

namespace tp = refhost::tintpick;

namespace {

// Gaps on disk named in a note, at most.
constexpr size_t kMaxFramesNamed = 1000;

// Fractional milliseconds, measured on the steady clock so that a change of the system time during
// a render cannot make a duration negative.
double
MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace



// The blend is compared with exactly 0.0, so even a tiny blend asks for the extra render: pixels
// would then still carry some of the input and none could stand for the fill.
bool
NeedsFillRender(const ResolvedControls& controls)
{
    return controls.maintainAlpha || controls.blend != 0.0;
}

// Works on a copy, so the caller's controls keep their own alpha and blend; every other value
// stays as resolved, which keeps the sampled disc and hence the colour the same.
refhost::ControlValues
FillControls(const ResolvedControls& controls)
{
    refhost::ControlValues probe = controls.values;
    probe.set(tp::ParamMaintainAlpha, false);
    probe.set(tp::ParamBlend, 0.0);
    return probe;
}

// Pixel (0, 0) stands for the whole frame, so the frame must hold at least one pixel.
Pixel8
FillColour(refhost::Session& session, const refhost::Frame& input,
           const ResolvedControls& controls, const refhost::Frame& rendered)
{
    if (!NeedsFillRender(controls))
        return rendered.at(0, 0);
    // The same downsampling factor is passed on because it scales the sample radius; another
    // factor would average another disc and give another colour.
    return session.render(input, FillControls(controls), controls.downsample).at(0, 0);
}



// NotStarted leaves the switch and shares the final return, which also gives a value outside the
// enumeration a name rather than running off the end.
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



// Walks the whole pixel positions of the disc that fall within the frame and asks two things: does
// the disc touch the frame at all, and does any position in it carry weight. The point in
// `controls` must already be in frame pixels, as RenderFrame arranges; display-window coordinates
// would test the wrong place.
std::string
EmptyDiscWarning(const ImageBuffer& input, const ResolvedControls& controls)
{
    // Rows are stepped by rowBytes, which may exceed width times pixel size, and in 64 bits so
    // that a large picture does not overflow the offset. There is no bounds check: the loops below
    // keep x and y within the frame.
    auto alphaAt = [&](double x, double y) {
        return reinterpret_cast<const Pixel8*>(input.data + int64_t(y) * input.rowBytes)[int64_t(x)]
            .alpha;
    };
    constexpr int32_t kSkipEmpty = 1, kIncludingAlpha = 4;
    // The cast to double comes first so that 1/2 gives 0.5 and not 0. At a factor of 1/2 a radius
    // of 10 becomes 0.5 * 10 + 0.8 = 5.8; a radius of 0 still leaves 0.8.
    double r = double(controls.downsample.numerator) / controls.downsample.denominator
                   * controls.radius
               + 0.8;
    double cx = controls.x, cy = controls.y;
    // Whole positions strictly inside the disc, within the frame.
    double x0 = std::max(0.0, std::ceil(cx - r));
    // A disc wholly outside leaves an empty range: with cx = -5 and r = 0.8, x0 is 0 and x1 is
    // floor(-4.2) = -5, so the loops never run and inFrame stays false.
    double x1 = std::min(input.width - 1.0, std::floor(cx + r));
    double y0 = std::max(0.0, std::ceil(cy - r));
    double y1 = std::min(input.height - 1.0, std::floor(cy + r));
    bool inFrame = false, weighs = false;
    for (double y = y0; y <= y1; ++y)
        for (double x = x0; x <= x1; ++x) {
            // The bounds describe a square, so its corners still have to be tested against the
            // circle. The test is strict: a position exactly r away is outside.
            double t = std::hypot(x - cx, y - cy);
            if (!(t < r))
                continue;
            inFrame = true;
            // Transparent pixels are left out in skip-empty mode only; in the other modes the
            // alpha is not even read.
            bool counted = controls.mode != kSkipEmpty
                           || alphaAt(x, y) != 0;
            // With radius 0 at full size, a point at 10,10 reaches only itself at t = 0 and weighs
            // nothing, while 10.5,10.5 reaches four pixels at about 0.71 each, within 0.8, and
            // does.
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
    // The order of the cases matters: a disc outside the frame is reported as such in every mode,
    // before the mode decides how the lack of weight is explained.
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



// The stages run in a fixed order: skip check, memory share, read, resolve controls, render,
// write. The outcome is filled in along the way, so a frame that fails late still reports what the
// earlier stages learned, such as its size and read time.
FrameOutcome
RenderFrame(refhost::Session& session, const ModuleControls& controls,
            const RenderSettings& settings, const FrameJob& job)
{
    FrameOutcome outcome;
    outcome.job = job;
    std::error_code ec;
    // With the error code overload a failed lookup does not throw; it counts as absent and the
    // frame is rendered.
    if (settings.skipExisting && std::filesystem::exists(job.output, ec)) {
        outcome.status = FrameStatus::Skipped;
        return outcome;
    }
    // Failed is set in advance, so an exception from any later step leaves the right status
    // without each step having to set it.
    outcome.status = FrameStatus::Failed;
    try {
        std::unique_ptr<FrameShare> share = AwaitFrameMemory(settings, job);
        // Checked again here because the stop may have come after ForEachInParallel handed out
        // this frame. NotStarted also keeps RenderAll from reporting it as done.
        if (settings.stop && settings.stop->load()) {
            outcome.status = FrameStatus::NotStarted;
            return outcome;
        }
        CurrentFrameShare reading(share.get());
        // The clock starts after the memory share is obtained, so readMs does not include that
        // step.
        auto start        = std::chrono::steady_clock::now();
        InputImage source = ReadImage(job.input);
        const refhost::Frame& input = source.frame;
        outcome.readMs        = MillisecondsSince(start);
        outcome.width         = source.file.displayWindow.width;
        outcome.height        = source.file.displayWindow.height;
        outcome.inputDepth    = source.depth;
        outcome.part          = source.file.part;
        outcome.parts         = source.file.parts;
        outcome.partName      = source.file.partName;
        outcome.clippedPixels = source.clippedPixels;
        outcome.notes         = source.notes;
        if (source.clippedPixels > 0)
            outcome.notes.push_back(std::to_string(source.clippedPixels)
                                    + " pixels hold values outside 0..1, clipped to 0..1");
        // The point is in display-window pixels; the frame starts at the
        // top-left of the data and display windows together.
        outcome.controls = controls.resolve(job.frame, outcome.width, outcome.height);
        if (controls.isTintpick()) {
            // Only this copy's x and y and the module's sample point are shifted;
            // outcome.controls.x and y stay in display-window pixels. If displayToFrameX() gives
            // 8, a point at x = 100 is sampled at 108 and still recorded as 100.
            ResolvedControls inFrame = outcome.controls;
            inFrame.x += source.displayToFrameX();
            inFrame.y += source.displayToFrameY();
            outcome.controls.values.set(tp::ParamSamplePoint,
                                        refhost::PointControl {inFrame.x, inFrame.y});
            // A full blend copies the input; nothing is sampled then.
            if (std::lround(outcome.controls.blend * 65536) < 0xFFFF) {
                // Blends that round to 65535 or more of 65536 do not get here: 0.99999 rounds to
                // 65535 and is taken as full, while 0.9999 rounds to 65529 and is checked.
                std::string warning = EmptyDiscWarning(input, inFrame);
                if (!warning.empty())
                    outcome.warnings.push_back(warning);
            }
        }

        // Two frames at most are held while rendering: the input and one
        // output, which the fill colour's own render (when one is needed)
        // uses first.
        start = std::chrono::steady_clock::now();
        refhost::Frame output(input.width(), input.height());
        if (settings.wantFillColour && controls.isTintpick()
            && NeedsFillRender(outcome.controls)) {
            session.render(input, output, FillControls(outcome.controls),
                           outcome.controls.downsample);
            // Must be read before the next render, which writes over the same frame.
            outcome.fillColour = output.at(0, 0);
        }
        session.render(input, output, outcome.controls.values, outcome.controls.downsample);
        outcome.renderMs = MillisecondsSince(start);
        if (settings.wantFillColour && controls.isTintpick() && !outcome.fillColour)
            outcome.fillColour = output.at(0, 0);
        // Writing needs the input's layout, not its frame.
        source.frame = refhost::Frame();
        if (share) {
            outcome.memoryNeed = share->most();
            share->rendered();
        }

        start = std::chrono::steady_clock::now();
        // The output is moved away here, so anything taken from its pixels, such as the fill
        // colour, has to be read earlier.
        Notes written = WriteImage(job.output, std::move(output), source, settings.depth);
        outcome.notes.insert(outcome.notes.end(), written.begin(), written.end());
        outcome.writeMs = MillisecondsSince(start);
        // Set last, once the write has returned, so ok() is true only for a frame that went
        // through every stage.
        outcome.status  = FrameStatus::Rendered;
    } catch (const refhost::CommandError& e) {
        outcome.error = "the module's " + ModuleErrorText(e);
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}



std::unique_ptr<FrameShare>
AwaitFrameMemory(const RenderSettings& settings, const FrameJob& job)
{
    if (!settings.memory)
        return nullptr;
    auto share          = std::make_unique<FrameShare>(*settings.memory, job.input);
    share->writerFormat = settings.output.name;
    // Checked and rendered frames: the input and one output.
    share->framesRendering = 2;
    // Captures `settings` by reference, so the settings must outlive the returned share.
    // RenderFrame meets this: its share is local and its settings belong to the caller.
    share->outputBytes = [&settings](const ImageData& file, uint64_t layerPixels) {
        return OutputPictureBytes(settings.output, file, layerPixels, settings.depth);
    };
    return share;
}



// Both names must be patterns or neither; a mix is refused, since many frames cannot share one
// output and one input does not make a sequence.
FramePlan
PlanFrames(const std::string& input, const std::string& output, const std::string& frames,
           const std::string& chunk)
{
    FramePattern in(input), out(output);
    FramePlan plan;
    plan.input  = input;
    plan.output = output;
    if (!in.isSequence() && !out.isSequence()) {
        if (!frames.empty())
            throw UsageError("--frames needs frame patterns such as shot.%04d.png or shot.####.png");
        if (!chunk.empty())
            throw UsageError("--chunk needs frame patterns such as shot.%04d.png or shot.####.png");
        plan.jobs = {FrameJob {std::nullopt, input, output}};
        return plan;
    }
    if (in.isSequence() != out.isSequence())
        throw UsageError(std::string("the ") + (in.isSequence() ? "output" : "input")
                         + " must be a frame pattern too, such as shot.%04d.png");
    std::vector<long> list;
    if (frames.empty()) {
        list = in.framesOnDisk();
        if (list.empty())
            throw UsageError("no files match '" + input
                             + "'; give --frames to name the frames, such as --frames 1-240");
        std::vector<long> missing;
        // Collects at most one gap more than may be named; that extra entry is how the code below
        // knows to end the list with "...". Frames 1, 2 and 5 on disk give 3 and 4 as missing.
        for (size_t i = 1; i < list.size() && missing.size() <= kMaxFramesNamed; ++i)
            for (long f = list[i - 1] + 1; f < list[i] && missing.size() <= kMaxFramesNamed; ++f)
                missing.push_back(f);
        if (!missing.empty()) {
            std::string named = missing.size() > kMaxFramesNamed
                                    ? FormatFrameRange({missing.begin(),
                                                        missing.begin() + kMaxFramesNamed})
                                          + ", ..."
                                    : FormatFrameRange(missing);
            plan.notes.push_back("frames " + FormatFrameRange(list) + " of '" + input
                                 + "' are on disk; missing: " + named);
        }
    } else {
        list = ParseFrameRange(frames);
    }
    plan.sequence       = true;
    // Kept before the chunk cuts `list`, because RefuseOutputsOverInputs must also protect the
    // inputs of frames that other chunks render.
    plan.sequenceFrames = list;
    if (!chunk.empty()) {
        plan.chunk = ParseChunk(chunk);
        list       = FramesOfChunk(list, *plan.chunk);
    }
    for (long f : list)
        plan.jobs.push_back({f, in.fileFor(f), out.fileFor(f)});
    return plan;
}



void
RefuseOutputsOverInputs(const FramePlan& plan)
{
    namespace fs = std::filesystem;
    // The maps below hold pointers into this vector, so it must not grow once they are being
    // filled.
    std::vector<std::string> inputs;
    if (plan.sequence) {
        FramePattern in(plan.input);
        for (long f : plan.sequenceFrames)
            inputs.push_back(in.fileFor(f));
    } else {
        inputs.push_back(plan.input);
    }

    std::map<std::pair<dev_t, ino_t>, const std::string*> byInode;
    std::map<fs::path, const std::string*> byPath;
    for (const std::string& file : inputs) {
        std::error_code ec;
        struct stat st {};
        // stat follows symbolic links, so a link and its target give the same key. An input that
        // does not exist is entered by path alone.
        if (::stat(file.c_str(), &st) == 0)
            byInode.emplace(std::pair(st.st_dev, st.st_ino), &file);
        fs::path canonical = fs::weakly_canonical(file, ec);
        // Where the path cannot be resolved, the plain normalised form is used; the lookup for
        // outputs falls back the same way, so the two stay comparable.
        byPath.emplace(ec ? fs::path(file).lexically_normal() : canonical, &file);
    }
    for (const FrameJob& job : plan.jobs) {
        const std::string* same = nullptr;
        struct stat st {};
        if (::stat(job.output.c_str(), &st) == 0) {
            auto it = byInode.find(std::pair(st.st_dev, st.st_ino));
            if (it != byInode.end())
                same = it->second;
        }
        if (!same) {
            std::error_code ec;
            fs::path canonical = fs::weakly_canonical(job.output, ec);
            auto it = byPath.find(ec ? fs::path(job.output).lexically_normal() : canonical);
            if (it != byPath.end())
                same = it->second;
        }
        if (!same)
            continue;
        std::string files = "the output '" + job.output + "' is the input '" + *same
                            + "' (the same file)";
        if (plan.sequence)
            throw UsageError("the output pattern '" + plan.output
                             + "' would overwrite the input pattern '" + plan.input + "': "
                             + files);
        throw UsageError(files + "; refusing to overwrite an input");
    }
}



unsigned
ThreadsFor(size_t frames, unsigned threads)
{
    if (threads == 0)
        threads = UsableCpus();
    // The outer maximum keeps the result at 1 or more even for no frames, so SplitThreads can
    // divide by it. Asking for 8 threads with 3 frames gives 3.
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, frames)));
}



ThreadBudget
SplitThreads(size_t frames, unsigned threads, unsigned cpus)
{
    cpus = std::max(1u, cpus);
    ThreadBudget budget;
    budget.frames       = ThreadsFor(frames, threads == 0 ? cpus : threads);
    // Rounds down to stay within the CPUs: 3 frames on 16 CPUs get 5 codec threads each, 15 in
    // all. With 32 frames in flight on 16 CPUs the division gives 0, raised to 1.
    budget.codecThreads = std::max(1u, cpus / budget.frames);
    return budget;
}



void
ForEachInParallel(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                  const std::atomic<int>* stop)
{
    threads = ThreadsFor(count, threads);
    std::atomic<size_t> next {0};
    auto worker = [&]() {
        while (!(stop && stop->load())) {
            // The atomic increment hands each index to one worker only. The stop is tested before
            // an index is taken, so an index once taken within range is worked through.
            size_t i = next++;
            if (i >= count)
                return;
            work(i);
        }
    };
    // A single worker runs on the calling thread.
    if (threads <= 1) {
        worker();
        return;
    }
    // Declared after `next` and `worker`, so it is destroyed first: its jthreads join there, and
    // the function returns only when all work is over. An exception leaving `work` on one of these
    // threads would end the process.
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker);
}



std::vector<FrameOutcome>
RenderAll(refhost::Session& session, const ModuleControls& controls,
          const RenderSettings& settings, const std::vector<FrameJob>& jobs,
          const std::function<void(const FrameOutcome&)>& done, const std::atomic<int>* stop)
{
    // Sized once and never resized, so workers can write their own elements without a lock. The
    // jobs are filled in beforehand so that frames never begun still carry their names.
    std::vector<FrameOutcome> outcomes(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        outcomes[i].job = jobs[i];
    RenderSettings frameSettings = settings;
    // The stop goes to two places: here for the check after the memory share, and to
    // ForEachInParallel for the check before each index. It replaces any stop in the caller's
    // settings.
    frameSettings.stop           = stop;
    ForEachInParallel(
        jobs.size(), settings.threads,
        [&](size_t i) {
            outcomes[i] = RenderFrame(session, controls, frameSettings, jobs[i]);
            if (outcomes[i].status != FrameStatus::NotStarted)
                done(outcomes[i]);
        },
        stop);
    return outcomes;
}

}  // namespace tintpick
