// Preview.h: one picture that shows what the controls do.
//
// Left to right: the input with the sample disc and point drawn on it, then
// the output in each of the module's averaging modes, each labelled with the
// mode's name, with the colour it fills with as a swatch and its values.
// Transparent areas sit over a checkerboard so that alpha shows. The
// picture is opaque RGB, written like any other output.

#pragma once

#include "controls/ModuleControls.h"
#include "render/RenderReport.h"
#include "refhost/Session.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tintpick {

struct PreviewPanel {
    std::string label;  // the mode's name
    refhost::Frame output;
    std::optional<Pixel8> fillColour;  // Tintpick's fill; none for other modules
};

struct PreviewSettings {
    int panelWidth = 320;
    std::string title;
};

// Renders the input in every averaging mode, with the other controls as
// given; for a module without Tintpick's controls, one panel "Output".
// Throws what the session throws.
std::vector<PreviewPanel> RenderModes(refhost::Session& session, const ModuleControls& controls,
                                      const refhost::Frame& input,
                                      const ResolvedControls& resolved);

// Composes and writes the picture; returns a note when the labels could not
// be drawn (no font found), else "".
std::string WritePreview(const std::filesystem::path& path, const refhost::Frame& input,
                         const ResolvedControls& resolved,
                         const std::vector<PreviewPanel>& panels,
                         const PreviewSettings& settings);

// Drawing the picture: TintpickComposePreview(const ComposePreviewCall*),
// exported by tintpick_preview.so, the library that links the drawing code,
// fills `picture` (and clears `fontOk` when the labels could not be drawn).
struct ComposePreviewCall {
    const refhost::Frame* input;
    const ResolvedControls* resolved;
    const std::vector<PreviewPanel>* panels;
    const PreviewSettings* settings;
    refhost::Frame* picture;
    bool* fontOk;
};
using ComposePreviewFunction = void(const ComposePreviewCall*);

// "A 255  R 200  G 100  B 50" (HexColour gives "#C86432").
inline std::string
DescribeColour(Pixel8 p)
{
    char text[64];
    std::snprintf(text, sizeof text, "A %d  R %d  G %d  B %d", p.alpha, p.red, p.green, p.blue);
    return text;
}


}  // namespace tintpick
