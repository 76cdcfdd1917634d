// Controls.cpp

#include "refhost/Controls.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace refhost {

namespace {

// Turns control values in user units into the fixed-point records a render hands to the module.
// BuildParamRecords walks the definitions, takes each value from ControlValues or else from
// DefaultValue, checks its type with Suits, then fills the union member that matches the kind.
// Parameter indices count from 1, because record 0 is the input layer: the definition at position
// i has index i + 1. RangeProblems reads the same definitions and values but only reports, so a
// value out of its range still reaches the records.
const char*
ValueTypeName(const ControlValue& value)
{
    // The case numbers follow the order of the alternatives in ControlValue, so a change to that
    // order must be repeated here.
    switch (value.index()) {
    case 0: return "a point";
    case 1: return "a slider value";
    case 2: return "a popup choice";
    default: return "a checkbox value";
    }
}



bool
Suits(int32_t kind, const ControlValue& value)
{
    // The match is exact, with no conversion: an int32_t given for a slider is refused.
    // BuildParamRecords relies on this, as its std::get calls would throw on any other
    // alternative.
    switch (kind) {
    case KindPoint: return std::holds_alternative<PointControl>(value);
    case KindFixedSlider: return std::holds_alternative<double>(value);
    case KindPopup: return std::holds_alternative<int32_t>(value);
    case KindCheckbox: return std::holds_alternative<bool>(value);
    default: return false;
    }
}

}  // namespace



ControlValues&
ControlValues::set(int32_t index, ControlValue value)
{
    // Setting an index again replaces its value. The index itself is not checked here, since the
    // definitions are known only to BuildParamRecords.
    m_values.insert_or_assign(index, std::move(value));
    return *this;
}



const ControlValue*
ControlValues::find(int32_t index) const
{
    auto it = m_values.find(index);
    // The pointer leads into the map's own entry, so a later set() of the same index changes what
    // it shows.
    return it == m_values.end() ? nullptr : &it->second;
}



Fixed16
ToFixed16(double value)
{
    double raw = std::round(value * 65536.0);
    // Written as a negation so that NaN, which fails both comparisons, throws too. The test must
    // come before the cast, which is undefined for a double out of range. For example, 0.5 gives
    // 32768, and -32768 just fits, but 32768 gives 2147483648, one too many.
    if (!(raw >= -2147483648.0 && raw <= 2147483647.0))
        throw std::out_of_range("value " + std::to_string(value)
                                + " does not fit a 16.16 fixed-point number");
    return static_cast<Fixed16>(raw);
}



ControlValue
DefaultValue(const ParamDefinition& d)
{
    if (const PointDefinition* p = d.point())
        return PointControl{p->defaultX, p->defaultY};
    if (const SliderDefinition* s = d.slider())
        return s->defaultValue;
    if (const PopupDefinition* p = d.popup())
        return int32_t{p->defaultChoice};
    return d.checkbox()->defaultValue;
}



std::vector<ParamRecord>
BuildParamRecords(std::span<const ParamDefinition> definitions, const ControlValues& values)
{
    // The loop below looks up only indices that have a definition, so without this check a value
    // set for any other index would be silently ignored.
    for (const auto& [index, value] : values.all())
        if (index < 1 || static_cast<std::size_t>(index) > definitions.size())
            throw std::invalid_argument("no parameter " + std::to_string(index)
                                        + " among the module's "
                                        + std::to_string(definitions.size()));

    std::vector<ParamRecord> records(definitions.size() + 1);
    records[0].kind = KindLayer;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        const ParamDefinition& d = definitions[i];
        const int32_t index      = static_cast<int32_t>(i + 1);
        const ControlValue* given = values.find(index);
        ControlValue value        = given != nullptr ? *given : DefaultValue(d);
        if (!Suits(d.kind, value))
            throw std::invalid_argument("parameter " + std::to_string(index) + " (\""
                                        + d.name + "\") is a " + KindName(d.kind)
                                        + ", not " + ValueTypeName(value));
        ParamRecord& r = records[i + 1];
        r.id           = d.id;
        r.kind         = d.kind;
        r.flags        = d.flags;
        // A longer name is cut to ParamNameCapacity - 1 bytes, and strncpy then writes no
        // terminator; the ending zero has to be there already from the record's initialisation.
        std::strncpy(r.name, d.name.c_str(), ParamNameCapacity - 1);
        // Suits has already thrown for any kind not listed here, so no default case is needed.
        switch (d.kind) {
        case KindPoint: {
            const auto& p = std::get<PointControl>(value);
            r.u.point.x        = ToFixed16(p.x);
            r.u.point.y        = ToFixed16(p.y);
            r.u.point.defaultX = ToFixed16(d.point()->defaultX);
            r.u.point.defaultY = ToFixed16(d.point()->defaultY);
            r.u.point.restrictToLayer = d.point()->restrictToLayer ? 1 : 0;
            break;
        }
        case KindFixedSlider: {
            const SliderDefinition& s = *d.slider();
            r.u.slider.value          = ToFixed16(std::get<double>(value));
            r.u.slider.allowedMinimum = ToFixed16(s.allowedMinimum);
            r.u.slider.allowedMaximum = ToFixed16(s.allowedMaximum);
            r.u.slider.sliderMinimum  = ToFixed16(s.sliderMinimum);
            r.u.slider.sliderMaximum  = ToFixed16(s.sliderMaximum);
            r.u.slider.defaultValue   = ToFixed16(s.defaultValue);
            r.u.slider.precision      = s.precision;
            r.u.slider.displayFlags   = s.displayFlags;
            break;
        }
        case KindPopup:
            r.u.popup.value         = std::get<int32_t>(value);
            r.u.popup.choiceCount   = d.popup()->choiceCount;
            r.u.popup.defaultChoice = d.popup()->defaultChoice;
            break;
        case KindCheckbox:
            r.u.checkbox.value        = std::get<bool>(value) ? 1 : 0;
            r.u.checkbox.defaultValue = d.checkbox()->defaultValue ? 1 : 0;
            break;
        }
    }
    return records;
}



std::vector<std::string>
RangeProblems(std::span<const ParamDefinition> definitions, const ControlValues& values)
{
    std::vector<std::string> problems;
    for (const auto& [index, value] : values.all()) {
        // Indices without a definition give no message here; BuildParamRecords throws for them.
        if (index < 1 || static_cast<std::size_t>(index) > definitions.size())
            continue;
        const ParamDefinition& d = definitions[static_cast<std::size_t>(index - 1)];
        const std::string what   = "parameter " + std::to_string(index) + " (\"" + d.name + "\")";
        if (const SliderDefinition* s = d.slider(); s && std::holds_alternative<double>(value)) {
            double v = std::get<double>(value);
            // The negated test also reports NaN. Both limits are themselves allowed.
            if (!(v >= s->allowedMinimum && v <= s->allowedMaximum))
                problems.push_back(what + ": " + std::to_string(v) + " is outside "
                                   + std::to_string(s->allowedMinimum) + " to "
                                   + std::to_string(s->allowedMaximum));
        }
        if (const PopupDefinition* p = d.popup(); p && std::holds_alternative<int32_t>(value)) {
            int32_t v = std::get<int32_t>(value);
            // With four choices, 1 and 4 pass, while 0 and 5 are reported.
            if (v < 1 || v > p->choiceCount)
                problems.push_back(what + ": choice " + std::to_string(v) + " is outside 1 to "
                                   + std::to_string(p->choiceCount));
        }
    }
    return problems;
}



namespace tintpick {

ControlValues
Controls::values() const
{
    ControlValues v;
    // Each field's type picks the variant alternative, so it must stay the one Suits expects for
    // that parameter's kind.
    v.set(ParamSamplePoint, PointControl{x, y})
        .set(ParamSampleRadius, radius)
        .set(ParamAverageMode, mode)
        .set(ParamMaintainAlpha, maintainAlpha)
        .set(ParamBlend, blend);
    return v;
}

}  // namespace tintpick

}  // namespace refhost
