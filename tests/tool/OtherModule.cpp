// A module with controls of its own, not Tintpick's, so that the tool's
// --set can be shown to drive any module: a popup first, then a slider, a
// checkbox and a point. Its render writes the values it received into
// every pixel, so a test reads back exactly what reached the module:
//   red    round(Gain * 50)              Gain: 0 to 4, default 1
//   green  Channel * 10 + Invert         Channel: Red | Green | Blue, default 2
//   blue   the point's x, whole pixels   Centre: default (4, 3)
//   alpha  the point's y, whole pixels

#include "HostInterface.h"

#include <cstring>

namespace {

ErrorCode
Define(HostInput* in, HostOutput* out)
{
    ParamRecord d;
    auto add = [&](int32_t id, int32_t kind, const char* name) {
        std::memset(&d, 0, sizeof d);
        d.id   = id;
        d.kind = kind;
        std::strcpy(d.name, name);
    };

    add(10, KindPopup, "Channel");
    d.u.popup.value = d.u.popup.defaultChoice = 2;
    d.u.popup.choiceCount = 3;
    d.u.popup.choices     = "Red|Green|Blue";
    ErrorCode code = in->addParam(in->effectRef, -1, &d);

    add(11, KindFixedSlider, "Gain");
    d.u.slider.allowedMaximum = d.u.slider.sliderMaximum = 4 << 16;
    d.u.slider.value = d.u.slider.defaultValue = 1 << 16;
    d.u.slider.precision = 2;
    code = code ? code : in->addParam(in->effectRef, -1, &d);

    add(12, KindCheckbox, "Invert");
    d.u.checkbox.label = "Invert the result";
    code = code ? code : in->addParam(in->effectRef, -1, &d);

    add(13, KindPoint, "Centre");
    d.u.point.x = d.u.point.defaultX = 4 << 16;
    d.u.point.y = d.u.point.defaultY = 3 << 16;
    code = code ? code : in->addParam(in->effectRef, -1, &d);

    out->paramCount = 5;
    return code;
}

ErrorCode
Render(ParamRecord** params, ImageBuffer* output)
{
    const int32_t gain = params[2]->u.slider.value;
    const uint8_t pixel[4] = {
        static_cast<uint8_t>((params[4]->u.point.y >> 16) & 0xFF),
        static_cast<uint8_t>((gain * 50 + 0x8000) >> 16),
        static_cast<uint8_t>(params[1]->u.popup.value * 10 + (params[3]->u.checkbox.value != 0)),
        static_cast<uint8_t>((params[4]->u.point.x >> 16) & 0xFF),
    };
    for (int32_t y = 0; y < output->height; ++y)
        for (int32_t x = 0; x < output->width; ++x)
            std::memcpy(output->data + y * output->rowBytes + 4 * x, pixel, 4);
    return ErrNone;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ErrorCode
FilterMain(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord** params,
           ImageBuffer* output)
{
    switch (command) {
    case CmdDefineParams: return Define(in, out);
    case CmdRender: return Render(params, output);
    default: return ErrNone;
    }
}

extern "C" __attribute__((visibility("default"))) int32_t
PluginDataEntryFunction(void* hostRef, RegisterCallback callback)
{
    return callback(hostRef, "$$$/Other/Name=Other", "TEST Other", "$$$/Other/Category=Test",
                    "FilterMain", RegCodeEffectKind, RegCodeFirst, RegCodeSecond, 0);
}
