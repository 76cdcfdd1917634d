// RgbaPixels.h: the effect's frames to and from straight-alpha RGBA bytes.
//
// A raw stream's frames and the studio's pictures are bytes R, G, B, A a
// pixel, rows top-down without padding; the effect's Pixel8 is bytes A, R,
// G, B. Rows are converted in bands on up to `threads` threads (fewer for
// small pictures).

#pragma once

#include "refhost/Frame.h"

#include <cstddef>
#include <cstdint>

namespace tintpick {

// The part of a frame to convert: columns x0..x1 and rows y0..y1 (ends
// excluded), every `step`-th pixel of each from x0 and y0. The whole frame
// by default.
struct RgbaRegion {
    int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1, step = 1;
    // x1 and y1 at the frame's width and height when they are -1, each
    // within the frame, and step at least 1.
    RgbaRegion within(const refhost::Frame& frame) const;
    // The pixels of a row, and the rows, that a region within a frame gives.
    int32_t width() const { return x1 > x0 ? (x1 - x0 + step - 1) / step : 0; }
    int32_t height() const { return y1 > y0 ? (y1 - y0 + step - 1) / step : 0; }
    size_t bytes() const { return size_t(width()) * size_t(height()) * 4; }
};

// `rgba` holds frame.height() rows of frame.width() pixels.
void RgbaToFrame(const uint8_t* rgba, refhost::Frame& frame, unsigned threads = 1);

// Rows `from` to `to` (ends excluded, counted in the region's rows) of
// `region` of `frame` into `rgba`, which holds region.width() pixels a row.
void FrameToRgba(const refhost::Frame& frame, const RgbaRegion& region, int32_t from, int32_t to,
                 uint8_t* rgba, unsigned threads = 1);
// The whole of `region`.
void FrameToRgba(const refhost::Frame& frame, uint8_t* rgba, const RgbaRegion& region = {},
                 unsigned threads = 1);

}  // namespace tintpick
