// TintpickControls.h: the Tintpick effect's five controls, which front
// ends name directly (the command's --point, --radius, --mode,
// --maintain-alpha and --blend; Python's point, radius, mode,
// maintain_alpha and blend; the frei0r bridge's six parameters) when a
// module has them: a point, a slider, a popup, a checkbox and a slider at
// parameters 1 to 5, as the effect defines them.

#pragma once

#include "refhost/Controls.h"
#include "refhost/ParamDefinition.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tintpick {

struct TintpickControl {
    int32_t index;     // parameter index, from 1
    int32_t kind;      // KindPoint, ...
    const char* name;  // the short name, hyphenated: "maintain-alpha"
};

inline constexpr std::array<TintpickControl, 5> kTintpickControls {{
    {refhost::tintpick::ParamSamplePoint, KindPoint, "point"},
    {refhost::tintpick::ParamSampleRadius, KindFixedSlider, "radius"},
    {refhost::tintpick::ParamAverageMode, KindPopup, "mode"},
    {refhost::tintpick::ParamMaintainAlpha, KindCheckbox, "maintain-alpha"},
    {refhost::tintpick::ParamBlend, KindFixedSlider, "blend"},
}};

// Why `definitions` are not Tintpick's five controls: "the module defines
// 3 controls, not the five of the Tintpick effect", "the module's control 2
// ('Gain') is a popup, not a slider"; "" when they are.
std::string TintpickMismatch(const std::vector<refhost::ParamDefinition>& definitions);

inline bool
HasTintpickControls(const std::vector<refhost::ParamDefinition>& definitions)
{
    return TintpickMismatch(definitions).empty();
}

}  // namespace tintpick
