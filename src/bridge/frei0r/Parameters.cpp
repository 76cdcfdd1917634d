// Parameters.cpp: the module's definitions read into frei0r terms, and the
// clamped values of one instance.

#include "Parameters.h"

#include "controls/ControlNames.h"
#include "controls/TintpickControls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tintpick::frei0r {

namespace tp = refhost::tintpick;

namespace {

// A number as a message shows it: 0.05, 200, 12.5.
std::string
Number(double value)
{
    // %g gives at most six significant digits and an exponent, as in -1.23457e-308, so 32 bytes
    // always hold the text.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}



// NaN takes the fallback; everything else is held to lo..hi.
double
Clamp(double value, double lo, double hi, double fallback)
{
    // NaN compares false with both bounds, so std::clamp would hand it straight back; hence the
    // test first. Infinities need no such care and land on a bound. Callers must pass lo no
    // greater than hi.
    return std::isnan(value) ? fallback : std::clamp(value, lo, hi);
}



// The definition's name, or what stands for it when the name is blank.
std::string
NameOf(const refhost::ParamDefinition& d, const std::string& fallback)
{
    std::string name = TrimBlanks(d.name);
    return name.empty() ? fallback : name;
}

}  // namespace



// Checks the definitions, then takes ranges and defaults from them, and last composes the texts,
// which quote those numbers. Anything it cannot map ends in a ModelError, so a returned model has
// ordered ranges and at least one mode.
ParamModel
ParamModel::FromDefinitions(std::shared_ptr<const ModuleControls::Definitions> shared)
{
    const ModuleControls::Definitions& definitions = *shared;
    // This has to come first: the lines below index the definitions and dereference slider(),
    // popup() and checkbox() without checks of their own.
    if (std::string mismatch = TintpickMismatch(definitions); !mismatch.empty())
        throw ModelError(mismatch);
    // The control constants count from 1 and the vector from 0, hence the - 1.
    const auto& point  = definitions[tp::ParamSamplePoint - 1];
    const auto& radius = definitions[tp::ParamSampleRadius - 1];
    const auto& mode   = definitions[tp::ParamAverageMode - 1];
    const auto& alpha  = definitions[tp::ParamMaintainAlpha - 1];
    const auto& blend  = definitions[tp::ParamBlend - 1];

    ParamModel m;
    // The references taken above stay good, because the model now owns the same definitions that
    // `shared` did.
    m.definitions = std::move(shared);

    const refhost::SliderDefinition& r = *radius.slider();
    // Written as a negated condition so that a NaN bound is refused too. The maximum must be above
    // 0 because radii are divided by it.
    if (!(r.allowedMaximum > 0 && r.allowedMinimum <= r.allowedMaximum))
        throw ModelError("the module's radius control allows " + Number(r.allowedMinimum)
                         + " to " + Number(r.allowedMaximum)
                         + ", which no 0 to 1 value can map to");
    // A negative minimum is raised to 0: a control allowing -5 to 200 gives 0 to 200.
    m.radiusMinimum = std::max(0.0, r.allowedMinimum);
    m.radiusMaximum = r.allowedMaximum;
    m.radiusDefault = std::clamp(r.defaultValue, m.radiusMinimum, m.radiusMaximum);

    const refhost::PopupDefinition& p = *mode.popup();
    // With no choices the clamp below would get an upper bound of 0 under a lower bound of 1,
    // which std::clamp does not allow.
    if (p.choices.empty())
        throw ModelError("the module's averaging control offers no choices");
    m.modeChoices = p.choices;
    // With four choices, a default of 0 becomes 1 and a default of 7 becomes 4.
    m.modeDefault = std::clamp<int32_t>(p.defaultChoice, 1, int32_t(p.choices.size()));

    m.maintainAlphaDefault = alpha.checkbox()->defaultValue;

    // The frei0r range is 0 to 1, and so is the blend ratio's full range;
    // the control may allow less, but not nothing of it.
    const refhost::SliderDefinition& b = *blend.slider();
    // The allowed range must overlap 0 to 1: 0.2 to 3 passes and is cut to 0.2 to 1, while 2 to 3
    // is refused.
    if (!(b.allowedMinimum <= 1 && b.allowedMaximum >= 0 && b.allowedMinimum <= b.allowedMaximum))
        throw ModelError("the module's blend control allows " + Number(b.allowedMinimum) + " to "
                         + Number(b.allowedMaximum) + ", which no 0 to 1 value can map to");
    m.blendMinimum = std::clamp(b.allowedMinimum, 0.0, 1.0);
    m.blendMaximum = std::clamp(b.allowedMaximum, m.blendMinimum, 1.0);
    m.blendDefault = std::clamp(b.defaultValue, m.blendMinimum, m.blendMaximum);

    // The point's one name, with the axis after it.
    std::string pointName = NameOf(point, "Sample Point");
    m.names[ParamPointX]        = pointName + " X";
    m.explanations[ParamPointX] = "0 to 1 across the frame's width, left at 0 (pixels: x * "
                                  "width); default 0.5, the centre";
    m.names[ParamPointY]        = pointName + " Y";
    m.explanations[ParamPointY] = "0 to 1 down the frame's height, top at 0 (pixels: y * "
                                  "height); default 0.5, the centre";

    m.names[ParamRadius] = NameOf(radius, kParams[ParamRadius].name);
    // With a maximum of 200 and a default of 10 pixels, the text gives the default as "0.05 (10
    // pixels)".
    m.explanations[ParamRadius]
        = "the radius in pixels divided by " + Number(m.radiusMaximum) + ", held to "
          + Number(m.radiusMinimum) + " to " + Number(m.radiusMaximum) + " pixels; default "
          + Number(m.radiusDefault / m.radiusMaximum) + " (" + Number(m.radiusDefault)
          + " pixels)";

    m.names[ParamMode] = NameOf(mode, kParams[ParamMode].name);
    m.explanations[ParamMode] = "one of " + m.modeNames() + " (the texts";
    // The first choice is recognised by its address, not its text, so only that one goes without a
    // comma.
    for (const std::string& c : m.modeChoices)
        m.explanations[ParamMode] += (&c == &m.modeChoices.front() ? " \"" : ", \"") + c + "\"";
    // modeNames() and modeName() read modeChoices, so these texts can be built only after it is
    // filled.
    m.explanations[ParamMode] += " in any case also do); default " + m.modeName(m.modeDefault);

    // The checkbox's name is a blank; its label says what it does.
    m.names[ParamMaintainAlpha] = NameOf(alpha, TrimBlanks(alpha.checkbox()->label).empty()
                                                    ? std::string(kParams[ParamMaintainAlpha].name)
                                                    : TrimBlanks(alpha.checkbox()->label));
    m.explanations[ParamMaintainAlpha] = std::string("keep each source pixel's alpha; default ")
                                         + (m.maintainAlphaDefault ? "on" : "off");

    m.names[ParamBlend] = NameOf(blend, kParams[ParamBlend].name);
    m.explanations[ParamBlend] = Number(m.blendMinimum) + " to " + Number(m.blendMaximum)
                                 + ", the input's share of the result; default "
                                 + Number(m.blendDefault);
    return m;
}



int32_t
ParamModel::findMode(std::string_view text) const
{
    return FindChoice(*(*definitions)[tp::ParamAverageMode - 1].popup(), text);
}



// A choice outside 1 to the number of choices gives an empty string.
std::string
ParamModel::modeName(int32_t choice) const
{
    if (choice < 1 || size_t(choice) > modeChoices.size())
        return {};
    return ChoiceFlagName(modeChoices[size_t(choice) - 1]);
}



// Three choices read "a, b or c"; the test for the first comes before the one for the last, so a
// single choice gets no separator.
std::string
ParamModel::modeNames() const
{
    std::string names;
    for (size_t i = 0; i < modeChoices.size(); ++i)
        names += (i == 0 ? "" : i + 1 == modeChoices.size() ? " or " : ", ")
                 + ChoiceFlagName(modeChoices[i]);
    return names;
}



// Keeps a reference to the model, which must therefore outlive this object. All five controls are
// set here, so none is left at whatever the module's definitions give.
ParamValues::ParamValues(const ParamModel& model, int32_t width, int32_t height)
    : m_model(model),
      m_controls(model.definitions),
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
    setPoint();
    setRadiusPixels();
    m_controls.setChoice(tp::ParamAverageMode, (long long)m_mode);
    m_controls.setSwitch(tp::ParamMaintainAlpha, m_maintainAlpha);
    m_controls.setNumber(tp::ParamBlend, m_blend);
}



void
ParamValues::setPoint()
{
    // Both axes form one control, so a change to either sends the pair again. The centre of a 1920
    // by 1080 frame goes out as 960, 540.
    m_controls.setPoint(tp::ParamSamplePoint, m_x * m_width, m_y * m_height);
}



void
ParamValues::setRadiusPixels()
{
    // Held to the range in pixels, which a quotient and a product of
    // doubles may miss by a last digit.
    m_controls.setNumber(tp::ParamSampleRadius,
                         std::clamp(m_radius * m_model.radiusMaximum, m_model.radiusMinimum,
                                    m_model.radiusMaximum));
}



void
ParamValues::setPointX(double x)
{
    m_x = Clamp(x, 0, 1, kDefaultPoint);
    setPoint();
}



void
ParamValues::setPointY(double y)
{
    m_y = Clamp(y, 0, 1, kDefaultPoint);
    setPoint();
}



void
ParamValues::setRadius(double value)
{
    // The smallest allowed radius as a fraction: 1 pixel of 200 is 0.005. Clamping to it makes
    // radius() report the value really used, not a smaller one that the pixel clamp would raise.
    double lowest = m_model.radiusMinimum / m_model.radiusMaximum;
    m_radius      = Clamp(value, lowest, 1, m_model.radiusDefault / m_model.radiusMaximum);
    setRadiusPixels();
}



bool
ParamValues::setMode(std::string_view text)
{
    int32_t choice = m_model.findMode(text);
    if (choice == 0)
        return false;
    // Number, name and control change together, and only once the text is known to name a choice.
    m_mode     = choice;
    m_modeName = m_model.modeName(choice);
    m_controls.setChoice(tp::ParamAverageMode, (long long)m_mode);
    return true;
}



void
ParamValues::setMaintainAlpha(double value)
{
    // NaN >= 0.5 is false, so without the test a NaN would switch the control off instead of
    // restoring the default.
    m_maintainAlpha = std::isnan(value) ? m_model.maintainAlphaDefault : value >= 0.5;
    m_controls.setSwitch(tp::ParamMaintainAlpha, m_maintainAlpha);
}



void
ParamValues::setBlend(double value)
{
    m_blend = Clamp(value, m_model.blendMinimum, m_model.blendMaximum, m_model.blendDefault);
    m_controls.setNumber(tp::ParamBlend, m_blend);
}



// Resolves the controls as the setters last left them, for the frame size given at construction.
// Nothing is cached here, so a later change shows only in a new call.
refhost::ControlValues
ParamValues::controls() const
{
    return m_controls.resolve(std::nullopt, m_width, m_height).values;
}

}  // namespace tintpick::frei0r
