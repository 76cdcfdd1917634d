// A module that crashes in every render (a write through a null pointer),
// or, built with HANG_IN_RENDER (hanging_module.so), never returns from one,
// to show that each application reports a crashing module its own way and
// never shows the picture unchanged as if it had been rendered. One
// slider, "Strength", so that applications offer it as a filter.

#include "HostInterface.h"

#include <csignal>
#include <unistd.h>
#include <cstring>

namespace {

ErrorCode
Define(HostInput* in, HostOutput* out)
{
    ParamRecord d;
    std::memset(&d, 0, sizeof d);
    d.id   = 1;
    d.kind = KindFixedSlider;
    std::strcpy(d.name, "Strength");
    d.u.slider.allowedMaximum = d.u.slider.sliderMaximum = 1 << 16;
    d.u.slider.value = d.u.slider.defaultValue = 1 << 16;
    d.u.slider.precision = 1;
    out->paramCount      = 2;
    return in->addParam(in->effectRef, -1, &d);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ErrorCode
FilterMain(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord**, ImageBuffer*)
{
    switch (command) {
    case CmdDefineParams: return Define(in, out);
    case CmdRender: {
#ifdef HANG_IN_RENDER
        // Never returns: the hanging module built from this file.
        for (volatile bool forever = true; forever;)
            usleep(1000);
#endif
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        std::raise(SIGSEGV);  // should the write above be taken away
        return ErrNone;
    }
    default: return ErrNone;
    }
}

extern "C" __attribute__((visibility("default"))) int32_t
PluginDataEntryFunction(void* hostRef, RegisterCallback callback)
{
    return callback(hostRef, "$$$/Crashing/Name=Crashing", "TEST Crashing",
                    "$$$/Crashing/Category=Test", "FilterMain", RegCodeEffectKind, RegCodeFirst,
                    RegCodeSecond, 0);
}
