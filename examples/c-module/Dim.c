/* Dim.c: an effect module in C, built against the Tintpick host kit.
 *
 * "Dim" darkens a layer towards black by one control, Amount (0 to 100,
 * percent). It keeps no global data and allocates nothing; everything it
 * does to pixels goes through the host's services:
 *
 *   Amount 0     copy the input to the output
 *   Amount 100   fill the output with opaque black
 *   otherwise    fill with black, then blend the input back in
 *
 * The module exports only the contract's two entry points. */

#include <HostInterface.h>

#define DIM_EXPORT __attribute__((visibility("default")))

enum { DimParamInput = 0, DimParamAmount = 1, DimParamCount = 2 };

static const Fixed16 kOne = 0x10000;

static ErrorCode
DimAbout(HostInput* in, HostOutput* out)
{
    /* "%ld" takes a 32-bit integer in the host's formatText. */
    in->utilities->formatText(out->message,
                              "Dim, v%ld.%ld#{cr}Darkens a layer towards black.", 1, 0);
    return ErrNone;
}

static ErrorCode
DimGlobalInit(HostOutput* out)
{
    /* 1.0: the major version from bit 19 up, the minor in bits 15 to 18. */
    out->version = (1u << 19) | (0u << 15);
    /* Filling with black makes pixels visible where the layer is fully
       transparent: the host is told, by adding the flag to its own bits. */
    out->flags2 |= OutFlag2VisibleOverTransparent;
    return ErrNone;
}

static ErrorCode
DimDefineParams(HostInput* in, HostOutput* out)
{
    ParamRecord definition = {0};
    definition.id   = DimParamAmount;
    definition.kind = KindFixedSlider;
    in->utilities->copyText(definition.name, "Amount");
    definition.u.slider.value          = 50 * kOne;
    definition.u.slider.allowedMinimum = 0;
    definition.u.slider.allowedMaximum = 100 * kOne;
    definition.u.slider.sliderMinimum  = 0;
    definition.u.slider.sliderMaximum  = 100 * kOne;
    definition.u.slider.defaultValue   = 50 * kOne;
    definition.u.slider.precision      = 1;
    ErrorCode code = in->addParam(in->effectRef, -1, &definition);
    if (code != ErrNone)
        return code;
    out->paramCount = DimParamCount;
    return ErrNone;
}

static ErrorCode
DimRender(HostInput* in, ParamRecord** params, ImageBuffer* output)
{
    const ImageBuffer* input = &params[DimParamInput]->u.layer;
    Fixed16 amount           = params[DimParamAmount]->u.slider.value;
    if (amount <= 0)
        return in->utilities->copy(in->effectRef, input, output, 0, 0);

    Pixel8 black   = {255, 0, 0, 0};
    ErrorCode code = in->utilities->fill(in->effectRef, &black, 0, output);
    if (code != ErrNone || amount >= 100 * kOne)
        return code;
    /* The share of the input: (100 - amount) percent, as 16.16. */
    Fixed16 keep = (Fixed16)(((int64_t)(100 * kOne - amount) * kOne) / (100 * kOne));
    return in->utilities->blend(in->effectRef, output, input, keep, output);
}

DIM_EXPORT ErrorCode
FilterMain(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord** params,
           ImageBuffer* output)
{
    switch (command) {
    case CmdAbout: return DimAbout(in, out);
    case CmdGlobalInit: return DimGlobalInit(out);
    case CmdGlobalRelease: return ErrNone;
    case CmdDefineParams: return DimDefineParams(in, out);
    case CmdRender: return DimRender(in, params, output);
    default: return ErrNone; /* commands it does not know are not its business */
    }
}

DIM_EXPORT int32_t
PluginDataEntryFunction(void* hostRef, RegisterCallback callback)
{
    return callback(hostRef, "$$$/Example/Dim/Name=Dim", "Example Dim",
                    "$$$/Example/Category=Examples", "FilterMain", RegCodeEffectKind,
                    RegCodeFirst, RegCodeSecond, 0);
}
