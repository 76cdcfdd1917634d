// Params.cpp: the parameter definitions.
//
// One record is cleared once and reused for all five definitions. Each
// definition writes only its own fields, so bytes outside them keep what the
// earlier definitions left; the host takes what it needs during addParam.

#include "Params.h"

#include "Texts.h"

namespace {

constexpr Fixed16 kFixedOne = 0x10000;

// The sample point starts at (50, 50) pixels.
constexpr Fixed16 kPointDefault = 50 * kFixedOne;

// The radius, in pixels at full resolution.
constexpr Fixed16 kRadiusDefault    = 10 * kFixedOne;
constexpr Fixed16 kRadiusAllowedMin = kFixedOne / 2;
constexpr Fixed16 kRadiusAllowedMax = 200 * kFixedOne;
constexpr Fixed16 kRadiusSliderMin  = kFixedOne / 2;
constexpr Fixed16 kRadiusSliderMax  = 50 * kFixedOne;

constexpr int16_t kModeChoiceCount = 4;



// Copies a name into the definition's 32-byte name field with copyText,
// which takes no length. A localized name longer than 31 characters is first
// cut, on a UTF-8 character boundary, into a bounded copy on the stack, so
// the host's copy cannot run past the field. The name is read no further
// than the field is long.
void
CopyName(HostInput* in, ParamRecord* definition, const char* name)
{
    int length = 0;
    while (length < ParamNameCapacity && name[length] != '\0')
        ++length;
    if (length < ParamNameCapacity) {
        in->utilities->copyText(definition->name, name);
        return;
    }
    char bounded[ParamNameCapacity];
    int keep = ParamNameCapacity - 1;
    // Do not leave half a multi-byte character: back off over continuation
    // bytes (10xxxxxx) and the lead byte they belong to.
    if ((static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep;
    }
    for (int i = 0; i < keep; ++i)
        bounded[i] = name[i];
    bounded[keep] = '\0';
    in->utilities->copyText(definition->name, bounded);
}



void
BeginDefinition(HostInput* in, ParamRecord* definition, int32_t id,
                int32_t kind, int32_t nameText)
{
    definition->id   = id;
    definition->kind = kind;
    CopyName(in, definition, FetchText(in, nameText));
}



// The fields of a fixed-point slider: value and default alike, the allowed
// and slider ranges, one decimal place, empty value text and note.
void
SetSlider(ParamRecord* definition, Fixed16 allowedMin, Fixed16 allowedMax, Fixed16 sliderMin,
          Fixed16 sliderMax, Fixed16 defaultValue, int16_t displayFlags)
{
    FixedSliderValue& s = definition->u.slider;
    s.valueText[0]      = '\0';
    s.valueNote[0]      = '\0';
    s.allowedMinimum    = allowedMin;
    s.allowedMaximum    = allowedMax;
    s.sliderMinimum     = sliderMin;
    s.sliderMaximum     = sliderMax;
    s.value             = defaultValue;
    s.defaultValue      = defaultValue;
    s.precision         = 1;
    s.displayFlags      = displayFlags;
}



ErrorCode
AddDefinition(HostInput* in, ParamRecord* definition)
{
    return in->addParam(in->effectRef, -1, definition);
}

}  // namespace



ErrorCode
HandleDefineParams(HostInput* in, HostOutput* out, ParamRecord** /*params*/,
                   ImageBuffer* /*output*/)
{
    ParamRecord definition = {};
    ErrorCode code;

    BeginDefinition(in, &definition, ParamSamplePoint, KindPoint,
                    TextSamplePoint);
    definition.u.point.x               = kPointDefault;
    definition.u.point.y               = kPointDefault;
    definition.u.point.defaultX        = kPointDefault;
    definition.u.point.defaultY        = kPointDefault;
    definition.u.point.restrictToLayer = 0;
    if ((code = AddDefinition(in, &definition)) != ErrNone)
        return code;

    BeginDefinition(in, &definition, ParamSampleRadius, KindFixedSlider,
                    TextSampleRadius);
    SetSlider(&definition, kRadiusAllowedMin, kRadiusAllowedMax, kRadiusSliderMin,
              kRadiusSliderMax, kRadiusDefault, 0);
    if ((code = AddDefinition(in, &definition)) != ErrNone)
        return code;

    BeginDefinition(in, &definition, ParamAverageMode, KindPopup,
                    TextAverageMode);
    definition.u.popup.value         = ModeSkipEmpty;
    definition.u.popup.choiceCount   = kModeChoiceCount;
    definition.u.popup.defaultChoice = ModeSkipEmpty;
    definition.u.popup.choices       = FetchText(in, TextAverageChoices);
    if ((code = AddDefinition(in, &definition)) != ErrNone)
        return code;

    BeginDefinition(in, &definition, ParamMaintainAlpha, KindCheckbox,
                    TextMaintainName);
    definition.u.checkbox.value        = 0;
    definition.u.checkbox.defaultValue = 0;
    definition.u.checkbox.label        = FetchText(in, TextMaintainLabel);
    if ((code = AddDefinition(in, &definition)) != ErrNone)
        return code;

    definition.flags = ParamFlagStartCollapsed;
    BeginDefinition(in, &definition, ParamBlend, KindFixedSlider, TextBlend);
    SetSlider(&definition, 0, kFixedOne, 0, kFixedOne, 0, 1);  // shown as a percentage
    if ((code = AddDefinition(in, &definition)) != ErrNone)
        return code;

    out->paramCount = ParamCount;
    return ErrNone;
}
