// Parameters.cpp: the module's definitions read into frei0r terms, and the
// clamped values of one instance.

#include "Parameters.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace tintpick::frei0r {

namespace tp = refhost::tintpick;

namespace {

// Returns a view into the caller's text, so the result lasts no longer than that text. For "
// Blend " a is 2 and b is 6, which gives the five characters from 2 on. Empty or all-blank text
// leaves a at npos, and that is tested before b - a + 1 is used.
std::string_view
Trim(std::string_view s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string_view::npos ? std::string_view() : s.substr(a, b - a + 1);
}



std::string
Lower(std::string_view s)
{
    std::string lower(s);
    // std::tolower takes the value of an unsigned char; without the cast a byte above 127 would go
    // in as a negative number where char is signed.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}



// A number as a message shows it: 0.05, 200, 12.5.
std::string
Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}



// NaN takes the fallback; everything else is held to lo..hi.
double
Clamp(double value, double lo, double hi, double fallback)
{
    // std::clamp compares with <, which is false for a NaN, so a NaN would come back unchanged
    // without the test before it. Infinities end at lo or hi. Callers must pass lo <= hi.
    return std::isnan(value) ? fallback : std::clamp(value, lo, hi);
}



// Returns a reference into `definitions`, which must outlive it. FromDefinitions leans on the kind
// test made here: it dereferences slider(), popup() and checkbox() without testing for null.
const refhost::ParamDefinition&
Find(const std::vector<refhost::ParamDefinition>& definitions, int32_t index, int32_t kind)
{
    // Definition i is control i + 1: the input layer is parameter 0.
    if (index < 1 || size_t(index) > definitions.size())
        throw ModelError("the module defines " + std::to_string(definitions.size())
                         + " controls, not the five of the Tintpick effect");
    const refhost::ParamDefinition& d = definitions[size_t(index) - 1];
    if (d.kind != kind)
        throw ModelError("the module's control " + std::to_string(index) + " ('" + d.name
                         + "') is a " + refhost::KindName(d.kind) + ", not a "
                         + refhost::KindName(kind));
    return d;
}



// The definition's name, or what stands for it when the name is blank.
std::string
NameOf(const refhost::ParamDefinition& d, std::string_view fallback)
{
    std::string_view name = Trim(d.name);
    return std::string(name.empty() ? fallback : name);
}

}  // namespace



// Trimming comes first so that blanks at the ends do not turn into dashes. Inner blanks map one
// for one, so two in a row give two dashes.
std::string
ChoiceFlagName(std::string_view choice)
{
    std::string name;
    for (char c : Trim(choice))
        name += (c == ' ' || c == '_') ? '-'
                                       : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}



// Looks up all five definitions before reading a value, so a missing control or a wrong kind
// throws before the model is begun. The ranges stored here have their minimum at or below their
// maximum; ParamValues passes them to std::clamp without testing that again.
ParamModel
ParamModel::FromDefinitions(const std::vector<refhost::ParamDefinition>& definitions)
{
    const auto& point  = Find(definitions, tp::ParamSamplePoint, KindPoint);
    const auto& radius = Find(definitions, tp::ParamSampleRadius, KindFixedSlider);
    const auto& mode   = Find(definitions, tp::ParamAverageMode, KindPopup);
    const auto& alpha  = Find(definitions, tp::ParamMaintainAlpha, KindCheckbox);
    const auto& blend  = Find(definitions, tp::ParamBlend, KindFixedSlider);

    ParamModel m;

    const refhost::SliderDefinition& r = *radius.slider();
    // The negated form makes a NaN limit throw too. The maximum must be positive because radii are
    // kept as fractions of it, so it is a divisor. A negative minimum is accepted and raised to 0
    // below: -5 to 200 becomes 0 to 200.
    if (!(r.allowedMaximum > 0 && r.allowedMinimum <= r.allowedMaximum))
        throw ModelError("the module's radius control allows " + Number(r.allowedMinimum)
                         + " to " + Number(r.allowedMaximum)
                         + ", which no 0 to 1 value can map to");
    m.radiusMinimum = std::max(0.0, r.allowedMinimum);
    m.radiusMaximum = r.allowedMaximum;
    m.radiusDefault = std::clamp(r.defaultValue, m.radiusMinimum, m.radiusMaximum);

    const refhost::PopupDefinition& p = *mode.popup();
    if (p.choices.empty())
        throw ModelError("the module's averaging control offers no choices");
    m.modeChoices = p.choices;
    // A default of 0 becomes 1, and a default of 9 among four choices becomes 4. The empty list
    // was refused above, so the upper limit is at least 1.
    m.modeDefault = std::clamp<int32_t>(p.defaultChoice, 1, int32_t(p.choices.size()));

    m.maintainAlphaDefault = alpha.checkbox()->defaultValue;

    // The frei0r range is 0 to 1, and so is the blend ratio's full range;
    // the control may allow less.
    const refhost::SliderDefinition& b = *blend.slider();
    m.blendMinimum = std::clamp(b.allowedMinimum, 0.0, 1.0);
    // The lower limit is the minimum just found, so the range cannot turn round: limits of 0.4 and
    // 0.2 give 0.4 to 0.4.
    m.blendMaximum = std::clamp(b.allowedMaximum, m.blendMinimum, 1.0);
    m.blendDefault = std::clamp(b.defaultValue, m.blendMinimum, m.blendMaximum);

    // The point's one name, with the axis after it.
    std::string pointName = Trim(point.name).empty() ? std::string("Sample Point")
                                                     : std::string(Trim(point.name));
    m.names[ParamPointX]        = pointName + " X";
    m.explanations[ParamPointX] = "0 to 1 across the frame's width, left at 0 (pixels: x * "
                                  "width); default 0.5, the centre";
    m.names[ParamPointY]        = pointName + " Y";
    m.explanations[ParamPointY] = "0 to 1 down the frame's height, top at 0 (pixels: y * "
                                  "height); default 0.5, the centre";

    m.names[ParamRadius] = NameOf(radius, kParams[ParamRadius].name);
    m.explanations[ParamRadius]
        = "the radius in pixels divided by " + Number(m.radiusMaximum) + ", held to "
          + Number(m.radiusMinimum) + " to " + Number(m.radiusMaximum) + " pixels; default "
          + Number(m.radiusDefault / m.radiusMaximum) + " (" + Number(m.radiusDefault)
          + " pixels)";

    m.names[ParamMode] = NameOf(mode, kParams[ParamMode].name);
    m.explanations[ParamMode] = "one of " + m.modeNames() + " (the texts";
    for (const std::string& c : m.modeChoices)
        m.explanations[ParamMode] += (&c == &m.modeChoices.front() ? " \"" : ", \"") + c + "\"";
    m.explanations[ParamMode] += " in any case also do); default " + m.modeName(m.modeDefault);

    // The checkbox's name is a blank; its label says what it does.
    m.names[ParamMaintainAlpha] = NameOf(alpha, Trim(alpha.checkbox()->label).empty()
                                                    ? std::string_view(kParams[ParamMaintainAlpha].name)
                                                    : Trim(alpha.checkbox()->label));
    m.explanations[ParamMaintainAlpha] = std::string("keep each source pixel's alpha; default ")
                                         + (m.maintainAlphaDefault ? "on" : "off");

    m.names[ParamBlend] = NameOf(blend, kParams[ParamBlend].name);
    m.explanations[ParamBlend] = Number(m.blendMinimum) + " to " + Number(m.blendMaximum)
                                 + ", the input's share of the result; default "
                                 + Number(m.blendDefault);
    return m;
}



// Tries both spellings of each choice, so "All Premultiplied" and "all-premultiplied" find the
// same one. The first match wins. Blank text returns 0 before the loop, so it cannot match a blank
// choice.
int32_t
ParamModel::findMode(std::string_view text) const
{
    std::string wanted = Lower(Trim(text));
    if (wanted.empty())
        return 0;
    for (size_t i = 0; i < modeChoices.size(); ++i)
        if (wanted == ChoiceFlagName(modeChoices[i]) || wanted == Lower(Trim(modeChoices[i])))
            return int32_t(i + 1);
    return 0;
}



std::string
ParamModel::modeName(int32_t choice) const
{
    if (choice < 1 || size_t(choice) > modeChoices.size())
        return {};
    return ChoiceFlagName(modeChoices[size_t(choice) - 1]);
}



std::string
ParamModel::modeNames() const
{
    std::string names;
    // Gives "a", "a or b" or "a, b or c"; the test for i == 0 comes first, so a single choice gets
    // no " or ".
    for (size_t i = 0; i < modeChoices.size(); ++i)
        names += (i == 0 ? "" : i + 1 == modeChoices.size() ? " or " : ", ")
                 + ChoiceFlagName(modeChoices[i]);
    return names;
}



// Keeps a reference to the model, which must outlive this object. The default radius is stored as
// a fraction of the maximum: 50 pixels of 200 is 0.25.
ParamValues::ParamValues(const ParamModel& model, int32_t width, int32_t height)
    : m_model(model),
      m_width(width),
      m_height(height),
      m_x(kDefaultPoint),
      m_y(kDefaultPoint),
      m_radius(model.radiusDefault / model.radiusMaximum),
      m_mode(model.modeDefault),
      m_modeName(model.modeName(model.modeDefault)),
      m_maintainAlpha(model.maintainAlphaDefault),
      m_blend(model.blendDefault)
{
}



void
ParamValues::setPointX(double x)
{
    m_x = Clamp(x, 0, 1, kDefaultPoint);
}



void
ParamValues::setPointY(double y)
{
    m_y = Clamp(y, 0, 1, kDefaultPoint);
}



void
ParamValues::setRadius(double value)
{
    // The allowed minimum as a fraction: 2 pixels of 200 is 0.01, so a value of 0 gives 0.01 and
    // the radius never falls below 2 pixels.
    double lowest = m_model.radiusMinimum / m_model.radiusMaximum;
    m_radius      = Clamp(value, lowest, 1, m_model.radiusDefault / m_model.radiusMaximum);
}



bool
ParamValues::setMode(std::string_view text)
{
    int32_t choice = m_model.findMode(text);
    if (choice == 0)
        return false;
    m_mode     = choice;
    m_modeName = m_model.modeName(choice);
    return true;
}



void
ParamValues::setMaintainAlpha(double value)
{
    // A NaN compares false with 0.5 and would read as off, so it is sent to the model's default
    // first.
    m_maintainAlpha = std::isnan(value) ? m_model.maintainAlphaDefault : value >= 0.5;
}



void
ParamValues::setBlend(double value)
{
    m_blend = Clamp(value, m_model.blendMinimum, m_model.blendMaximum, m_model.blendDefault);
}



refhost::ControlValues
ParamValues::controls() const
{
    refhost::ControlValues values;
    // On a 1920 x 1080 frame the point 0.5, 0.5 becomes 960, 540, and a radius of 0.25 with a
    // maximum of 200 becomes 50 pixels. The mode is already counted from 1.
    values.set(tp::ParamSamplePoint, refhost::PointControl {m_x * m_width, m_y * m_height})
        .set(tp::ParamSampleRadius, m_radius * m_model.radiusMaximum)
        .set(tp::ParamAverageMode, m_mode)
        .set(tp::ParamMaintainAlpha, m_maintainAlpha)
        .set(tp::ParamBlend, m_blend);
    return values;
}

}  // namespace tintpick::frei0r
