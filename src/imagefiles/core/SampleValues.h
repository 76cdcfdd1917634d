// SampleValues.h: one stored sample to the frame's 8 bits and back.
//
// The arithmetic every reading and writing of pixels goes through, so that
// a picture that reaches the effect some other way than through a file (a
// NumPy array, say) is made into the same 8-bit frame, and given back in
// the same values, as a file holding those samples would be:
//   - 8-bit samples are taken byte for byte; 16-bit ones become
//     (v * 255 + 32767) / 65535; half and float ones round(v * 255), with
//     values beyond half a step outside 0..1 (and NaN) counted as clipped.
//   - back from the frame, a value v / 255 is stored as round(v * max) in
//     integer samples (10- and 12-bit ones with their bits repeated into the
//     low ones of a 16-bit word), as it is in half and float ones.

#pragma once

#include "ImageData.h"

#include <cstddef>
#include <cstdint>

namespace tintpick {

// The sample at `p`, of type `t`, as a value where 1 is full scale.
float GetUnit(const std::byte* p, SampleType t);

// Stores `v` (1 is full scale, clamped to 0..1 for integer types) at `p`.
// `bits` below 16 (10, 12) holds a UInt16 sample to that depth.
void PutUnit(float v, SampleType t, std::byte* p, int bits = 16);

// A value where 1 is full scale as a byte; sets `clipped` when it lay
// outside what a byte stands for (or is NaN).
uint8_t UnitToByte(float v, bool& clipped);

// The sample at `p` as the frame's byte.
uint8_t SampleToByte(const std::byte* p, SampleType t, bool& clipped);

}  // namespace tintpick
