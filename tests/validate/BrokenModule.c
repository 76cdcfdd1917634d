/* BrokenModule.c: a small well-formed effect module in C that commits one
 * fault, picked at build time with BROKEN_FAULT, for the validator to find.
 *
 * Without a fault it keeps a string table behind a global-data handle, takes
 * its control's name from the table, and renders like the Dim example
 * (fill with black, blend the input back in). The faults:
 *
 *   1 write past a record   render writes the byte after the output
 *                           ImageBuffer record
 *   2 missing release       global release neither closes the string table
 *                           nor disposes of the global handle
 *   3 crash on unknown      a command it does not know reads HostInput
 *   4 unbounded name copy   the control's name is copied from the host's
 *                           text with copyText, whatever its length
 *   5 leak                  every render makes a handle it never disposes of
 *   6 padding write         render writes the padding after a row's pixels
 *   7 ignored failure       render reports success when blend fails
 */

#include <HostInterface.h>

#ifndef BROKEN_FAULT
#define BROKEN_FAULT 0
#endif

#define BROKEN_EXPORT __attribute__((visibility("default")))

static const StringRecord kRecords[] = {
    {"$$$/Broken/Name=Strength", 0, 0, 0},
    {0, ~(uint64_t)0, ~(uint64_t)0, 0},
};
static const StringTableDescriptor kTable = {"Broken", 2, 0, kRecords, 0};

typedef struct Globals {
    void* tableRef;
} Globals;

static Globals*
GlobalsOf(Handle h)
{
    return h != 0 && *h != 0 ? (Globals*)*h : 0;
}

static ErrorCode
Setup(HostInput* in, HostOutput* out)
{
    void* ref      = (void*)&kTable;
    ErrorCode code = in->stringOpen(&ref, StringTableOpenCode);
    if (code != ErrNone)
        return code;
    Handle h = in->utilities->newHandle(sizeof(Globals));
    if (h == 0) {
        in->stringClose(&ref);
        return ErrOutOfMemory;
    }
    ((Globals*)*h)->tableRef = ref;
    out->globalData          = h;
    return ErrNone;
}

static ErrorCode
Release(HostInput* in)
{
#if BROKEN_FAULT == 2
    (void)in;
    return ErrNone;
#else
    Globals* g = GlobalsOf(in->globalData);
    if (g == 0)
        return ErrNone;
    in->stringClose(&g->tableRef);
    in->utilities->disposeHandle(in->globalData);
    return ErrNone;
#endif
}

static ErrorCode
Define(HostInput* in, HostOutput* out)
{
    ParamRecord d = {0};
    d.id   = 1;
    d.kind = KindFixedSlider;
    Globals* g       = GlobalsOf(in->globalData);
    const char* name = g != 0 ? in->stringGet(g->tableRef, 0, 0, 0) : 0;
    if (name == 0)
        name = "Strength";
#if BROKEN_FAULT == 4
    in->utilities->copyText(d.name, name);
#else
    char bounded[ParamNameCapacity];
    int i = 0;
    for (; i < ParamNameCapacity - 1 && name[i] != '\0'; ++i)
        bounded[i] = name[i];
    bounded[i] = '\0';
    in->utilities->copyText(d.name, bounded);
#endif
    d.u.slider.allowedMaximum = 100 << 16;
    d.u.slider.sliderMaximum  = 100 << 16;
    d.u.slider.defaultValue   = 50 << 16;
    d.u.slider.value          = 50 << 16;
    ErrorCode code = in->addParam(in->effectRef, -1, &d);
    if (code != ErrNone)
        return code;
    out->paramCount = 2;
    return ErrNone;
}

static ErrorCode
Render(HostInput* in, ParamRecord** params, ImageBuffer* output)
{
#if BROKEN_FAULT == 1
    ((uint8_t*)output)[sizeof(ImageBuffer)] ^= 0x01;
#elif BROKEN_FAULT == 5
    if (in->utilities->newHandle(64) == 0)
        return ErrOutOfMemory;
#elif BROKEN_FAULT == 6
    int32_t stride = output->rowBytes < 0 ? -output->rowBytes : output->rowBytes;
    uint8_t* lowest = output->rowBytes < 0
                          ? output->data + (ptrdiff_t)(output->height - 1) * output->rowBytes
                          : output->data;
    if (stride > 4 * output->width && output->height > 1)
        lowest[4 * output->width] ^= 0x01;
#endif
    Pixel8 black   = {255, 0, 0, 0};
    ErrorCode code = in->utilities->fill(in->effectRef, &black, 0, output);
    if (code != ErrNone)
        return code;
    Fixed16 keep = (Fixed16)(((int64_t)(100 << 16) - params[1]->u.slider.value) / 100);
#if BROKEN_FAULT == 7
    in->utilities->blend(in->effectRef, output, &params[0]->u.layer, keep, output);
    return ErrNone;
#else
    return in->utilities->blend(in->effectRef, output, &params[0]->u.layer, keep, output);
#endif
}

BROKEN_EXPORT ErrorCode
FilterMain(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord** params,
           ImageBuffer* output)
{
    switch (command) {
    case CmdAbout: in->utilities->formatText(out->message, "Broken %ld.%ld", 1, 0); return ErrNone;
    case CmdGlobalInit: return Setup(in, out);
    case CmdGlobalRelease: return Release(in);
    case CmdDefineParams: return Define(in, out);
    case CmdRender: return Render(in, params, output);
    default:
#if BROKEN_FAULT == 3
        return in->effectRef != 0 ? ErrNone : 1;
#else
        return ErrNone;
#endif
    }
}

BROKEN_EXPORT int32_t
PluginDataEntryFunction(void* hostRef, RegisterCallback callback)
{
    return callback(hostRef, "$$$/Broken/Name=Broken", "Broken", "$$$/Broken/Category=Tests",
                    "FilterMain", RegCodeEffectKind, RegCodeFirst, RegCodeSecond, 0);
}
