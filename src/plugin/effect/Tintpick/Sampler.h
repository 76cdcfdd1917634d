// Sampler.h: the weighted mean colour of a disc on a layer.
//
// Both samplers weigh each whole-pixel position (column j, row i) by its
// distance t from the sample point: 0 at the point, the cubic (3 - 2t) t^2
// up to one pixel, 1 beyond, out to a strict rim at `radius` (at least 0.5).
// Each channel's weighted sum is multiplied by the reciprocal of the total
// weight and truncated. The distance comes from the host's squareRoot, called
// once per counted position in scan order (rows ascending, then columns).
//
// `SampleDiscSkipEmpty` averages only the layer's pixels whose alpha is not
// 0. `SampleDiscAll` averages every position of the disc; a position outside
// the layer counts as a pixel whose four channels are 0.
//
// The result packs a Pixel8 into a uint32: alpha in bits 0-7, red 8-15,
// green 16-23, blue 24-31. It is 0 when nothing was averaged, and also when
// the radius or point is not finite or the disc's scan square does not fit
// 32-bit coordinates (which the controls cannot produce); then no host
// service is called.

#pragma once

#include "Tintpick.h"

uint32_t SampleDiscSkipEmpty(HostInput* in, const ImageBuffer* layer,
                             double radius, double x, double y);

uint32_t SampleDiscAll(HostInput* in, const ImageBuffer* layer, double radius,
                       double x, double y);
