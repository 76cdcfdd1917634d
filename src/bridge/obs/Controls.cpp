// Controls.cpp: properties and settings from the module's definitions.

#include "Controls.h"

#include "bridge/common/SettingNames.h"
#include "bridge/common/HostedEffect.h"

#include "controls/ControlNames.h"
#include "controls/ModuleControls.h"

#include <algorithm>
#include <cmath>

namespace tintpick::obs {

namespace tb = tintpick::bridge;

namespace {

// The factor between a slider's value and its setting.
double
Shown(const refhost::SliderDefinition& s)
{
    // A slider whose lowest display flag is set counts as a percentage, so a setting of 0.25 is
    // shown as 25. Values going out to OBS are multiplied by this factor and values read back are
    // divided by it.
    return (s.displayFlags & 1) != 0 ? 100.0 : 1.0;
}

}  // namespace



// m_definitions refers into the vector that m_shared owns, so m_shared has to stay declared, and
// so initialised, before it. The pointer passed in must not be null.
ObsControls::ObsControls(std::shared_ptr<const std::vector<refhost::ParamDefinition>> definitions)
    : m_shared(std::move(definitions)), m_definitions(*m_shared)
{
    // Keys are found by the control's position, so m_keys has to stay in step with m_definitions,
    // one key to a definition in the same order.
    for (std::string id : tb::ControlIdentifiers(m_definitions)) {
        std::replace(id.begin(), id.end(), '-', '_');
        m_keys.push_back(id);
    }
}



std::string
ObsControls::key(size_t index, int axis) const
{
    // A negative axis gives the plain key, 0 the "_x" one and any other the "_y" one. The index is
    // not checked and must be below the number of keys.
    return axis < 0 ? m_keys[index] : m_keys[index] + (axis == 0 ? "_x" : "_y");
}



void
ObsControls::setDefaults(obs_data_t* settings) const
{
    // A definition of none of these four kinds gets no default here and no property in
    // addProperties.
    for (size_t i = 0; i < m_definitions.size(); ++i) {
        const refhost::ParamDefinition& d = m_definitions[i];
        if (const auto* p = d.point()) {
            obs_data_set_default_double(settings, key(i, 0).c_str(), p->defaultX);
            obs_data_set_default_double(settings, key(i, 1).c_str(), p->defaultY);
        } else if (const auto* s = d.slider()) {
            // The default goes in on the shown scale, as the property and read() expect: 0.5 on a
            // percentage slider is kept as 50.
            obs_data_set_default_double(settings, key(i).c_str(), s->defaultValue * Shown(*s));
        } else if (const auto* p = d.popup()) {
            obs_data_set_default_int(settings, key(i).c_str(), p->defaultChoice);
        } else if (const auto* c = d.checkbox()) {
            obs_data_set_default_bool(settings, key(i).c_str(), c->defaultValue);
        }
    }
}



void
ObsControls::addProperties(obs_properties_t* properties, uint32_t width, uint32_t height) const
{
    for (size_t i = 0; i < m_definitions.size(); ++i) {
        const refhost::ParamDefinition& d = m_definitions[i];
        const std::string label = ShownName(d);
        if (d.point() != nullptr) {
            // Before the first frame, a range that covers 4K.
            const double spans[2] = {width > 0 ? double(width) : 3840.0,
                                     height > 0 ? double(height) : 2160.0};
            for (int axis = 0; axis < 2; ++axis) {
                obs_property_t* p = obs_properties_add_float_slider(
                    properties, key(i, axis).c_str(), (label + (axis == 0 ? " X" : " Y")).c_str(),
                    0, spans[axis], 1.0);
                obs_property_float_set_suffix(p, " px");
                obs_property_set_long_description(
                    p, (label + ": pixels from the frame's " + (axis == 0 ? "left" : "top")).c_str());
            }
        } else if (const auto* s = d.slider()) {
            const double k    = Shown(*s);
            // The step is in shown units, so the factor is not applied to it: a precision of 2
            // gives 0.01, which on a percentage slider is a hundredth of a percent.
            const double step = s->precision > 0 ? std::pow(10.0, -s->precision) : 1.0;
            obs_property_t* p = obs_properties_add_float_slider(
                properties, key(i).c_str(), label.c_str(), s->allowedMinimum * k,
                s->allowedMaximum * k, step);
            if (k != 1.0)
                obs_property_float_set_suffix(p, " %");
        } else if (const auto* pp = d.popup()) {
            obs_property_t* p = obs_properties_add_list(properties, key(i).c_str(), label.c_str(),
                                                        OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
            for (size_t c = 0; c < pp->choices.size(); ++c)
                obs_property_list_add_int(p, pp->choices[c].c_str(), static_cast<long long>(c + 1));
        } else if (const auto* c = d.checkbox()) {
            // A check box whose own label is blank takes the control's shown name instead.
            const std::string text = TrimBlanks(c->label).empty() ? label : TrimBlanks(c->label);
            obs_properties_add_bool(properties, key(i).c_str(), text.c_str());
        }
    }
}



refhost::ControlValues
ObsControls::read(obs_data_t* settings, std::vector<std::string>& problems) const
{
    ModuleControls controls(m_shared);
    for (size_t i = 0; i < m_definitions.size(); ++i) {
        const refhost::ParamDefinition& d = m_definitions[i];
        // ModuleControls numbers the controls from 1, while the keys and definitions are counted
        // from 0.
        const auto index = int32_t(i + 1);
        refhost::ControlValue value;
        if (d.point() != nullptr) {
            value = refhost::PointControl {obs_data_get_double(settings, key(i, 0).c_str()),
                                           obs_data_get_double(settings, key(i, 1).c_str())};
        } else if (const auto* s = d.slider()) {
            // Back from the shown scale to the control's own, so that the range check and the
            // clamp below work in the units of allowedMinimum and allowedMaximum.
            value = obs_data_get_double(settings, key(i).c_str()) / Shown(*s);
        } else if (d.popup() != nullptr) {
            value = int32_t(obs_data_get_int(settings, key(i).c_str()));
        } else {
            value = obs_data_get_bool(settings, key(i).c_str());
        }
        try {
            controls.set(index, value);
        } catch (const UsageError& e) {
            // Held to the slider's range; a choice or point the control
            // cannot take keeps its default.
            problems.push_back(e.what());
            // With a range of 0 to 1 shown as a percentage, a setting of 150 arrives as 1.5 and is
            // set again as 1. std::clamp would hand a NaN back unchanged, so a NaN is not set
            // again.
            if (const auto* s = d.slider(); s != nullptr && !std::isnan(std::get<double>(value)))
                controls.setNumber(index, std::clamp(std::get<double>(value), s->allowedMinimum,
                                                     s->allowedMaximum));
        }
    }
    return controls.resolve(std::nullopt, 1, 1).values;
}

}  // namespace tintpick::obs
