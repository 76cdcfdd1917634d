// ControlChecks.cpp: a value against its control's definition.

#include "controls/ControlChecks.h"

#include "controls/ControlNames.h"
#include "controls/UsageError.h"

#include <cmath>

namespace tintpick {

namespace {

// The largest magnitude a 16.16 point coordinate holds.
constexpr double kFixedLimit = 32768.0;

}  // namespace



void
CheckPoint(double x, double y, const std::string& what, const std::string& got)
{
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= kFixedLimit
        || std::fabs(y) >= kFixedLimit)
        throw UsageError(what + " must lie within -32768 to 32767 pixels; got " + got);
}

void
CheckSlider(const refhost::ParamDefinition& d, double value, const std::string& what,
            const std::string& got)
{
    const refhost::SliderDefinition& s = *d.slider();
    if (!(value >= s.allowedMinimum && value <= s.allowedMaximum))
        throw UsageError(what + " must be between " + FormatValue(s.allowedMinimum, s.precision)
                         + " and " + FormatValue(s.allowedMaximum, s.precision) + "; got " + got);
}

void
CheckChoiceNumber(const refhost::ParamDefinition& d, long long number, const std::string& what,
                  const std::string& got)
{
    if (number < 1 || size_t(number) > d.popup()->choices.size())
        throw UsageError(what + " has choices 1 to " + std::to_string(d.popup()->choices.size())
                         + "; got " + got);
}

}  // namespace tintpick
