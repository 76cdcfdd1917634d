// ReferenceSampler.h: the disc samplers in their first, straightforward form.
//
// One position at a time, in scan order: the alpha and disc tests, the
// host's squareRoot, the weight, and the five running sums, exactly as the
// samplers are documented (see src/plugin/effect/Tintpick/Sampler.h). The
// module's samplers are reorganised for speed; the tests and the sampler
// benchmark hold them to this form, byte for byte and call for call.

#pragma once

#include "HostInterface.h"

uint32_t ReferenceSampleDiscSkipEmpty(HostInput* in, const ImageBuffer* layer,
                                      double radius, double x, double y);

uint32_t ReferenceSampleDiscAll(HostInput* in, const ImageBuffer* layer,
                                double radius, double x, double y);
