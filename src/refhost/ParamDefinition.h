// ParamDefinition.h: a module's control definitions, as the host keeps them.
//
// At the parameter-definition command a module hands `addParam` one
// 176-byte ParamRecord at a time and reuses the record right after, so the
// host copies during the call what it needs: the header, the value area of
// the record's kind, and the texts behind the popup's choices pointer and
// the checkbox's label pointer (read with a bound). `ParamDefinition` is
// that copy, typed, with the raw record bytes kept beside it. Fixed16
// values are given as doubles, which hold every Fixed16 exactly.
//
// A definition becomes parameter `index` of `params` at render time, the
// input layer being index 0 and the first definition index 1.

#pragma once

#include "HostInterface.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace refhost {

class Diagnostics;

inline constexpr double
FixedToDouble(Fixed16 value)
{
    return static_cast<double>(value) / 65536.0;
}

struct PointDefinition {
    double x        = 0;  // pixels
    double y        = 0;
    double defaultX = 0;
    double defaultY = 0;
    bool restrictToLayer = false;
};

struct SliderDefinition {
    double value          = 0;
    double allowedMinimum = 0;
    double allowedMaximum = 0;
    double sliderMinimum  = 0;
    double sliderMaximum  = 0;
    double defaultValue   = 0;
    int16_t precision     = 0;
    int16_t displayFlags  = 0;  // 1: shown as a percentage of 1.0
};

struct PopupDefinition {
    int32_t value         = 0;  // counted from 1
    int16_t choiceCount   = 0;
    int16_t defaultChoice = 0;  // counted from 1
    std::vector<std::string> choices;  // the choices text split on '|'
};

struct CheckboxDefinition {
    bool value        = false;
    bool defaultValue = false;
    std::string label;
};

struct ParamDefinition {
    int32_t id   = 0;
    int32_t kind = 0;  // KindPoint, KindFixedSlider, KindPopup or KindCheckbox
    std::string name;
    uint32_t flags = 0;
    std::variant<PointDefinition, SliderDefinition, PopupDefinition, CheckboxDefinition>
        details;
    // The record exactly as the module handed it.
    std::array<std::byte, sizeof(ParamRecord)> raw{};

    const PointDefinition* point() const { return std::get_if<PointDefinition>(&details); }
    const SliderDefinition* slider() const { return std::get_if<SliderDefinition>(&details); }
    const PopupDefinition* popup() const { return std::get_if<PopupDefinition>(&details); }
    const CheckboxDefinition* checkbox() const
    {
        return std::get_if<CheckboxDefinition>(&details);
    }
};

// Copies a definition record as addParam receives it. Kinds other than
// point, fixed slider, popup and checkbox, and a popup without a choices
// text, give ErrHostBadParamDefinition; a null record ErrHostNullArgument.
// Oddities the host can live with (an unterminated name, a choice count
// that does not match the choices) are reported to `diagnostics`.
ErrorCode
ReadParamDefinition(const ParamRecord* record, Diagnostics& diagnostics,
                    ParamDefinition& definition);

// A kind's name for messages: "point", "slider", ...
const char*
KindName(int32_t kind);

}  // namespace refhost
