// Render.h: the render command and its per-pixel functions.
//
// `HandleRender` answers CmdRender. At a blend ratio of 0xFFFF or more the
// frame is a plain copy of the input layer. Otherwise the disc around the
// sample point is sampled, the colour shaped by the averaging mode, and the
// output written by one fill (or, with the source alpha maintained, by the
// host iterating a per-pixel function over the input), then the input is
// blended back in when the ratio is above 0. The first non-zero code of a
// host service ends the command and is returned unchanged.

#pragma once

#include "Tintpick.h"

ErrorCode HandleRender(HostInput* in, HostOutput* out, ParamRecord** params,
                       ImageBuffer* output);

// Per-pixel functions handed to iterate; the context is the fill colour.
// Both write the fill colour's red, green and blue. KeepSourceAlpha takes the
// source pixel's alpha; ScaleSourceAlpha scales it by the fill alpha as
// ((a + 1) * fill) >> 8, with 0 staying 0.
ErrorCode KeepSourceAlpha(void* context, int32_t x, int32_t y,
                          const Pixel8* source, Pixel8* destination);
ErrorCode ScaleSourceAlpha(void* context, int32_t x, int32_t y,
                           const Pixel8* source, Pixel8* destination);
