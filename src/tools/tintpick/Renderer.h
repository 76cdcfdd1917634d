// Renderer.h: the effect over image files, one frame or a whole sequence.
//
// Each frame is read, rendered through the module in a reference-host
// session and written, independently: a frame that fails (unreadable
// input, a module error, an unwritable output) is reported by name and the
// others still render. Frames are spread over worker threads, each taking
// the next frame when it is free; one session serves them all, since the
// module's render touches nothing shared.

#pragma once

#include "ControlFlags.h"
#include "ImageFiles.h"
#include "refhost/Session.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tintpick {

struct FrameJob {
    std::optional<long> frame;  // none for a single file
    std::string input;
    std::string output;
};

struct FrameOutcome {
    FrameJob job;
    bool ok = false;
    std::string error;
    int32_t width = 0, height = 0;
    ResolvedControls controls;
    // The colour the effect fills with for these controls, when asked for.
    std::optional<Pixel8> fillColour;
    double readMs = 0, renderMs = 0, writeMs = 0;
    // The input's depth when above 8 bits ("16-bit", "float"), else "".
    std::string inputDepth;
    long clippedPixels = 0;  // input pixels with values outside 0..1
    // What changed on the way, and what the image libraries said.
    std::vector<std::string> notes;
};

struct RenderSettings {
    ControlFlags flags;
    bool wantFillColour = false;
    unsigned threads    = 0;  // 0: one per core, at most one per frame
    Depth depth         = Depth::Same;
};

// The colour the effect fills a frame with, given `rendered`, the frame the
// controls made. Without maintained alpha and without blend the module
// writes the frame with one fill, so any pixel of `rendered` is that colour;
// otherwise the frame is rendered once more that way to find it.
Pixel8 FillColour(refhost::Session& session, const refhost::Frame& input,
                  const ResolvedControls& controls, const refhost::Frame& rendered);

// Renders one frame; never throws for a failure of the frame's own.
FrameOutcome RenderFrame(refhost::Session& session, const EffectControls& controls,
                         const RenderSettings& settings, const FrameJob& job);

// The jobs of a render: one file, or each frame of the range when INPUT and
// OUTPUT are frame patterns. Throws UsageError or PatternError.
std::vector<FrameJob> MakeFrameJobs(const std::string& input, const std::string& output,
                                    const std::string& frames);

// Calls `work` for 0 .. count-1 on up to `threads` threads (0: one per
// core), each taking the next index when it is free.
void ForEachInParallel(size_t count, unsigned threads, const std::function<void(size_t)>& work);

// Renders every job, calling `done` as each finishes (from worker threads).
std::vector<FrameOutcome> RenderAll(refhost::Session& session, const EffectControls& controls,
                                    const RenderSettings& settings,
                                    const std::vector<FrameJob>& jobs,
                                    const std::function<void(const FrameOutcome&)>& done);

}  // namespace tintpick
