// ControlChecks.h: a value against its control's definition, for the
// setters of ModuleControls. Each check is a test, and a message for when
// it fails that names the control as `what` and echoes the value as `got`
// (made only then: a value that fits costs no text).

#pragma once

#include "refhost/ParamDefinition.h"

#include <string>

namespace tintpick {

// Both coordinates finite and within -32768 to 32767 pixels.
bool PointFits(double x, double y);
std::string PointRangeMessage(const std::string& what, const std::string& got);

// Within the slider's allowed range (NaN is not).
bool SliderFits(const refhost::ParamDefinition& d, double value);
std::string SliderRangeMessage(const refhost::ParamDefinition& d, const std::string& what,
                               const std::string& got);

// A popup's choice from 1 to its count.
bool ChoiceFits(const refhost::ParamDefinition& d, long long number);
std::string ChoiceRangeMessage(const refhost::ParamDefinition& d, const std::string& what,
                               const std::string& got);

}  // namespace tintpick
