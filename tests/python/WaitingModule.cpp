// A module whose render waits for a file to appear, for the tests that show
// that a render lets other Python threads run meanwhile and that a render
// of a sequence can be stopped between frames. Its one control has a name
// that is not a Python identifier.
//
// Each render adds a line to the file $TINTPICK_TEST_GATE.waiting, then waits
// until $TINTPICK_TEST_GATE exists, at most "Wait (seconds)" seconds
// (default 10), and copies its input to its output. When the time runs out
// it fails with code 7, so a test that never opens the gate fails rather
// than hangs.

#include "HostInterface.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

constexpr ErrorCode kTimedOut = 7;

ErrorCode
Define(HostInput* in, HostOutput* out)
{
    ParamRecord d;
    std::memset(&d, 0, sizeof d);
    d.id   = 1;
    d.kind = KindFixedSlider;
    std::strcpy(d.name, "Wait (seconds)");
    d.u.slider.allowedMaximum = d.u.slider.sliderMaximum = 60 << 16;
    d.u.slider.value = d.u.slider.defaultValue = 10 << 16;
    d.u.slider.precision = 1;
    out->paramCount = 2;
    return in->addParam(in->effectRef, -1, &d);
}

ErrorCode
Render(ParamRecord** params, ImageBuffer* output)
{
    const char* gate = std::getenv("TINTPICK_TEST_GATE");
    if (gate == nullptr)
        return kTimedOut;
    std::string waiting = std::string(gate) + ".waiting";
    if (std::FILE* f = std::fopen(waiting.c_str(), "a")) {
        std::fputs("render\n", f);
        std::fclose(f);
    }
    auto limit = std::chrono::steady_clock::now()
                 + std::chrono::milliseconds(int64_t(params[1]->u.slider.value) * 1000 / 65536);
    while (::access(gate, F_OK) != 0) {
        if (std::chrono::steady_clock::now() > limit)
            return kTimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const ImageBuffer& input = params[0]->u.layer;
    for (int32_t y = 0; y < output->height; ++y)
        std::memcpy(output->data + y * output->rowBytes, input.data + y * input.rowBytes,
                    4 * size_t(output->width));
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
    return callback(hostRef, "$$$/Waiting/Name=Waiting", "TEST Waiting",
                    "$$$/Waiting/Category=Test", "FilterMain", RegCodeEffectKind, RegCodeFirst,
                    RegCodeSecond, 0);
}
