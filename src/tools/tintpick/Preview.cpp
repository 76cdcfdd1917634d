// Preview.cpp: rendering every mode, and writing the composed picture.

#include "Preview.h"

#include "render/Renderer.h"
#include "imagefiles/ImageFiles.h"
#include "imagefiles/codecs/SideLibrary.h"

#include <mutex>

namespace tintpick {

namespace tp = refhost::tintpick;

// Renders panels one after another through the same session and returns them in the order of the
// popup's choices, which is the order the picture receives them in. An exception from a render
// discards the panels already made.
std::vector<PreviewPanel>
RenderModes(refhost::Session& session, const ModuleControls& controls,
            const refhost::Frame& input, const ResolvedControls& resolved)
{
    std::vector<PreviewPanel> panels;
    if (!controls.isTintpick()) {
        PreviewPanel panel;
        panel.label  = "Output";
        panel.output = session.render(input, resolved.values, resolved.downsample);
        panels.push_back(std::move(panel));
        return panels;
    }
    // Parameter indices start at 1 and the vector at 0, hence the - 1. The unchecked popup()
    // relies on isTintpick() having been true above.
    const auto& choices = controls.definitions()[tp::ParamAverageMode - 1].popup()->choices;
    for (size_t i = 0; i < choices.size(); ++i) {
        // A copy per pass, so `resolved` keeps the mode the user chose.
        ResolvedControls mode = resolved;
        mode.mode             = static_cast<int32_t>(i + 1);
        // The mode is held twice and both must agree: render() is given only `values`, while
        // FillColour gets the whole struct. Choice i = 0 is mode 1.
        mode.values.set(tp::ParamAverageMode, mode.mode);
        PreviewPanel panel;
        panel.label      = choices[i];
        panel.output     = session.render(input, mode.values, mode.downsample);
        panel.fillColour = FillColour(session, input, mode, panel.output);
        panels.push_back(std::move(panel));
    }
    return panels;
}



std::string
WritePreview(const std::filesystem::path& path, const refhost::Frame& input,
             const ResolvedControls& resolved, const std::vector<PreviewPanel>& panels,
             const PreviewSettings& settings)
{
    // The drawing links OpenImageIO, so it sits in a library of its own
    // (PreviewCanvas.cpp), opened only when a preview is asked for.
    static std::once_flag once;
    static ComposePreviewFunction* compose = nullptr;
    static std::string error;
    // The lookup runs once per process. A null result is kept along with its `error` text, so
    // later calls throw the same message without trying again.
    std::call_once(once, [] {
        compose = reinterpret_cast<ComposePreviewFunction*>(
            SideLibrarySymbol("tintpick_preview.so", "TintpickComposePreview", error));
    });
    if (!compose)
        throw ImageError(path.string() + ": cannot load the drawing library tintpick_preview.so: "
                         + error);
    bool fontOk = true;
    refhost::Frame picture;
    ComposePreviewCall call {&input, &resolved, &panels, &settings, &picture, &fontOk};
    compose(&call);
    // Written even when fontOk was cleared; missing labels yield a note, not a failure.
    WritePicture(path, picture);
    return fontOk ? "" : "no font was found for the labels (install fonts-dejavu-core)";
}

}  // namespace tintpick
