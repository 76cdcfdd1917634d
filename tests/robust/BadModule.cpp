// BadModule.cpp: a deliberately faulty effect module (see BadModuleFault.h).

#include "BadModuleFault.h"
#include "HostInterface.h"

#include <cstring>

// A tiny effect that commits one chosen fault, picked by the exported word BadModuleFault, and
// otherwise behaves normally. FilterMain hands the commands to the functions in the unnamed
// namespace. Init opens the string table and keeps its reference in a new handle, which
// DefineParams reads for the slider's name and Release gives back, so both need a successful Init
// first. Render fills with a fixed opaque colour and reads no global data.
#define BAD_EXPORT extern "C" __attribute__((visibility("default")))

// Without braces, `extern "C"` makes this line a declaration; the next line is the definition and
// inherits the C linkage that lets a lookup by plain name succeed.
BAD_EXPORT int32_t BadModuleFault;
int32_t BadModuleFault = BadNone;

#ifndef BAD_MODULE_WITHOUT_COMMAND_ENTRY
namespace {

const char kAboutText[] = "bad/0=Bad v%ld.%ld";
const char kNameText[]  = "bad/1=Amount";
// The last record has no text and all-ones markers. It ends the table and is counted in the 3 of
// kTable.
const StringRecord kRecords[] = {
    {kAboutText, 0, 0, 0},
    {kNameText, 0, 0, 0},
    {nullptr, ~uint64_t{0}, ~uint64_t{0}, 0},
};
const StringTableDescriptor kTable = {"BAD", 3, 0, kRecords, 0};

void*&
TableRef(HostInput* in)
{
    return *static_cast<void**>(*in->globalData);
}



ErrorCode
Init(HostInput* in, HostOutput* out)
{
    if (BadModuleFault == BadStartUp)
        return 5;
    void* ref      = const_cast<StringTableDescriptor*>(&kTable);
    ErrorCode code = in->stringOpen(&ref, StringTableOpenCode);
    if (code != ErrNone)
        return code;
    Handle handle = in->utilities->newHandle(sizeof(void*));
    if (handle == nullptr) {
        // Without global data no later Release could reach the table, so it is closed here.
        in->stringClose(&ref);
        return ErrOutOfMemory;
    }
    *static_cast<void**>(*handle) = ref;
    in->globalData = out->globalData = handle;
    return ErrNone;
}



ErrorCode
Release(HostInput* in, HostOutput* out)
{
    // The reference is read out before the handle that holds it is disposed of.
    void* ref = TableRef(in);
    in->stringClose(&ref);
    in->utilities->disposeHandle(in->globalData);
    in->globalData = out->globalData = nullptr;
    return ErrNone;
}



ErrorCode
DefineParams(HostInput* in, HostOutput* out)
{
    ParamRecord record = {};
    record.id          = 1;
    record.kind        = KindFixedSlider;
    const char* name   = in->stringGet(TableRef(in), 1, 0, 0);
    int32_t index      = -1;
    switch (BadModuleFault) {
    case BadUnknownKind: record.kind = 99; break;
    case BadParamIndex: index = 7; break;
    case BadStringIndex:
        name = in->stringGet(TableRef(in), 42, 0, 0);
        // Replaces the answer for 42, so both bad indices are asked but the second answer becomes
        // the name.
        name = in->stringGet(TableRef(in), -1, 0, 0);
        break;
    default: break;
    }
    in->utilities->copyText(record.name, name != nullptr ? name : "");
    // Runs after copyText so that it also overwrites the terminating zero.
    if (BadModuleFault == BadUnterminatedName)
        std::memset(record.name, 'N', sizeof record.name);
    record.u.slider.allowedMaximum = record.u.slider.sliderMaximum = 0x10000;
    ErrorCode code = in->addParam(in->effectRef, index,
                                  BadModuleFault == BadNullRecord ? nullptr : &record);
    if (code != ErrNone)
        return code;
    // Counts the input layer, params[0] in Render, along with the one slider.
    out->paramCount = 2;
    return ErrNone;
}



ErrorCode
Fails(void*, int32_t, int32_t, const Pixel8*, Pixel8* destination)
{
    destination->alpha = 0;
    return BadPixelFunctionCode;
}



ErrorCode
Render(HostInput* in, ParamRecord** params, ImageBuffer* output)
{
    ImageBuffer* layer = &params[0]->u.layer;
    Pixel8 colour      = {255, 0, 0, 0};
    if (BadModuleFault == BadPixelFunction)
        return in->utilities->iterate(in, 0, layer->height, layer, nullptr, &colour, Fails,
                                      output);
    void* effectRef = BadModuleFault == BadEffectRef ? &colour : in->effectRef;
    ImageBuffer broken;
    if (BadModuleFault == BadNullPixels) {
        // Works on a copy, so the host's own buffer keeps its data pointer.
        broken      = *output;
        broken.data = nullptr;
        output      = &broken;
    }
    return in->utilities->fill(effectRef, &colour, nullptr, output);
}

}  // namespace



BAD_EXPORT ErrorCode
FilterMain(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord** params,
           ImageBuffer* output)
{
    switch (command) {
    case CmdGlobalInit: return Init(in, out);
    case CmdGlobalRelease: return Release(in, out);
    case CmdDefineParams: return DefineParams(in, out);
    case CmdRender: return Render(in, params, output);
    default: return ErrNone;
    }
}
#endif



BAD_EXPORT int32_t
PluginDataEntryFunction(void* hostRef, RegisterCallback callback)
{
    return callback(hostRef, "$$$/Bad/Name=Bad", "TEST Bad", "$$$/Bad/Category=Test",
                    "FilterMain", RegCodeEffectKind, RegCodeFirst, RegCodeSecond, 0);
}
