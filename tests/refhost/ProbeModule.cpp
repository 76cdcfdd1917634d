// ProbeModule.cpp: the probe module (see ProbeState.h).

#include "ProbeState.h"

#include <cstring>

// Acts as a module whose behaviour a test steers through the exported ProbeControl block, which
// also counts what happened. PluginDataEntryFunction registers three entries, and these pass their
// commands to Command, except that ProbeFailInit answers global init itself. Init keeps the string
// table's reference in a host handle stored as globalData. Release, and the about text taken from
// the table, read it from there, so they need a successful Init first.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// With extern "C" and no initialiser this only declares the variable and sets its linkage and
// visibility. The next line defines it, and dlsym finds it by its plain name.
PROBE_EXPORT ProbeState ProbeControl;
ProbeState ProbeControl = {};

namespace {

const char kAboutText[] = "probe/0=Probe v%ld.%ld";
const char kNameText[]  = "probe/1=Probe";
const StringRecord kRecords[] = {
    {kAboutText, 0, 0, 0},
    {kNameText, 0, 0, 0},
    {nullptr, ~uint64_t{0}, ~uint64_t{0}, 0},
};
const StringTableDescriptor kTable = {"PROBE", 3, 0, kRecords, 0};

struct Globals {
    void* tableRef;
};

// globalData is a handle, so one dereference gives the block. Valid only between Init and Release,
// which sets it to null.
Globals*
GlobalsOf(HostInput* in)
{
    return static_cast<Globals*>(*in->globalData);
}



ErrorCode
Init(HostInput* in, HostOutput* out, bool leak)
{
    // Passed by address, and the value after the call is the one to keep and to close with.
    void* ref      = const_cast<StringTableDescriptor*>(&kTable);
    ErrorCode code = in->stringOpen(&ref, StringTableOpenCode);
    if (code != ErrNone)
        return code;
    Handle handle = in->utilities->newHandle(sizeof(Globals));
    if (handle == nullptr) {
        // Without a block to keep the reference in, Release could never close the table, so it is
        // closed here.
        in->stringClose(&ref);
        return ErrOutOfMemory;
    }
    static_cast<Globals*>(*handle)->tableRef = ref;
    in->globalData = out->globalData = handle;
    // The handle is dropped on purpose: nothing remembers it, so it is still live after Release.
    if (leak)
        in->utilities->newHandle(100);
    ++ProbeControl.initCount;
    return ErrNone;
}



ErrorCode
Release(HostInput* in, HostOutput* out)
{
    // Read out first, because the reference lives in the block that is disposed of below.
    void* ref = GlobalsOf(in)->tableRef;
    in->stringClose(&ref);
    in->utilities->disposeHandle(in->globalData);
    out->globalData = in->globalData = nullptr;
    ++ProbeControl.releaseCount;
    return ErrNone;
}



ErrorCode
DefineParams(HostInput* in, HostOutput* out)
{
    for (int32_t i = 0; i < ProbeControl.definitionCount; ++i) {
        // Works on copies, so the wiping below leaves the control block intact for another run.
        ParamRecord record = ProbeControl.definitions[i];
        char choices[64];
        std::memcpy(choices, ProbeControl.choices[i], sizeof choices);
        if (record.kind == KindPopup && choices[0] != '\0')
            record.u.popup.choices = choices;
        ErrorCode code = in->addParam(in->effectRef, ProbeControl.indices[i],
                                      ProbeControl.nullRecord[i] ? nullptr : &record);
        // The record and the text are reused at once.
        std::memset(&record, 0xEE, sizeof record);
        // The last byte stays as it was copied, so a text that was terminated there still is.
        std::memset(choices, 'X', sizeof choices - 1);
        if (code != ErrNone)
            return code;
    }
    // One more than the definitions, for the input layer.
    out->paramCount = ProbeControl.definitionCount + 1;
    return ErrNone;
}



ErrorCode
Command(EffectCommand command, HostInput* in, HostOutput* out, bool leak)
{
    switch (command) {
    case CmdGlobalInit: return Init(in, out, leak);
    case CmdGlobalRelease: return Release(in, out);
    case CmdDefineParams: return DefineParams(in, out);
    case CmdAbout:
        // A long text goes in as an argument to "%s", so percent signs within it are not taken as
        // formats.
        if (ProbeControl.longText[0] != '\0')
            in->utilities->formatText(out->message, "%s", ProbeControl.longText);
        else
            in->utilities->formatText(out->message,
                                      in->stringGet(GlobalsOf(in)->tableRef, 0, 0, 0), 3, 4);
        return ErrNone;
    case CmdRender:
        // A failing render leaves a message and sets the flag for it besides returning the code.
        if (ProbeControl.renderCode != ErrNone) {
            in->utilities->copyText(out->message, "probe render failed");
            out->flags |= OutFlagErrorMessage;
        }
        return ProbeControl.renderCode;
    case ProbeCmdCopyLongText:
        in->utilities->copyText(out->message, ProbeControl.longText);
        return ErrNone;
    default: return ErrNone;
    }
}

}  // namespace



PROBE_EXPORT ErrorCode
FilterMain(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord**, ImageBuffer*)
{
    return Command(command, in, out, false);
}



// Differs from FilterMain only during global init, where it leaves one extra handle of 100 bytes.
PROBE_EXPORT ErrorCode
ProbeLeak(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord**, ImageBuffer*)
{
    return Command(command, in, out, true);
}



PROBE_EXPORT ErrorCode
ProbeFailInit(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord**,
              ImageBuffer*)
{
    // Only global init fails. It never reaches Init, so initCount stays as it was.
    if (command != CmdGlobalInit)
        return Command(command, in, out, false);
    in->utilities->copyText(out->message, "Probe could not start.");
    out->flags |= OutFlagErrorMessage;
    return 7;
}



PROBE_EXPORT int32_t
PluginDataEntryFunction(void* hostRef, RegisterCallback callback)
{
    // ModuleTest.cpp picks entries by position, so the order must stay. The first callback result
    // that is not zero ends the loop and is returned.
    const char* entries[] = {"FilterMain", "ProbeFailInit", "ProbeLeak"};
    for (const char* entry : entries)
        if (int32_t result = callback(hostRef, "probe/name=Probe", "TEST Probe",
                                      "probe/category=Tests", entry, RegCodeEffectKind,
                                      RegCodeFirst, RegCodeSecond, 0))
            return result;
    return 0;
}
