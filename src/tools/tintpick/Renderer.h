// Renderer.h: the effect over image files, one frame or a whole sequence.
//
// Each frame is read, rendered through the module in a reference-host
// session and written, independently: a frame that fails (unreadable
// input, a module error, an unwritable output) is reported by name and the
// others still render. Frames are spread over worker threads, each taking
// the next frame when it is free; one session serves them all, since the
// module's render touches nothing shared.
//
// With `skipExisting`, a frame whose output already exists is skipped
// rather than rendered again, so a sequence that was stopped part-way can
// be finished by running the same command: outputs only ever appear at
// their final names complete. A stop request (a signal) lets the frames in
// flight finish and starts no new one.

#pragma once

#include "FramePattern.h"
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

struct FrameJob {
    std::optional<long> frame;  // none for a single file
    std::string input;
    std::string output;
};

enum class FrameStatus { NotStarted, Rendered, Failed, Skipped };

// "rendered", "failed", "skipped" or "not started".
const char* StatusName(FrameStatus status);

struct FrameOutcome {
    FrameJob job;
    FrameStatus status = FrameStatus::NotStarted;
    bool ok() const { return status == FrameStatus::Rendered; }
    std::string error;
    int32_t width = 0, height = 0;
    ResolvedControls controls;
    std::vector<std::string> warnings;  // about this frame's result
    // The colour the effect fills with for these controls, when asked for.
    std::optional<Pixel8> fillColour;
    double readMs = 0, renderMs = 0, writeMs = 0;
    // The input's depth when above 8 bits ("16-bit", "float"), else "".
    std::string inputDepth;
    // The part rendered of a multi-part input (OpenEXR), from 0, of `parts`.
    int part = 0, parts = 1;
    std::string partName;
    long clippedPixels = 0;  // input pixels with values outside 0..1
    uint64_t memoryNeed = 0; // the most memory the frame takes at once, as estimated
    // What changed on the way, and what the image libraries said.
    std::vector<std::string> notes;
};

struct RenderSettings {
    bool wantFillColour = false;  // only for a module with Tintpick's controls
    bool skipExisting   = false;  // --no-overwrite
    unsigned threads    = 0;      // 0: UsableCpus(); at most one per frame
    Depth depth         = Depth::Same;
    // The memory the frames in flight share (none: unbounded), and the
    // output format's traits, which tell what writing a frame takes.
    MemoryBudget* memory = nullptr;
    FormatTraits output;
    // A frame that waited for memory starts only while this is zero.
    const std::atomic<int>* stop = nullptr;
};

// A frame's share of settings.memory, taken before its file is read
// (waiting while it would not fit beside the frames in flight); none
// without a budget. The frames in flight are as many as fit.
std::unique_ptr<FrameShare> AwaitFrameMemory(const RenderSettings& settings, const FrameJob& job);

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
// times the downsampling factor) + 0.8, weighing nothing at the point.
std::string EmptyDiscWarning(const refhost::Frame& input, const ResolvedControls& controls);
// The same for an input layer given by its buffer record.
std::string EmptyDiscWarning(const ImageBuffer& input, const ResolvedControls& controls);

// Renders one frame; never throws for a failure of the frame's own.
FrameOutcome RenderFrame(refhost::Session& session, const ModuleControls& controls,
                         const RenderSettings& settings, const FrameJob& job);

// What a render works through: one file, or the frames of a sequence.
struct FramePlan {
    std::string input, output;  // the files or patterns as given
    std::vector<FrameJob> jobs;
    bool sequence = false;
    std::vector<long> sequenceFrames;  // the whole range, before the chunk
    std::optional<Chunk> chunk;        // --chunk: jobs hold this part only
    std::vector<std::string> notes;    // for the user, such as gaps on disk
};

// The jobs of a render: one file, or each frame of the range (cut to
// `chunk` when given) when INPUT and OUTPUT are frame patterns. Without a
// range, the frames of the input pattern found on disk, with a note naming
// any gaps. Throws UsageError or PatternError.
FramePlan PlanFrames(const std::string& input, const std::string& output,
                     const std::string& frames, const std::string& chunk);

// Throws UsageError, naming both, when an output of `plan` is the same
// file as any input of its sequence: the same path, or through a symbolic
// or hard link (the same device and inode for files that exist, the same
// canonical path for ones that do not yet).
void RefuseOutputsOverInputs(const FramePlan& plan);

// The threads a render of `frames` frames uses when asked for `threads`
// (0: as many as this process may run on): at most one per frame.
unsigned ThreadsFor(size_t frames, unsigned threads);

// One budget of threads for a render: the frames in flight, and the
// threads each frame's codecs may use to decode and encode (OpenEXR's
// chunks, PNG's rows, the conversions to and from the 8-bit frame).
// Frames in flight times codec threads stay within `cpus`, the CPUs this
// process may use: one frame gets all of them, a long sequence a frame per
// CPU with one codec thread each, and in between the CPUs are shared out.
// `threads` is --threads (0: one frame per CPU at most); asking for more
// frames than CPUs gives each frame one codec thread.
struct ThreadBudget {
    unsigned frames       = 1;  // frames in flight
    unsigned codecThreads = 1;  // threads each frame's codecs use
};
ThreadBudget SplitThreads(size_t frames, unsigned threads, unsigned cpus);

// Calls `work` for 0 .. count-1 on ThreadsFor(count, threads) threads,
// each taking the next index when it is free, until `stop` (when given)
// turns non-zero.
void ForEachInParallel(size_t count, unsigned threads, const std::function<void(size_t)>& work,
                       const std::atomic<int>* stop = nullptr);

// Renders every job, calling `done` as each finishes (from worker threads).
// Jobs not begun when `stop` turns non-zero stay NotStarted.
std::vector<FrameOutcome> RenderAll(refhost::Session& session, const ModuleControls& controls,
                                    const RenderSettings& settings,
                                    const std::vector<FrameJob>& jobs,
                                    const std::function<void(const FrameOutcome&)>& done,
                                    const std::atomic<int>* stop = nullptr);

}  // namespace tintpick
