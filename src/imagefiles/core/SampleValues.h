// SampleValues.h: one stored sample to the frame's 8 bits and back.
//
// The arithmetic every reading and writing of pixels goes through, so that
// a picture that reaches the effect some other way than through a file (a
// NumPy array, say) is made into the same 8-bit frame, and given back in
// the same values, as a file holding those samples would be:
//   - 8-bit samples are taken byte for byte; 16-bit ones become
//     (v * 255 + 32767) / 65535; half and float ones round(v * 255), with
//     values beyond half a step outside 0..1 clipped, NaN taken as 0 and
//     infinities as 0 or 1, each counted apart (OddSamples).
//   - back from the frame, a value v / 255 is stored as round(v * max) in
//     integer samples (10- and 12-bit ones with their bits repeated into the
//     low ones of a 16-bit word), as it is in half and float ones.
// Defined here, inline: every sample of every conversion goes through them.

#pragma once

#include "ImageData.h"

// Half floats without Imath's library: its conversion table is not needed.
#define IMATH_HALF_NO_LOOKUP_TABLE
#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// What was odd about a pixel's float samples, the worst of them: NaN
// (taken as 0), an infinity (taken as 0 or 1), a value outside 0..1
// (clipped). A pixel is counted once, as the worst it holds.
enum class OddSample : uint8_t { None, Clipped, Infinite, NotANumber };

struct OddSamples {
    long clipped = 0, notANumber = 0, infinite = 0;  // pixels
    void count(OddSample odd)
    {
        clipped += odd == OddSample::Clipped;
        infinite += odd == OddSample::Infinite;
        notANumber += odd == OddSample::NotANumber;
    }
    OddSamples& operator+=(const OddSamples& o)
    {
        clipped += o.clipped, notANumber += o.notANumber, infinite += o.infinite;
        return *this;
    }
};

// UnitToByte, keeping in `odd` the worst the value was.
uint8_t UnitToByte(float v, OddSample& odd);


inline float
GetUnit(const std::byte* p, SampleType t)
{
    switch (t) {
    case SampleType::UInt8: return uint8_t(*p) / 255.0f;
    case SampleType::UInt16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v / 65535.0f;
    }
    case SampleType::Half: {
        Imath::half h;
        std::memcpy(&h, p, 2);
        return float(h);
    }
    case SampleType::Float: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    }
    return 0;
}

// `bits` below 16 (10, 12): the value as that many bits hold it, with its
// bits repeated into the low ones, so that both a shift and a scale to
// that depth give it back.
inline void
PutUnit(float v, SampleType t, std::byte* p, int bits)
{
    if (t == SampleType::UInt16 && bits < 16) {
        uint32_t top = (1u << bits) - 1;
        uint32_t q   = uint32_t(std::lround(std::clamp(v, 0.0f, 1.0f) * float(top)));
        uint16_t w   = uint16_t(q << (16 - bits) | q >> (2 * bits - 16));
        std::memcpy(p, &w, 2);
        return;
    }
    switch (t) {
    case SampleType::UInt8: {
        uint8_t b = uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
        std::memcpy(p, &b, 1);
        return;
    }
    case SampleType::UInt16: {
        uint16_t w = uint16_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
        std::memcpy(p, &w, 2);
        return;
    }
    case SampleType::Half: {
        Imath::half h(v);
        std::memcpy(p, &h, 2);
        return;
    }
    case SampleType::Float: std::memcpy(p, &v, 4); return;
    }
}

// 0..1 to a byte; whether the value lay outside what a byte can stand for.
inline uint8_t
UnitToByte(float v, bool& clipped)
{
    constexpr float kHalfStep = 0.5f / 255.0f;
    if (!(v >= -kHalfStep && v <= 1.0f + kHalfStep))
        clipped = true;  // NaN too
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

inline uint8_t
UnitToByte(float v, OddSample& odd)
{
    bool clipped = false;
    uint8_t b    = UnitToByte(v, clipped);
    if (clipped)
        odd = std::max(odd, std::isnan(v)   ? OddSample::NotANumber
                            : std::isinf(v) ? OddSample::Infinite
                                            : OddSample::Clipped);
    return b;
}

inline uint8_t
SampleToByte(const std::byte* p, SampleType t, bool& clipped)
{
    if (t == SampleType::UInt8)
        return uint8_t(*p);
    if (t == SampleType::UInt16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<uint8_t>((uint32_t(v) * 255 + 32767) / 65535);
    }
    return UnitToByte(GetUnit(p, t), clipped);
}

}  // namespace tintpick
