// RgbaRows.cpp: byte orders, row by row.

#include "RgbaRows.h"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace tintpick::bridge {

// Calls back with half-open row ranges that together cover 0 to height once. Bands may run at the
// same time on several threads, so a callback must write only its own rows. It returns after the
// last band, so the context may live on the caller's stack.
void
ForRowBandsImpl(int32_t width, int32_t height, void (*call)(const void*, int32_t, int32_t),
                const void* context)
{
    // Below about a quarter of a megapixel the threads cost more than
    // they save.
    constexpr int64_t kParallelPixels = 1 << 18;
    if (int64_t(width) * height < kParallelPixels) {
        call(context, 0, height);
        return;
    }
    // Aims at bands of about 16384 pixels: width 1920 gives a grain of 8 rows. Above 16384 wide
    // the division gives 0, which the outer max raises to 1, as TBB needs a positive grain.
    int32_t grain = std::max<int32_t>(1, int32_t(kParallelPixels / 16 / std::max(width, 1)));
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, height, grain),
                      [&](const tbb::blocked_range<int32_t>& r) { call(context, r.begin(), r.end()); });
}



void
RowsToFrame(const uint8_t* rows, size_t stride, RgbaLayout layout, refhost::Frame& frame)
{
    const bool bgra = layout.order == ByteOrder::Bgra;
    ForRowBands(frame.width(), frame.height(), [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            // Stride counts bytes and may exceed four times the width; each row starts afresh from
            // it, so padding is skipped.
            const uint8_t* src = rows + size_t(y) * stride;
            Pixel8* dst        = frame.row(y).data();
            for (int32_t x = 0; x < frame.width(); ++x, src += 4) {
                dst[x].alpha = layout.ignoreAlpha ? 255 : src[3];
                dst[x].red   = bgra ? src[2] : src[0];
                dst[x].green = src[1];
                dst[x].blue  = bgra ? src[0] : src[2];
            }
        }
    });
}



void
FrameToRows(const refhost::Frame& frame, uint8_t* rows, size_t stride, RgbaLayout layout)
{
    const bool bgra = layout.order == ByteOrder::Bgra;
    ForRowBands(frame.width(), frame.height(), [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            uint8_t* dst      = rows + size_t(y) * stride;
            const Pixel8* src = frame.row(y).data();
            for (int32_t x = 0; x < frame.width(); ++x, dst += 4) {
                dst[0] = bgra ? src[x].blue : src[x].red;
                dst[1] = src[x].green;
                dst[2] = bgra ? src[x].red : src[x].blue;
                // With ignoreAlpha the frame's own alpha is dropped and the row is written opaque.
                dst[3] = layout.ignoreAlpha ? 255 : src[x].alpha;
            }
        }
    });
}

}  // namespace tintpick::bridge
