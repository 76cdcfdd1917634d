// RenderPlan.h: a render planned once, from what a front end asks for.
//
// A front end turns its user's arguments (the command's flags, Python's
// keywords) into a RenderRequest; PlanRender reads and checks every option
// of it there, once: the frames and their files, the outputs against the
// inputs, the output's format against the sample type asked for, the
// memory limit. The stages after it (RunBudget.h, Renderer.h,
// RenderReport.h) take what the plan decided and read no option again.

#pragma once

#include "render/FramePlan.h"
#include "render/MemoryLimit.h"

#include "imagefiles/codecs/ImageCodecs.h"
#include "imagefiles/ImageFiles.h"
#include "imagefiles/core/SourceFile.h"
#include "imagefiles/isolate/ChildReader.h"

#include <cstdint>
#include <string>

namespace tintpick {

// What a front end asks to render.
struct RenderRequest {
    std::string input, output;  // a file each, or frame patterns
    std::string frames;         // a range; "": the input pattern's frames on disk
    std::string chunk;          // "I/N"; "": all the frames
    bool literalNames = false;  // input and output are file names as written, never patterns
    Depth depth = Depth::Same;  // the sample type written
    std::string subsampling;    // a JPEG output's chroma subsampling; "": the input's or the default
    // --point's pixels count the picture as shown (its orientation applied)
    // rather than as stored.
    bool displayedPoints = false;
    std::string part;           // a multi-part OpenEXR's part, by name or index; "": the first
    std::string memoryLimit;    // a size; "": TINTPICK_MEMORY_LIMIT or the default
    uint64_t maxPixels = ReadLimits {}.maxPixels;  // the most pixels a frame may have
    unsigned threads   = 0;      // frames at once; 0: one per CPU
    // The longest a reader process may take over one frame's file
    // (imagefiles/isolate/ChildReader.h); 0 for no limit.
    double readTimeout = kDefaultReadSeconds;
    bool skipExisting  = false;  // a frame whose output exists is skipped
    bool fillColours   = false;  // each frame's fill colour, for the report
    // Nothing is touched on disk, not even what a killed render left: a
    // dry run.
    bool touchNothing = false;
};

// The render as planned.
struct RenderPlan {
    FramePlan frames;
    Depth depth = Depth::Same;
    FormatTraits output;  // the outputs' format, as the first output's name gives it
    std::string subsampling;
    bool displayedPoints = false;
    std::string part;
    MemoryLimit memoryLimit;
    uint64_t maxPixels = ReadLimits {}.maxPixels;
    unsigned threads   = 0;
    double readTimeout = kDefaultReadSeconds;
    bool skipExisting  = false;
    bool fillColours   = false;
};

// Throws UsageError or PatternError for what the user must correct: a
// malformed range, chunk or memory size, an output that is an input, an
// output that cannot be written as asked (its folder, its format, the
// sample type). Then, unless `touchNothing`, removes what a killed render
// left of the outputs, each file a note of the plan.
RenderPlan PlanRender(const RenderRequest& request);

}  // namespace tintpick
