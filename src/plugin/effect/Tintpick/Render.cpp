// Render.cpp: one frame of one colour.

#include "Render.h"

#include "Sampler.h"

namespace {

// Ratios from here up make the frame a copy of the input (note: 0xFFFF, one
// step below 1.0, already counts as full).
constexpr Fixed16 kFullBlend = 0xFFFF;

constexpr double kRimAllowance = 0.8;



// The horizontal downsampling factor. A denominator of 0, which a host does
// not send, is read as full resolution rather than dividing by zero.
double
DownsampleFactor(const HostInput* in)
{
    if (in->downsampleXDen == 0)
        return 1.0;
    return static_cast<double>(in->downsampleXNum)
           / static_cast<double>(in->downsampleXDen);
}



inline double
FixedToDouble(Fixed16 v)
{
    return static_cast<double>(v) / 65536.0;
}



// The sampled colour shaped by the mode. A mode outside the popup's four
// samples nothing and fills opaque black.
Pixel8
FillColour(HostInput* in, const ImageBuffer* layer, int32_t mode,
           double radius, double x, double y)
{
    uint32_t sampled = 0;
    switch (mode) {
    case ModeSkipEmpty:
        sampled = SampleDiscSkipEmpty(in, layer, radius, x, y);
        break;
    case ModeAll:
    case ModeAllPremultiplied:
    case ModeIncludingAlpha:
        sampled = SampleDiscAll(in, layer, radius, x, y);
        break;
    default: break;
    }
    Pixel8 colour;
    colour.alpha = static_cast<uint8_t>(sampled);
    colour.red   = static_cast<uint8_t>(sampled >> 8);
    colour.green = static_cast<uint8_t>(sampled >> 16);
    colour.blue  = static_cast<uint8_t>(sampled >> 24);
    if (mode == ModeAllPremultiplied) {
        // Exact, floored division of a product of at most 255 * 255.
        uint32_t a   = colour.alpha;
        colour.red   = static_cast<uint8_t>(colour.red * a / 255u);
        colour.green = static_cast<uint8_t>(colour.green * a / 255u);
        colour.blue  = static_cast<uint8_t>(colour.blue * a / 255u);
    }
    if (mode != ModeIncludingAlpha)
        colour.alpha = 255;
    return colour;
}

}  // namespace



ErrorCode
KeepSourceAlpha(void* context, int32_t /*x*/, int32_t /*y*/,
                const Pixel8* source, Pixel8* destination)
{
    const Pixel8* fill = static_cast<const Pixel8*>(context);
    uint8_t alpha      = source->alpha;
    destination->alpha = alpha;
    destination->red   = fill->red;
    destination->green = fill->green;
    destination->blue  = fill->blue;
    return ErrNone;
}



ErrorCode
ScaleSourceAlpha(void* context, int32_t /*x*/, int32_t /*y*/,
                 const Pixel8* source, Pixel8* destination)
{
    const Pixel8* fill = static_cast<const Pixel8*>(context);
    uint32_t alpha     = source->alpha;
    destination->alpha = alpha == 0
                             ? 0
                             : static_cast<uint8_t>(((alpha + 1) * fill->alpha) >> 8);
    destination->red   = fill->red;
    destination->green = fill->green;
    destination->blue  = fill->blue;
    return ErrNone;
}



ErrorCode
HandleRender(HostInput* in, HostOutput* /*out*/, ParamRecord** params,
             ImageBuffer* output)
{
    UtilityTable* utilities = in->utilities;
    ImageBuffer* layer      = &params[ParamInput]->u.layer;
    Fixed16 ratio           = params[ParamBlend]->u.slider.value;

    if (ratio >= kFullBlend)
        return utilities->copy(in->effectRef, layer, output, nullptr, nullptr);

    double radius = DownsampleFactor(in)
                        * FixedToDouble(params[ParamSampleRadius]->u.slider.value)
                    + kRimAllowance;
    double x     = FixedToDouble(params[ParamSamplePoint]->u.point.x);
    double y     = FixedToDouble(params[ParamSamplePoint]->u.point.y);
    int32_t mode = params[ParamAverageMode]->u.popup.value;

    Pixel8 colour = FillColour(in, layer, mode, radius, x, y);

    ErrorCode code;
    if (params[ParamMaintainAlpha]->u.checkbox.value == 0) {
        code = utilities->fill(in->effectRef, &colour, nullptr, output);
    } else {
        // Progress counts rows as a signed 16-bit number, as the host reads it.
        int32_t progressFinal = static_cast<int16_t>(
            static_cast<uint16_t>(layer->height));
        PixelFunction function = mode == ModeIncludingAlpha ? ScaleSourceAlpha
                                                            : KeepSourceAlpha;
        code = utilities->iterate(in, 0, progressFinal, layer, nullptr,
                                  &colour, function, output);
    }
    if (code != ErrNone)
        return code;
    if (ratio <= 0)
        return ErrNone;
    return utilities->blend(in->effectRef, output, layer, ratio, output);
}
