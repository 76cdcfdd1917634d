// ParamDefinition.cpp

#include "refhost/ParamDefinition.h"

#include "refhost/BoundedText.h"
#include "refhost/Diagnostics.h"
#include "refhost/HostErrors.h"

#include <algorithm>
#include <cstring>

namespace refhost {

namespace {

// Turns the record a module passes to addParam into a ParamDefinition that owns its texts.
// ReadParamDefinition fills a local object, first the common header and name, then the one details
// alternative chosen by the record's kind, and assigns it to the caller's object as its last step.
// Texts are read up to a limit. Oddities go to the diagnostics and the definition is still
// accepted, while an error code means it was refused. SplitChoices keeps empty pieces, so "A||B"
// gives three choices and an empty text gives one empty choice.
std::vector<std::string>
SplitChoices(const std::string& text)
{
    std::vector<std::string> choices;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = text.find('|', start);
        // Without a further bar the length is npos - start, still far beyond the text, and substr
        // cuts it at the end. After a trailing bar start equals the text's size, which substr
        // accepts and answers with an empty string.
        choices.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos)
            return choices;
        start = bar + 1;
    }
}

}  // namespace



// Returns string literals, so the pointer stays valid and must not be freed.
const char*
KindName(int32_t kind)
{
    switch (kind) {
    case KindLayer: return "layer";
    case KindFixedSlider: return "slider";
    case KindCheckbox: return "checkbox";
    case KindPoint: return "point";
    case KindPopup: return "popup";
    default: return "unknown kind";
    }
}



ErrorCode
ReadParamDefinition(const ParamRecord* record, Diagnostics& diagnostics,
                    ParamDefinition& definition)
{
    if (record == nullptr) {
        diagnostics.report("addParam: null definition record");
        return ErrHostNullArgument;
    }
    ParamDefinition d;
    // This copies the pointers inside the record as plain values, not the texts behind them, so
    // those texts must come from the owned strings read below.
    std::memcpy(d.raw.data(), record, sizeof(ParamRecord));
    d.id    = record->id;
    d.kind  = record->kind;
    d.flags = record->flags;
    const std::string where = "addParam: definition " + std::to_string(d.id) + ": ";

    BoundedText name = ReadBoundedText(record->name, ParamNameCapacity);
    if (!name.terminated)
        diagnostics.report(where + "name has no terminating zero within its 32 bytes");
    d.name = std::move(name.text);

    switch (record->kind) {
    case KindPoint: {
        const PointValue& v = record->u.point;
        // Fixed16 has 16 fraction bits: a stored 98304 becomes 98304 / 65536 = 1.5.
        d.details = PointDefinition{FixedToDouble(v.x), FixedToDouble(v.y),
                                    FixedToDouble(v.defaultX), FixedToDouble(v.defaultY),
                                    v.restrictToLayer != 0};
        break;
    }
    case KindFixedSlider: {
        const FixedSliderValue& v = record->u.slider;
        d.details = SliderDefinition{FixedToDouble(v.value),
                                     FixedToDouble(v.allowedMinimum),
                                     FixedToDouble(v.allowedMaximum),
                                     FixedToDouble(v.sliderMinimum),
                                     FixedToDouble(v.sliderMaximum),
                                     FixedToDouble(v.defaultValue),
                                     v.precision,
                                     v.displayFlags};
        // The raw fixed-point values compare in the same order as their doubles. An inverted range
        // is reported but kept as given, so users of the definition can't rely on minimum <=
        // maximum.
        if (v.allowedMinimum > v.allowedMaximum || v.sliderMinimum > v.sliderMaximum)
            diagnostics.report(where + "slider range is inverted");
        break;
    }
    case KindPopup: {
        const PopupValue& v = record->u.popup;
        if (v.choices == nullptr) {
            diagnostics.report(where + "popup without a choices text");
            return ErrHostBadParamDefinition;
        }
        BoundedText text = ReadBoundedText(v.choices, MaxModuleText);
        if (!text.terminated)
            diagnostics.report(where + "choices text cut at "
                               + std::to_string(MaxModuleText) + " bytes");
        PopupDefinition popup{v.value, v.choiceCount, v.defaultChoice,
                              SplitChoices(text.text)};
        // A negative count is raised to 0 before the cast, which would otherwise turn -1 into a
        // huge size. As the split yields at least one choice, a count of 0 or less is reported
        // too; "Red|Green|Blue" matches only 3.
        if (static_cast<std::size_t>(std::max<int16_t>(popup.choiceCount, 0))
            != popup.choices.size())
            diagnostics.report(where + "choice count " + std::to_string(popup.choiceCount)
                               + " but " + std::to_string(popup.choices.size())
                               + " choices in the text");
        // The bound is the declared count, not the number of choices found. With a count of 3,
        // defaults 1 to 3 pass, while 0 and 4 are reported.
        if (popup.defaultChoice < 1 || popup.defaultChoice > popup.choiceCount)
            diagnostics.report(where + "default choice "
                               + std::to_string(popup.defaultChoice) + " out of range");
        d.details = std::move(popup);
        break;
    }
    case KindCheckbox: {
        const CheckboxValue& v = record->u.checkbox;
        BoundedText label      = ReadBoundedText(v.label, MaxModuleText);
        // A null label is accepted without a report; only a label that is present and too long
        // counts as cut.
        if (v.label != nullptr && !label.terminated)
            diagnostics.report(where + "label cut at " + std::to_string(MaxModuleText)
                               + " bytes");
        d.details = CheckboxDefinition{v.value != 0, v.defaultValue != 0,
                                       std::move(label.text)};
        break;
    }
    default:
        // KindLayer ends here as well, although KindName knows it: the input layer is not
        // something a module defines.
        diagnostics.report(where + "kind " + std::to_string(record->kind)
                           + " cannot be defined by a module");
        return ErrHostBadParamDefinition;
    }
    // Assigned only after every check has passed, so a refused record leaves the caller's object
    // unchanged.
    definition = std::move(d);
    return ErrNone;
}

}  // namespace refhost
