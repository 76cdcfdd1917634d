// Renderer.h: the effect over pictures in memory and over image files, one
// frame or a whole sequence.
//
// One picture in memory (RenderPicture): its controls resolved for its
// frame and size, the warning of a sample disc that averages nothing, the
// render through the module in a reference-host session, and the fill
// colour when asked for. The pixels are the caller's: a frame read from a
// file, a Python array's, a page's.
//
// The files of a plan (RenderAll): each frame goes one way, plan -> read ->
// render -> write, each stage taking what the one before gave (the read
// its share of the memory budget, the render the frame read and the
// controls at its frame number, the write the rendered frame and the
// input's layout), and comes out as a FrameOutcome for the report
// (RenderReport.h). Frames are independent: one that fails (unreadable
// input, a module error, an unwritable output) is reported by name and the
// others still render. They are spread over worker threads, each taking the
// next frame when it is free; one session serves them all, since the
// module's render touches nothing shared.
//
// With the plan's `skipExisting`, a frame whose output already exists is
// skipped rather than rendered again, so a sequence that was stopped
// part-way can be finished by running the same command: outputs only ever
// appear at their final names complete. A stop request (the front end's
// flag turning non-zero: a signal, Ctrl-C in Python) lets the frames in
// flight finish and starts no new one; a frame whose file is in a reader
// process then (imagefiles/isolate/ChildReader.h) does not wait for it, and
// is not started.

#pragma once

#include "render/FramePlan.h"
#include "render/RenderPlan.h"
#include "render/RunBudget.h"

#include "controls/ModuleControls.h"
#include "imagefiles/ImageFiles.h"
#include "imagefiles/memory/MemoryBudget.h"
#include "refhost/Session.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tintpick {

// One picture to render in memory.
struct PictureRequest {
    std::optional<long> frame;  // the frame number keyframes go by; none for a single picture
    // The picture's size as its controls see it (a point's pixels, the
    // centre), and from there to the input's pixels (an OpenEXR's display
    // window to the frame read, which starts at the top-left of the data
    // and display windows together).
    int32_t width = 0, height = 0;
    double offsetX = 0, offsetY = 0;
    // The stored picture's orientation, when the point counts the picture
    // as displayed (width and height are then the displayed picture's):
    // the point is turned back into stored pixels. 1: as stored.
    int orientation = 1;
    bool fillColour = false;  // find the fill colour (a module with Tintpick's controls)
};

// What rendering one picture gives besides its pixels.
struct PictureResult {
    // As resolved: Tintpick's point in the picture's pixels, `values` as
    // the module received them.
    ResolvedControls controls;
    std::vector<std::string> warnings;  // about this picture's result
    // The colour the effect fills with for these controls, when asked for.
    std::optional<Pixel8> fillColour;
};

// Renders `input` into `output` (of the input's size, which the fill
// colour's own render uses first when one is needed). `result` is filled
// as it goes, so that the controls and the warnings are there also when
// the render throws what the session throws (CommandError for the
// module's failure) or UsageError for keyframes without a frame.
void RenderPicture(refhost::Session& session, const ModuleControls& controls,
                   const PictureRequest& request, const ImageBuffer& input, ImageBuffer& output,
                   PictureResult& result);

// The warnings of a picture's odd float samples, as every front end words
// them: values outside 0..1 clipped, NaN and infinities, each in pixels.
std::vector<std::string> OddSampleNotes(const OddSamples& odd);

// Calls `work` with the render services' fill, copy and blend (which the
// reference host spreads over the caller's task arena) held to `threads`
// threads, the calling one among them; exceptions pass through. A frame
// renders on its codec threads, so that --threads bounds the render too.
void WithRenderThreads(unsigned threads, const std::function<void()>& work);

enum class FrameStatus { NotStarted, Rendered, Failed, Skipped };

// "rendered", "failed", "skipped" or "not started".
const char* StatusName(FrameStatus status);

struct FrameOutcome : PictureResult {
    FrameJob job;
    FrameStatus status = FrameStatus::NotStarted;
    bool ok() const { return status == FrameStatus::Rendered; }
    std::string error;
    int32_t width = 0, height = 0;
    double readMs = 0, renderMs = 0, writeMs = 0;
    // The input's depth when above 8 bits ("16-bit", "float"), else "".
    std::string inputDepth;
    // The part rendered of a multi-part input (OpenEXR), from 0, of `parts`.
    int part = 0, parts = 1;
    std::string partName;
    OddSamples oddPixels;  // input pixels with values outside 0..1, NaN, infinities
    // The orientation the input declares (imagefiles/core/Orientation.h),
    // which is not applied to the pixels; points count stored pixels, or
    // displayed ones when asked (--coordinates displayed).
    int orientation = 1;
    bool displayedPoints = false;
    uint64_t memoryNeed = 0; // the most memory the frame takes at once, as estimated
    // What changed on the way, and what the image libraries said.
    std::vector<std::string> notes;
};

// The colour the effect fills a frame with, given `rendered`, the frame the
// controls made. Without maintained alpha and without blend the module
// writes the frame with one fill, so any pixel of `rendered` is that colour;
// otherwise the frame is rendered once more that way to find it.
Pixel8 FillColour(refhost::Session& session, const refhost::Frame& input,
                  const ResolvedControls& controls, const refhost::Frame& rendered);

// Whether FillColour renders once more for `controls`, and the controls
// it renders with then (no maintained alpha, no blend).
bool NeedsFillRender(const ResolvedControls& controls);
refhost::ControlValues FillControls(const ResolvedControls& controls);

// A warning when the sample disc averages nothing, so that the fill is
// black whatever the picture: the disc lies wholly outside the frame, or
// holds no weight (only the sample point's own position, which weighs
// nothing, or in skip-empty mode only transparent pixels). Empty when the
// disc averages something. The disc and its weights are those the effect
// documents: positions strictly inside a radius of (the control's radius
// times the downsampling factor) + 0.8, weighing nothing at the point. Of
// the controls it reads the point, the radius, the mode and the
// downsampling.
std::string EmptyDiscWarning(const refhost::Frame& input, const ResolvedControls& controls);
// The same for an input layer given by its buffer record.
std::string EmptyDiscWarning(const ImageBuffer& input, const ResolvedControls& controls);

// What a front end says of a frame read, worded alike everywhere: that it
// is processed at 8 bits when its file holds more ("processed at 8 bits per
// channel; input is half float"), which part of a multi-part file is
// rendered ("rendering part 0 ('beauty') of the input's 3 parts"), and the
// read's notes: its odd samples (clipped, NaN, infinite) among them and,
// for an effect that samples a point (`samplesAPoint`), a file's
// orientation left unapplied and which way the point counts
// (`displayedPoints`: the picture as a viewer shows it).
std::string DepthNote(const std::string& inputDepth);
std::string PartNote(int part, const std::string& partName, int parts);
std::vector<std::string> ReadNotes(const InputImage& source, bool samplesAPoint,
                                   bool displayedPoints = false);

// A frame's share of `budget`, taken before its file is read (waiting while
// it would not fit beside the frames in flight), reckoned for writing it as
// `plan` says; none without a budget. The frames in flight are as many as
// fit.
std::unique_ptr<FrameShare> AwaitFrameMemory(MemoryBudget* budget, const RenderPlan& plan,
                                             const FrameJob& job);

// Renders one frame of `plan`, within `budget` (none: unbounded); never
// throws for a failure of the frame's own. A frame that waited for memory
// starts only while `stop` (when given) is zero.
FrameOutcome RenderFrame(refhost::Session& session, const ModuleControls& controls,
                         const RenderPlan& plan, MemoryBudget* budget, const FrameJob& job,
                         const std::atomic<int>* stop = nullptr);

// Calls `work` for 0 .. count-1 on ThreadsFor(count, threads) threads,
// each taking the next index when it is free, until `stop` (when given)
// turns non-zero.
void ForEachInParallel(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                       const std::atomic<int>* stop = nullptr);

// What a render tells its front end as it goes, each from the thread that
// rendered the frame; any may be left empty.
struct RenderEvents {
    // Job `index` of the plan finished: rendered, failed or skipped.
    std::function<void(size_t index, const FrameOutcome& outcome)> frameDone;
};

// Renders every job of `plan` with the threads and the memory of `share`,
// telling `events` as each finishes. Jobs not begun when `stop` turns
// non-zero stay NotStarted.
std::vector<FrameOutcome> RenderAll(refhost::Session& session, const ModuleControls& controls,
                                    const RenderPlan& plan, RunShare& share,
                                    const RenderEvents& events,
                                    const std::atomic<int>* stop = nullptr);

}  // namespace tintpick
