// PreviewCommand.cpp: tintpick preview, the input with the sample disc and
// every averaging mode in one picture.

#include "Command.h"
#include "Preview.h"

#include "render/CpuCount.h"
#include "render/FramePlan.h"
#include "render/RenderReport.h"
#include "render/RunBudget.h"

#include "imagefiles/codecs/ImageCodecs.h"
#include "imagefiles/ImageFiles.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace tintpick {

int
RunPreview(const CommonOptions& common, const PreviewOptions& options, const ControlFlags& flags)
{
    const std::string& input  = options.input;
    const std::string& output = options.output;
    FramePlan plan;
    plan.input  = input;
    plan.output = output;
    plan.jobs   = FrameJobs {FrameJob {std::nullopt, input, output}};
    RefuseOutputsOverInputs(plan);
    std::string problem = CheckWritable(output);
    if (!problem.empty())
        throw UsageError(output + ": cannot write: " + problem);
    LoadedModule loaded = LoadModule(common.module, common.localization);
    ModuleControls controls = ControlsFromFlags(loaded.session->definitions(), flags);
    controls.resolve(std::nullopt, 1, 1);  // keyframes are refused before reading
    // One picture in, one out: the codecs may use every CPU.
    SetCodecThreads(UsableCpus(), UsableCpus());
    KeepFrameMemoryBounded();
    RunMemory memory = PlanMemory(ChooseMemoryLimit(options.memoryLimit), options.maxPixels);
    MemoryBudget budget(memory.frames, memory.text());
    budget.takeForGood("general", 0);  // the preview's drawing loads it anyway
    FrameShare share(budget, input);
    // The input, a panel for each of the four modes, and a fill colour's
    // render; the picture written is a few panels' width.
    share.framesRendering = 6;
    share.outputBytes     = [](const ImageData&, uint64_t) { return uint64_t(0); };
    CurrentFrameShare reading(&share);
    InputImage source           = ReadImage(input);
    const refhost::Frame& frame = source.frame;
    // The point is in display-window pixels (OpenEXR); the frame starts at
    // the top-left of the data and display windows together.
    ResolvedControls resolved = controls.resolve(std::nullopt, source.file.displayWindow.width,
                                                 source.file.displayWindow.height);
    if (resolved.effect) {
        resolved.x += source.displayToFrameX();
        resolved.y += source.displayToFrameY();
        resolved.values.set(refhost::tintpick::ParamSamplePoint,
                            refhost::PointControl {resolved.x, resolved.y});
    }
    auto panels = RenderModes(*loaded.session, controls, frame, resolved);

    PreviewSettings settings;
    settings.panelWidth = options.panelWidth;
    settings.title = fs::path(input).filename().string();
    if (resolved.effect)
        settings.title += std::string("   maintain alpha ") + (resolved.maintainAlpha ? "on" : "off")
                          + "   blend " + FormatValue(resolved.blend, 2);
    std::string note = WritePreview(output, frame, resolved, panels, settings);
    if (!note.empty())
        std::fprintf(stderr, "tintpick: note: %s\n", note.c_str());

    if (common.json) {
        JsonWriter j;
        j.beginObject();
        j.key("input").value(input);
        j.key("output").value(output);
        j.key("controls");
        WriteControls(j, controls, resolved);
        j.key("modes").beginArray();
        for (const auto& p : panels) {
            j.beginObject();
            j.key("name").value(p.label);
            if (p.fillColour) {
                j.key("fillColour");
                WriteColour(j, *p.fillColour);
            }
            j.endObject();
        }
        j.endArray();
        j.endObject();
        std::cout << j.str();
    } else {
        std::printf("wrote %s\n", output.c_str());
        for (const auto& p : panels)
            if (p.fillColour)
                std::printf("  %-18s %s  %s\n", p.label.c_str(), HexColour(*p.fillColour).c_str(),
                            DescribeColour(*p.fillColour).c_str());
    }
    return ExitOk;
}

}  // namespace tintpick
