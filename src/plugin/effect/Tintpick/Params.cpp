// Params.cpp: the parameter definitions.
//
// One record is cleared once and reused for all five definitions. Each
// definition writes only its own fields, so bytes outside them keep what the
// earlier definitions left; the host takes what it needs during addParam.

#include "Params.h"

#include "EntryPoint.h"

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
    definition.u.slider.valueText[0]   = '\0';
    definition.u.slider.valueNote[0]   = '\0';
    definition.u.slider.allowedMinimum = kRadiusAllowedMin;
    definition.u.slider.allowedMaximum = kRadiusAllowedMax;
    definition.u.slider.sliderMinimum  = kRadiusSliderMin;
    definition.u.slider.sliderMaximum  = kRadiusSliderMax;
    definition.u.slider.value          = kRadiusDefault;
    definition.u.slider.defaultValue   = kRadiusDefault;
    definition.u.slider.precision      = 1;
    definition.u.slider.displayFlags   = 0;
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
    definition.u.slider.valueText[0]   = '\0';
    definition.u.slider.valueNote[0]   = '\0';
    definition.u.slider.allowedMinimum = 0;
    definition.u.slider.allowedMaximum = kFixedOne;
    definition.u.slider.sliderMinimum  = 0;
    definition.u.slider.sliderMaximum  = kFixedOne;
    definition.u.slider.value          = 0;
    definition.u.slider.defaultValue   = 0;
    definition.u.slider.precision      = 1;
    definition.u.slider.displayFlags   = 1;
    if ((code = AddDefinition(in, &definition)) != ErrNone)
        return code;

    out->paramCount = ParamCount;
    return ErrNone;
}
