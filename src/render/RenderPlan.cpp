// RenderPlan.cpp: every option of a render read and checked once.

#include "render/RenderPlan.h"

#include "controls/UsageError.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

namespace tintpick {

RenderPlan
PlanRender(const RenderRequest& request)
{
    RenderPlan plan;
    plan.frames = PlanFrames(request.input, request.output, request.frames, request.chunk,
                             request.literalNames);
    // Where each frame is read and written, resolved now: a module may move
    // the working directory once it is loaded.
    plan.frames.jobs.resolveFiles();
    RefuseOutputsOverInputs(plan.frames);
    // Fail early on what would fail every frame.
    if (!plan.frames.jobs.empty()) {
        const std::string first = plan.frames.jobs.front().output;
        std::string problem = CheckWritable(first, request.depth);
        if (!problem.empty())
            throw UsageError(first + ": cannot write: " + problem);
        plan.output = TraitsFor(first, problem);
    }
    plan.memoryLimit = ChooseMemoryLimit(request.memoryLimit);
    if (!request.touchNothing)
        RemoveLeftTemporaries(plan.frames);
    plan.depth        = request.depth;
    if (!request.subsampling.empty()
        && std::find(std::begin(kSubsamplings), std::end(kSubsamplings), request.subsampling)
               == std::end(kSubsamplings))
        throw UsageError("--subsampling '" + request.subsampling
                         + "': expected 4:4:4, 4:2:2, 4:2:0, 4:4:0 or 4:1:1");
    plan.subsampling  = request.subsampling;
    plan.displayedPoints = request.displayedPoints;
    plan.part         = request.part;
    plan.maxPixels    = request.maxPixels;
    plan.threads      = request.threads;
    if (!(request.readTimeout >= 0))
        throw UsageError("--read-timeout must be a number of seconds, 0 for no limit");
    plan.readTimeout  = request.readTimeout;
    plan.skipExisting = request.skipExisting;
    plan.fillColours  = request.fillColours;
    return plan;
}

}  // namespace tintpick
