// EntryPoint.cpp: command dispatch, global setup and release, and About.

#include "EntryPoint.h"

#include "Params.h"
#include "Render.h"
#include "Texts.h"

namespace {

constexpr uint32_t kVersionWord = 0x80E00;  // 1.0, packed as the host reads it
constexpr int32_t kVersionMajor = 1;
constexpr int32_t kVersionMinor = 0;

constexpr char kStartupFailure[] = "Tintpick could not be initialized.";
static_assert(sizeof(kStartupFailure) <= HostMessageCapacity);

// ---------------------------------------------------------------------------

// Whether `format` can be handed to formatText with the two version numbers:
// its only conversions are exactly two "%ld" (and "%%"), and the formatted
// text fits the message area with its zero. The scan stops as soon as the
// text is known to be too long, so an unterminated text is never read far.
bool
AboutFormatIsSafe(const char* format)
{
    if (format == nullptr)
        return false;
    int conversions = 0;
    int length      = 0;  // of the formatted text, digits of 1 and 0 included
    for (const char* p = format; *p != '\0';) {
        if (p[0] == '%') {
            if (p[1] == '%') {
                p += 2;
            } else if (p[1] == 'l' && p[2] == 'd') {
                ++conversions;
                p += 3;
            } else {
                return false;
            }
        } else {
            ++p;
        }
        if (++length > HostMessageCapacity - 1)
            return false;
    }
    return conversions == 2;
}



ErrorCode
GlobalInit(HostInput* in, HostOutput* out)
{
    void* tableRef = const_cast<StringTableDescriptor*>(StringTableAddress());
    ErrorCode code = in->stringOpen(&tableRef, StringTableOpenCode);
    if (code == ErrNone) {
        Handle handle = in->utilities->newHandle(sizeof(EffectGlobals));
        if (handle != nullptr) {
            static_cast<EffectGlobals*>(*handle)->tableRef = tableRef;
            out->globalData = handle;
            in->globalData  = handle;
            out->flags2 |= OutFlag2VisibleOverTransparent;
            out->version = kVersionWord;
            return ErrNone;
        }
        code = ErrOutOfMemory;
    }
    if (tableRef != nullptr)
        in->stringClose(&tableRef);
    out->flags |= OutFlagErrorMessage;
    in->utilities->copyText(out->message, kStartupFailure);
    return code;
}



ErrorCode
About(HostInput* in, HostOutput* out)
{
    // A localized About text is outside input: anything but the two version
    // conversions, or a text too long for the message area, falls back to
    // the module's own text, which is known to fit.
    const char* format = FetchText(in, TextAbout);
    if (!AboutFormatIsSafe(format))
        format = DefaultText(TextAbout);
    in->utilities->formatText(out->message, format, kVersionMajor,
                              kVersionMinor);
    return ErrNone;
}



ErrorCode
GlobalRelease(HostInput* in, HostOutput* out)
{
    EffectGlobals* globals = Globals(in->globalData);
    if (globals == nullptr)
        return ErrNone;  // nothing was set up, so nothing is released
    void* tableRef = globals->tableRef;
    in->stringClose(&tableRef);
    // The block is cleared through the output record's handle, which the
    // host hands back with the release; it is the same block.
    EffectGlobals* cleared = Globals(out->globalData);
    (cleared != nullptr ? cleared : globals)->tableRef = nullptr;
    in->utilities->disposeHandle(in->globalData);
    out->globalData = nullptr;
    in->globalData  = nullptr;
    return ErrNone;
}

}  // namespace



extern "C" ErrorCode
FilterMain(EffectCommand command, HostInput* in, HostOutput* out,
           ParamRecord** params, ImageBuffer* output)
{
    switch (command) {
    case CmdAbout: return About(in, out);
    case CmdGlobalInit: return GlobalInit(in, out);
    case CmdGlobalRelease: return GlobalRelease(in, out);
    case CmdDefineParams: return HandleDefineParams(in, out, params, output);
    case CmdRender: return HandleRender(in, out, params, output);
    default: return ErrNone;
    }
}
