// RenderReport.cpp: the JSON report of a render and its pieces.

#include "render/RenderReport.h"

#include "render/MemoryLimit.h"

#include <algorithm>
#include <cstdio>

namespace tintpick {

// One pass, one counter for each outcome, so the four counts add up to the number of outcomes. The
// switch has no default: a status added to FrameStatus needs a case here, or its frames go
// uncounted.
Tally::Tally(const std::vector<FrameOutcome>& outcomes)
{
    for (const auto& o : outcomes)
        switch (o.status) {
        case FrameStatus::Rendered: ++rendered; break;
        case FrameStatus::Failed: ++failed; break;
        case FrameStatus::Skipped: ++skipped; break;
        case FrameStatus::NotStarted: ++notStarted; break;
        }
}



// The channels are widened to int64_t so that they are written as numbers. The hex text leaves
// alpha out: red 200, green 100, blue 50 gives "#C86432" whatever the alpha.
void
WriteColour(JsonWriter& j, Pixel8 p)
{
    j.beginObject();
    j.key("alpha").value(int64_t(p.alpha));
    j.key("red").value(int64_t(p.red));
    j.key("green").value(int64_t(p.green));
    j.key("blue").value(int64_t(p.blue));
    j.key("hex").value(HexColour(p));
    j.endObject();
}

// Tries the point, the double and the int32_t in turn and takes what is left for a bool. A further
// alternative in the variant would need its own branch: std::get<bool> throws
// std::bad_variant_access on it.
void
WriteControlValue(JsonWriter& j, const refhost::ControlValue& value)
{
    if (const auto* p = std::get_if<refhost::PointControl>(&value))
        j.beginArray().value(p->x).value(p->y).endArray();
    else if (const auto* d = std::get_if<double>(&value))
        j.value(*d);
    else if (const auto* i = std::get_if<int32_t>(&value))
        j.value(int64_t(*i));
    else
        j.value(std::get<bool>(value));
}

void
WriteControls(JsonWriter& j, const ModuleControls& controls, const ResolvedControls& c)
{
    j.beginObject();
    // These names exist only for Tintpick's own controls; for another module the object holds just
    // the downsampling and the values by index.
    if (c.effect) {
        j.key("point").beginArray().value(c.x).value(c.y).endArray();
        j.key("radius").value(c.radius);
        j.key("mode").value(int64_t(c.mode));
        j.key("modeName").value(c.modeName);
        j.key("maintainAlpha").value(c.maintainAlpha);
        j.key("blend").value(c.blend);
    }
    // Written as a pair, [1, 3] for a third, so that the ratio stays exact.
    j.key("downsample").beginArray().value(int64_t(c.downsample.numerator))
        .value(int64_t(c.downsample.denominator)).endArray();
    // Every control of the module, by index, as the render received it.
    j.key("values").beginArray();
    const auto& definitions = controls.definitions();
    for (const auto& [index, value] : c.values.all()) {
        j.beginObject();
        j.key("index").value(int64_t(index));
        // Control indices count from 1 and the definitions from 0: index 1 is named by
        // definitions[0]. Index 0 would pass the size test alone and read before the first
        // element, hence the lower bound. An index without a definition keeps its value and gets
        // no name.
        if (index >= 1 && size_t(index) <= definitions.size())
            j.key("name").value(definitions[index - 1].name);
        j.key("value");
        WriteControlValue(j, value);
        j.endObject();
    }
    j.endArray();
    j.endObject();
}



namespace {

// The report's head, up to its frames: the module, the run's notes (gaps in
// the frames on disk, and the depth the input held where it was more than 8
// bits), the chunk. Leaves `j` inside the object.
void
WriteReportHead(JsonWriter& j, const std::string& module, const FramePlan& plan,
                    const std::vector<FrameOutcome>& outcomes)
{
    j.beginObject();
    j.key("module").value(module);
    // The distinct input depths in order of first appearance: depths A, none, A, B give two notes,
    // A's then B's. A frame without a recorded depth adds nothing.
    std::vector<std::string> depths;
    for (const auto& o : outcomes)
        if (!o.inputDepth.empty()
            && std::find(depths.begin(), depths.end(), o.inputDepth) == depths.end())
            depths.push_back(o.inputDepth);
    j.key("notes").beginArray();
    for (const std::string& note : plan.notes)
        j.value(note);
    for (const std::string& d : depths)
        j.value(DepthNote(d));
    j.endArray();
    if (plan.chunk) {
        j.key("chunk").beginObject();
        j.key("index").value(int64_t(plan.chunk->index));
        j.key("count").value(int64_t(plan.chunk->count));
        j.key("frames").beginArray();
        for (long f : plan.jobs.frames().expand())
            j.value(int64_t(f));
        j.endArray();
        // A count, where "frames" above lists the chunk's own frame numbers.
        j.key("sequenceFrames").value(int64_t(plan.sequenceFrames.size()));
        j.endObject();
    }
}

// One frame's entry in the report's frames.
void
WriteFrameEntry(JsonWriter& j, const ModuleControls& controls, const FrameOutcome& o)
{
    j.beginObject();
    if (o.job.frame)
        j.key("frame").value(int64_t(*o.job.frame));
    j.key("input").value(o.job.input);
    j.key("output").value(o.job.output);
    j.key("ok").value(o.ok());
    j.key("status").value(StatusName(o.status));
    if (!o.inputDepth.empty())
        j.key("inputDepth").value(o.inputDepth);
    if (o.parts > 1) {
        j.key("part").beginObject();
        j.key("index").value(int64_t(o.part));
        j.key("name").value(o.partName);
        j.key("parts").value(int64_t(o.parts));
        j.endObject();
    }
    // Each of these three counts is written only above zero, so a missing key means either no such
    // pixels or a frame that was not read.
    if (o.oddPixels.clipped > 0)
        j.key("clippedPixels").value(int64_t(o.oddPixels.clipped));
    if (o.oddPixels.notANumber > 0)
        j.key("notANumberPixels").value(int64_t(o.oddPixels.notANumber));
    if (o.oddPixels.infinite > 0)
        j.key("infinitePixels").value(int64_t(o.oddPixels.infinite));
    if (o.orientation != 1)
        j.key("orientation").value(int64_t(o.orientation));
    // Warnings and notes share one array, warnings first; the key is left out when both are empty.
    if (!o.warnings.empty() || !o.notes.empty()) {
        j.key("warnings").beginArray();
        for (const std::string& w : o.warnings)
            j.value(w);
        for (const std::string& n : o.notes)
            j.value(n);
        j.endArray();
    }
    // Skipped and not started frames get neither branch; their status says it all. A frame that
    // failed after its file was read already has a size and a read time in its outcome, but only
    // its error is written.
    if (o.status == FrameStatus::Failed) {
        j.key("error").value(o.error);
    } else if (o.status == FrameStatus::Rendered) {
        j.key("width").value(o.width);
        j.key("height").value(o.height);
        // Which way the point's pixels run: the picture as stored, or as
        // displayed (its orientation applied).
        j.key("coordinates").value(o.displayedPoints ? "displayed" : "stored");
        j.key("controls");
        WriteControls(j, controls, o.controls);
        if (o.fillColour) {
            j.key("fillColour");
            WriteColour(j, *o.fillColour);
        }
        // RenderFrame fills this in only for a frame that held a share of the memory budget.
        if (o.memoryNeed)
            j.key("memoryNeed").value(int64_t(o.memoryNeed));
        j.key("timings").beginObject();
        j.key("readMs").value(o.readMs);
        j.key("renderMs").value(o.renderMs);
        j.key("writeMs").value(o.writeMs);
        j.endObject();
    }
    j.endObject();
}

}  // namespace



// A frame's entry as the report's frames array holds it.
std::string
FrameEntryText(const ModuleControls& controls, const FrameOutcome& o)
{
    JsonWriter j;
    WriteFrameEntry(j, controls, o);
    // The writer's text is a document of its own; AsFrameEntry turns it into the form that stands
    // inside the frames array.
    return AsFrameEntry(j.str());
}



std::string
RenderReport(const std::string& module, const ModuleControls& controls, const FramePlan& plan,
             const std::vector<FrameOutcome>& outcomes, const RunShare& share, double elapsed,
             const std::string& interruptedBy)
{
    // "succeeded" below counts rendered frames only; skipped ones have their own count.
    Tally tally(outcomes);
    JsonWriter j;
    WriteReportHead(j, module, plan, outcomes);
    j.key("frames").beginArray();
    for (const auto& o : outcomes)
        WriteFrameEntry(j, controls, o);
    j.endArray();
    j.key("succeeded").value(int64_t(tally.rendered));
    j.key("failed").value(int64_t(tally.failed));
    j.key("skipped").value(int64_t(tally.skipped));
    j.key("notStarted").value(int64_t(tally.notStarted));
    if (!interruptedBy.empty())
        j.key("interruptedBy").value(interruptedBy);
    j.key("threads").value(share.threads().frames);
    j.key("codecThreads").value(share.threads().codecThreads);
    // The limit, what the process held before the first frame, the most
    // frames at once and the most it held.
    j.key("memoryLimit").value(int64_t(share.memory().limit.bytes));
    j.key("memoryBeforeFrames").value(int64_t(share.memory().own));
    j.key("framesInFlight").value(int64_t(share.budget().mostShares()));
    // Read at this moment, so the report must be made after the frames have ended for the peak to
    // cover them.
    j.key("memoryPeak").value(int64_t(PeakResidentBytes()));
    j.key("elapsedMs").value(elapsed);
    j.endObject();
    return j.str();
}



// Composes the text ahead of time, while allocating memory is still allowed: a signal handler
// cannot safely build JSON.
std::unique_ptr<StopReport>
MakeStopReport(const std::string& module, const ModuleControls& controls, const FramePlan& plan,
               unsigned threads)
{
    JsonWriter j;
    // No outcomes exist yet, so this head carries the plan's notes but no depth notes, even if
    // frames finish later.
    WriteReportHead(j, module, plan, {});
    // The array and the object around it stay open on purpose: the entries follow the head's text.
    j.key("frames").beginArray();
    std::string head = j.str();
    head.pop_back();  // the document's final line break
    std::vector<std::string> notStarted;
    notStarted.reserve(plan.jobs.size());
    for (const FrameJob& job : plan.jobs) {
        // Only the job is set; the rest keeps its defaults, which make the entry of a frame not
        // started. Entries follow the plan's job order, the same index RenderAll hands to
        // frameDone.
        FrameOutcome o;
        o.job = job;
        notStarted.push_back(FrameEntryText(controls, o));
    }
    return std::make_unique<StopReport>(std::move(head), std::move(notStarted), threads);
}

}  // namespace tintpick
