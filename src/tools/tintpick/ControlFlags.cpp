// ControlFlags.cpp: resolving flags against the module's definitions.

#include "ControlFlags.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tintpick {

namespace tp = refhost::tintpick;

namespace {

// The largest magnitude a 16.16 point coordinate holds.
constexpr double kFixedLimit = 32768.0;

std::string
Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string
Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

bool
ParseDouble(const std::string& text, double& value)
{
    std::string t = Trim(text);
    if (t.empty())
        return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return ec == std::errc() && end == t.data() + t.size() && std::isfinite(value);
}

const refhost::ParamDefinition*
Find(const std::vector<refhost::ParamDefinition>& definitions, int32_t index, int32_t kind)
{
    // Definition i is parameter i + 1: the input layer is parameter 0.
    if (index < 1 || size_t(index) > definitions.size())
        throw UsageError("the module defines no control " + std::to_string(index)
                         + "; it is not the effect these flags drive");
    const refhost::ParamDefinition& d = definitions[index - 1];
    if (d.kind != kind)
        throw UsageError("the module's control " + std::to_string(index) + " ('" + d.name
                         + "') is a " + refhost::KindName(d.kind) + ", not a "
                         + refhost::KindName(kind));
    return &d;
}

std::string
ControlName(const refhost::ParamDefinition& d, const char* flag)
{
    std::string name = Trim(d.name);
    return name.empty() ? std::string(flag) : "'" + name + "' (" + flag + ")";
}

void
CheckRange(const refhost::ParamDefinition& d, const char* flag, double value)
{
    const refhost::SliderDefinition& s = *d.slider();
    if (value < s.allowedMinimum || value > s.allowedMaximum)
        throw UsageError(ControlName(d, flag) + " must be between "
                         + FormatValue(s.allowedMinimum, s.precision) + " and "
                         + FormatValue(s.allowedMaximum, s.precision) + "; got "
                         + FormatValue(value, std::max<int>(s.precision, 3)));
}

}  // namespace



EffectControls::EffectControls(const std::vector<refhost::ParamDefinition>& definitions)
    : point(Find(definitions, tp::ParamSamplePoint, KindPoint))
    , radius(Find(definitions, tp::ParamSampleRadius, KindFixedSlider))
    , mode(Find(definitions, tp::ParamAverageMode, KindPopup))
    , maintainAlpha(Find(definitions, tp::ParamMaintainAlpha, KindCheckbox))
    , blend(Find(definitions, tp::ParamBlend, KindFixedSlider))
{
}



std::string
ChoiceFlagName(const std::string& choice)
{
    std::string name;
    for (char c : Trim(choice)) {
        if (c == ' ' || c == '_')
            name += '-';
        else
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}



std::string
FormatValue(double value, int precision)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", std::clamp(precision, 0, 6), value);
    return text;
}



refhost::Downsample
ParseDownsample(const std::string& text)
{
    auto fail = [&]() {
        return UsageError("--downsample '" + text
                          + "': expected N/D with whole numbers 1 <= N <= D, such as 1/2");
    };
    size_t slash = text.find('/');
    if (slash == std::string::npos)
        throw fail();
    std::string n = Trim(text.substr(0, slash)), d = Trim(text.substr(slash + 1));
    long long num = 0, den = 0;
    auto r1 = std::from_chars(n.data(), n.data() + n.size(), num);
    auto r2 = std::from_chars(d.data(), d.data() + d.size(), den);
    if (n.empty() || d.empty() || r1.ec != std::errc() || r1.ptr != n.data() + n.size()
        || r2.ec != std::errc() || r2.ptr != d.data() + d.size() || num < 1 || den < num
        || den > 0x7FFFFFFF)
        throw fail();
    return {static_cast<int32_t>(num), static_cast<uint32_t>(den)};
}



ResolvedControls
ResolveControls(const ControlFlags& flags, const EffectControls& controls, int32_t frameWidth,
                int32_t frameHeight)
{
    ResolvedControls r;

    const refhost::PointDefinition& point = *controls.point->point();
    r.x = point.defaultX;
    r.y = point.defaultY;
    if (flags.point) {
        std::string text = Lower(Trim(*flags.point));
        if (text == "center" || text == "centre") {
            r.x = frameWidth / 2.0;
            r.y = frameHeight / 2.0;
        } else {
            size_t comma = text.find(',');
            if (comma == std::string::npos || !ParseDouble(text.substr(0, comma), r.x)
                || !ParseDouble(text.substr(comma + 1), r.y))
                throw UsageError("--point '" + *flags.point
                                 + "': expected X,Y in pixels (such as 120,80) or 'center'");
        }
        if (std::fabs(r.x) >= kFixedLimit || std::fabs(r.y) >= kFixedLimit)
            throw UsageError(ControlName(*controls.point, "--point")
                             + " must lie within -32768 to 32767 pixels; got "
                             + *flags.point);
    }
    r.values.set(tp::ParamSamplePoint, refhost::PointControl {r.x, r.y});

    r.radius = flags.radius.value_or(controls.radius->slider()->defaultValue);
    CheckRange(*controls.radius, "--radius", r.radius);
    r.values.set(tp::ParamSampleRadius, r.radius);

    const refhost::PopupDefinition& popup = *controls.mode->popup();
    r.mode = popup.defaultChoice;
    if (flags.mode) {
        std::string wanted = Lower(Trim(*flags.mode));
        r.mode = 0;
        for (size_t i = 0; i < popup.choices.size(); ++i)
            if (wanted == ChoiceFlagName(popup.choices[i]) || wanted == Lower(popup.choices[i]))
                r.mode = static_cast<int32_t>(i + 1);
        if (r.mode == 0) {
            std::string names;
            for (const std::string& c : popup.choices)
                names += (names.empty() ? "" : ", ") + ChoiceFlagName(c);
            throw UsageError(ControlName(*controls.mode, "--mode") + " has no choice '"
                             + *flags.mode + "'; choose one of " + names);
        }
    }
    if (r.mode >= 1 && size_t(r.mode) <= popup.choices.size())
        r.modeName = popup.choices[r.mode - 1];
    r.values.set(tp::ParamAverageMode, r.mode);

    r.maintainAlpha = flags.maintainAlpha || controls.maintainAlpha->checkbox()->defaultValue;
    r.values.set(tp::ParamMaintainAlpha, r.maintainAlpha);

    r.blend = flags.blend.value_or(controls.blend->slider()->defaultValue);
    CheckRange(*controls.blend, "--blend", r.blend);
    r.values.set(tp::ParamBlend, r.blend);

    if (flags.downsample)
        r.downsample = ParseDownsample(*flags.downsample);
    return r;
}

}  // namespace tintpick
