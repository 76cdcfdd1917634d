// RgbaPixels.cpp: byte orders, a band of rows at a time.

#include "render/RgbaPixels.h"

#include "imagefiles/core/Parallel.h"

#include <algorithm>

namespace tintpick {

// Converts between the frame's A, R, G, B pixels and R, G, B, A bytes. Both directions work in row
// bands that write separate rows, and reading a frame first clamps the region here. Any negative
// end means the frame's edge, and ends are settled before starts, so x0 = 50 with x1 = 20 becomes
// an empty region.
RgbaRegion
RgbaRegion::within(const refhost::Frame& frame) const
{
    RgbaRegion r = *this;
    r.x1   = std::clamp(r.x1 < 0 ? frame.width() : r.x1, 0, frame.width());
    r.y1   = std::clamp(r.y1 < 0 ? frame.height() : r.y1, 0, frame.height());
    r.x0   = std::clamp(r.x0, 0, r.x1);
    r.y0   = std::clamp(r.y0, 0, r.y1);
    r.step = std::max(1, r.step);
    return r;
}

void
RgbaToFrame(const uint8_t* rgba, refhost::Frame& frame, unsigned threads)
{
    const size_t rowBytes = size_t(frame.width()) * 4;
    ForRowBands(size_t(frame.height()), threads, [&](size_t y0, size_t y1) {
        for (size_t y = y0; y < y1; ++y) {
            const uint8_t* src = rgba + y * rowBytes;
            for (Pixel8& p : frame.row(int32_t(y))) {
                p = {src[3], src[0], src[1], src[2]};
                src += 4;
            }
        }
    });
}

void
FrameToRgba(const refhost::Frame& frame, const RgbaRegion& region, int32_t from, int32_t to,
            uint8_t* rgba, unsigned threads)
{
    const RgbaRegion r     = region.within(frame);
    const size_t rowBytes  = size_t(r.width()) * 4;
    // `from` is settled first as the lower bound of `to`, so a reversed range converts no rows.
    from                   = std::clamp(from, 0, r.height());
    to                     = std::clamp(to, from, r.height());
    ForRowBands(size_t(to - from), threads, [&](size_t b0, size_t b1) {
        for (size_t i = b0; i < b1; ++i) {
            uint8_t* dst      = rgba + i * rowBytes;
            // Output starts at row `from`: with y0 = 10, step 2 and from 3, frame row 16 lands at
            // the start of `rgba`.
            const Pixel8* row = frame.row(r.y0 + (from + int32_t(i)) * r.step).data();
            for (int32_t x = r.x0; x < r.x1; x += r.step, dst += 4) {
                const Pixel8& p = row[x];
                dst[0]          = p.red;
                dst[1]          = p.green;
                dst[2]          = p.blue;
                dst[3]          = p.alpha;
            }
        }
    });
}

void
FrameToRgba(const refhost::Frame& frame, uint8_t* rgba, const RgbaRegion& region, unsigned threads)
{
    // Clamped before height() is asked, since the default region's y1 of -1 would give 0 rows.
    RgbaRegion r = region.within(frame);
    FrameToRgba(frame, r, 0, r.height(), rgba, threads);
}

}  // namespace tintpick
