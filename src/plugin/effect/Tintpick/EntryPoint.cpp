// EntryPoint.cpp: command dispatch, global data, About and the string table.

#include "EntryPoint.h"

#include "Params.h"
#include "Render.h"

namespace {

// ---------------------------------------------------------------------------
// The string table: eight "key=default" texts, an end record, a descriptor
// and a pointer to the descriptor. All of it is constant data, laid out at
// compile time, so loading the module runs nothing.

constexpr char kTextAbout[] =
    "$$$/Vantor/Tintpick/LStr/0000="
    "Tintpick, v%ld.%ld"
    "#{cr}#{cr}"
    "Copyright #{copy} 2026-{{*CopyYear*}} Vantor."
    "#{cr}#{cr}"
    "Colorize a layer with color sampled from the layer."
    "#{lf}";
constexpr char kTextSamplePoint[] = "$$$/Vantor/Tintpick/LStr/0001=Sample Point";
constexpr char kTextSampleRadius[] = "$$$/Vantor/Tintpick/LStr/0002=Sample Radius";
constexpr char kTextAverageMode[] =
    "$$$/Vantor/Tintpick/LStr/0003=Average Pixel Colors";
constexpr char kTextAverageChoices[] =
    "$$$/Vantor/Tintpick/LStr/0004="
    "Skip Empty|All|All Premultiplied|Including Alpha";
constexpr char kTextMaintainName[] = "$$$/Vantor/Tintpick/LStr/0005= ";
constexpr char kTextMaintainLabel[] =
    "$$$/Vantor/Tintpick/LStr/0006=Maintain Original Alpha";
constexpr char kTextBlend[] = "$$$/Vantor/Tintpick/LStr/0007=Blend With Original";

constexpr uint64_t kAllBits = ~uint64_t{0};

constexpr StringRecord kStringRecords[TextCount + 1] = {
    {kTextAbout, 0, 0, 0},
    {kTextSamplePoint, 0, 0, 0},
    {kTextSampleRadius, 0, 0, 0},
    {kTextAverageMode, 0, 0, 0},
    {kTextAverageChoices, 0, 0, 0},
    {kTextMaintainName, 0, 0, 0},
    {kTextMaintainLabel, 0, 0, 0},
    {kTextBlend, 0, 0, 0},
    {nullptr, kAllBits, kAllBits, 0},
};

constexpr StringTableDescriptor kStringTable = {
    "ZORV_Tintpick", TextCount + 1, 0, kStringRecords, 0};

// The starting value of the table reference handed to stringOpen.
constexpr const StringTableDescriptor* kStringTableAddress = &kStringTable;

// Every key is "$$$/Vantor/Tintpick/LStr/NNNN=", 30 characters.
constexpr int kKeyLength = 30;

constexpr bool
KeysHaveOneLength()
{
    for (int i = 0; i < TextCount; ++i)
        if (kStringRecords[i].text[kKeyLength - 1] != '=')
            return false;
    return true;
}
static_assert(KeysHaveOneLength());

constexpr uint32_t kVersionWord = 0x80E00;  // 1.0, packed as the host reads it
constexpr int32_t kVersionMajor = 1;
constexpr int32_t kVersionMinor = 0;

constexpr char kStartupFailure[] = "Tintpick could not be initialized.";
static_assert(sizeof(kStartupFailure) <= HostMessageCapacity);

// ---------------------------------------------------------------------------

// The global-data block, or null when the host holds none (the effect was
// never initialised, or already released).
EffectGlobals*
Globals(Handle handle)
{
    if (handle == nullptr || *handle == nullptr)
        return nullptr;
    return static_cast<EffectGlobals*>(*handle);
}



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
    void* tableRef = const_cast<StringTableDescriptor*>(kStringTableAddress);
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



const char*
DefaultText(int32_t index)
{
    if (index < 0 || index >= TextCount)
        return "";
    return kStringRecords[index].text + kKeyLength;
}



const char*
FetchText(HostInput* in, int32_t index)
{
    EffectGlobals* globals = Globals(in->globalData);
    if (globals == nullptr)
        return DefaultText(index);
    const char* text = in->stringGet(globals->tableRef, index, 0, 0);
    return text != nullptr ? text : DefaultText(index);
}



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
