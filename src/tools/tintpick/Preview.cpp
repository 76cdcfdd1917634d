// Preview.cpp: rendering every mode, and writing the composed picture.

#include "Preview.h"

#include "ImageCodecs.h"
#include "ImageFiles.h"
#include "Renderer.h"

namespace tintpick {

namespace tp = refhost::tintpick;

std::vector<PreviewPanel>
RenderModes(refhost::Session& session, const EffectControls& controls,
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
    const auto& choices = controls.definitions()[tp::ParamAverageMode - 1].popup()->choices;
    for (size_t i = 0; i < choices.size(); ++i) {
        ResolvedControls mode = resolved;
        mode.mode             = static_cast<int32_t>(i + 1);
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
    bool fontOk = true;
    WritePicture(path, DrawPreview(input, resolved, panels, settings, fontOk));
    return fontOk ? "" : "no font was found for the labels (install fonts-dejavu-core)";
}

}  // namespace tintpick
