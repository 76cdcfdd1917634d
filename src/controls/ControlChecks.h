// ControlChecks.h: a value against its control's definition, for the
// setters of ModuleControls. Each throws UsageError naming the control as
// `what` and echoing the value as `got`.

#pragma once

#include "refhost/ParamDefinition.h"

#include <string>

namespace tintpick {

// Both coordinates finite and within -32768 to 32767 pixels.
void CheckPoint(double x, double y, const std::string& what, const std::string& got);
// Within the slider's allowed range (NaN is not).
void CheckSlider(const refhost::ParamDefinition& d, double value, const std::string& what,
                 const std::string& got);
// A popup's choice from 1 to its count.
void CheckChoiceNumber(const refhost::ParamDefinition& d, long long number,
                       const std::string& what, const std::string& got);

}  // namespace tintpick
