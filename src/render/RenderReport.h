// RenderReport.h: what a render tells its front end at the end, as a JSON
// report (the command's --json, Python's render_file), and its pieces.
//
// The report takes what the stages before it gave: the plan's frames and
// notes, each frame's outcome, the run's share of the threads and the
// memory, the time it took. Printing it, or a summary in words, is the
// front end's. A second signal's report (StopReport.h), kept ready while
// the frames render, holds the same entries.

#pragma once

#include "render/FramePlan.h"
#include "render/Json.h"
#include "render/Renderer.h"
#include "render/RunBudget.h"
#include "render/StopReport.h"

#include "controls/ModuleControls.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tintpick {

// The frames by what became of them.
struct Tally {
    size_t rendered = 0, failed = 0, skipped = 0, notStarted = 0;
    explicit Tally(const std::vector<FrameOutcome>& outcomes);
};

// "#C86432"; inline, for the preview's drawing library too.
inline std::string
HexColour(Pixel8 p)
{
    char text[16];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", p.red, p.green, p.blue);
    return text;
}

// A colour as an object: alpha, red, green, blue and hex.
void WriteColour(JsonWriter& j, Pixel8 p);
// A control's value: [x, y] for a point, a number, a choice from 1, true
// or false.
void WriteControlValue(JsonWriter& j, const refhost::ControlValue& value);
// The controls a frame rendered with: Tintpick's by name where the module
// has them, the downsampling, every control's value by index.
void WriteControls(JsonWriter& j, const ModuleControls& controls, const ResolvedControls& c);

// A frame's entry as the report's frames array holds it.
std::string FrameEntryText(const ModuleControls& controls, const FrameOutcome& o);

// The report of a render of `plan` with the module at `module` (its path):
// the notes, every frame, the counts, what stopped it (`interruptedBy`, a
// signal's name; "" when nothing did), the threads, the memory and the
// time.
std::string RenderReport(const std::string& module, const ModuleControls& controls,
                         const FramePlan& plan, const std::vector<FrameOutcome>& outcomes,
                         const RunShare& share, double elapsed, const std::string& interruptedBy);

// The report a second signal writes: the head, every job not started until
// it finishes (StopReport::finished with FrameEntryText).
std::unique_ptr<StopReport> MakeStopReport(const std::string& module,
                                           const ModuleControls& controls, const FramePlan& plan,
                                           unsigned threads);

}  // namespace tintpick
