// A module that fails on purpose, to show how tintpick reports a module's
// failure: built three times, once failing global initialisation with a
// message, once failing every render with a code of its own, once running
// out of memory in every render.

#include "HostInterface.h"

#include <cstring>

namespace {

#if BAD_MODULE_FAILS_INIT
const char kMessage[] = "Bad module could not start.";

ErrorCode
Init(HostInput* in, HostOutput* out)
{
    out->flags |= OutFlagErrorMessage;
    in->utilities->copyText(out->message, kMessage);
    return 7;
}
#else
ErrorCode
Init(HostInput*, HostOutput* out)
{
    out->flags2 |= OutFlag2VisibleOverTransparent;
    return ErrNone;
}
#endif

// The same five controls as the real effect, so tools accept the module.
ErrorCode
Define(HostInput* in, HostOutput* out)
{
    ParamRecord d;
    std::memset(&d, 0, sizeof d);
    const int32_t kinds[] = {KindPoint, KindFixedSlider, KindPopup, KindCheckbox, KindFixedSlider};
    for (int32_t i = 0; i < 5; ++i) {
        d.id   = i + 1;
        d.kind = kinds[i];
        std::strcpy(d.name, "Control");
        if (kinds[i] == KindFixedSlider) {
            d.u.slider.allowedMaximum = d.u.slider.sliderMaximum = 200 << 16;
            d.u.slider.defaultValue = d.u.slider.value = i == 1 ? 10 << 16 : 0;
        } else if (kinds[i] == KindPopup) {
            d.u.popup.value = d.u.popup.defaultChoice = 1;
            d.u.popup.choiceCount = 4;
            d.u.popup.choices = "Skip Empty|All|All Premultiplied|Including Alpha";
        } else if (kinds[i] == KindCheckbox) {
            d.u.checkbox.label = "Maintain";
        }
        ErrorCode code = in->addParam(in->effectRef, -1, &d);
        if (code != ErrNone)
            return code;
    }
    out->paramCount = 6;
    return ErrNone;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ErrorCode
FilterMain(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord**, ImageBuffer*)
{
    switch (command) {
    case CmdGlobalInit: return Init(in, out);
    case CmdDefineParams: return Define(in, out);
    case CmdRender: return BAD_MODULE_RENDER_CODE;
    default: return ErrNone;
    }
}

extern "C" __attribute__((visibility("default"))) int32_t
PluginDataEntryFunction(void* hostRef, RegisterCallback callback)
{
    return callback(hostRef, "$$$/Bad/Name=Bad", "TEST Bad", "$$$/Bad/Category=Test",
                    "FilterMain", RegCodeEffectKind, RegCodeFirst, RegCodeSecond, 0);
}
