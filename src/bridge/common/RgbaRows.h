// RgbaRows.h: 8-bit four-channel rows as applications hold them, to and
// from the effect's frames.
//
// Applications keep pixels as bytes R, G, B, A (GIMP's and GEGL's "R'G'B'A
// u8", OBS's RGBA) or B, G, R, A (OBS's BGRA), straight alpha; the effect's
// Pixel8 is bytes A, R, G, B. Rows are converted in parallel on frames
// large enough to gain from it. With `ignoreAlpha` (a format whose fourth
// byte is padding, OBS's BGRX) the effect sees alpha 255 and the output's
// fourth byte is set to 255.

#pragma once

#include "refhost/Frame.h"

#include <cstddef>
#include <cstdint>

namespace tintpick::bridge {

enum class ByteOrder { Rgba, Bgra };

struct RgbaLayout {
    ByteOrder order  = ByteOrder::Rgba;
    bool ignoreAlpha = false;
};

// `rows` holds frame.height() rows of frame.width() pixels, `stride` bytes
// apart.
void RowsToFrame(const uint8_t* rows, size_t stride, RgbaLayout layout, refhost::Frame& frame);
void FrameToRows(const refhost::Frame& frame, uint8_t* rows, size_t stride, RgbaLayout layout);

// Calls work(y0, y1) over 0 .. height in bands, in parallel when there are
// enough pixels to be worth it.
template <class Work>
void ForRowBands(int32_t width, int32_t height, const Work& work);

void ForRowBandsImpl(int32_t width, int32_t height, void (*call)(const void*, int32_t, int32_t),
                     const void* context);

template <class Work>
void
ForRowBands(int32_t width, int32_t height, const Work& work)
{
    ForRowBandsImpl(
        width, height,
        [](const void* context, int32_t y0, int32_t y1) {
            (*static_cast<const Work*>(context))(y0, y1);
        },
        &work);
}

}  // namespace tintpick::bridge
