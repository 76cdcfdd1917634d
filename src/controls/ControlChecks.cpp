// ControlChecks.cpp: a value against its control's definition.

#include "controls/ControlChecks.h"

#include "controls/ControlNames.h"

#include <cmath>

namespace tintpick {

namespace {

// The largest magnitude a 16.16 point coordinate holds.
constexpr double kFixedLimit = 32768.0;

}  // namespace



bool
PointFits(double x, double y)
{
    // The magnitude test is strict, so 32767.99 fits and 32768 does not.
    return std::isfinite(x) && std::isfinite(y) && std::fabs(x) < kFixedLimit
           && std::fabs(y) < kFixedLimit;
}

std::string
PointRangeMessage(const std::string& what, const std::string& got)
{
    return what + " must lie within -32768 to 32767 pixels; got " + got;
}

bool
SliderFits(const refhost::ParamDefinition& d, double value)
{
    // Dereferenced without a test, so `d` must be a slider's definition; ParseText gets here only
    // under KindFixedSlider.
    const refhost::SliderDefinition& s = *d.slider();
    // Both ends are allowed values. NaN fails both comparisons, so it needs no test of its own.
    return value >= s.allowedMinimum && value <= s.allowedMaximum;
}

std::string
SliderRangeMessage(const refhost::ParamDefinition& d, const std::string& what,
                   const std::string& got)
{
    const refhost::SliderDefinition& s = *d.slider();
    return what + " must be between " + FormatValue(s.allowedMinimum, s.precision) + " and "
           + FormatValue(s.allowedMaximum, s.precision) + "; got " + got;
}

bool
ChoiceFits(const refhost::ParamDefinition& d, long long number)
{
    // The lower bound comes first so that a negative number never reaches the cast, where it would
    // wrap to a huge count. With 3 choices, 1 and 3 pass while 0 and 4 fail.
    return number >= 1 && size_t(number) <= d.popup()->choices.size();
}

std::string
ChoiceRangeMessage(const refhost::ParamDefinition& d, const std::string& what,
                   const std::string& got)
{
    return what + " has choices 1 to " + std::to_string(d.popup()->choices.size()) + "; got " + got;
}

}  // namespace tintpick
