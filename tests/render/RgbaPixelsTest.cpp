// The effect's frames to and from RGBA bytes: the byte order, the parts of
// a frame the studio sends (a region, every step-th pixel, rows from an
// offset) and bands on several threads, each against a plain loop.

#include "render/RgbaPixels.h"

#include <gtest/gtest.h>

#include <vector>

using tintpick::FrameToRgba;
using tintpick::RgbaRegion;
using tintpick::RgbaToFrame;

namespace {

// A frame whose every byte tells where it is: no two pixels alike.
refhost::Frame
Numbered(int32_t width, int32_t height)
{
    refhost::Frame frame(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            frame.at(x, y) = {uint8_t(x * 7 + y), uint8_t(x), uint8_t(y), uint8_t(x ^ y)};
    return frame;
}

}  // namespace

TEST(RgbaPixels, RoundTripKeepsEveryByteInItsPlace)
{
    const int32_t w = 37, h = 101;  // bands of uneven sizes
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = uint8_t(i * 31 + i / 255);
    for (unsigned threads : {1u, 4u}) {
        refhost::Frame frame(w, h);
        RgbaToFrame(rgba.data(), frame, threads);
        const uint8_t* first = rgba.data() + (size_t(5) * w + 3) * 4;
        const Pixel8& p      = frame.at(3, 5);
        EXPECT_EQ(p.red, first[0]);
        EXPECT_EQ(p.green, first[1]);
        EXPECT_EQ(p.blue, first[2]);
        EXPECT_EQ(p.alpha, first[3]);
        std::vector<uint8_t> back(rgba.size());
        FrameToRgba(frame, back.data(), {}, threads);
        EXPECT_EQ(back, rgba) << threads << " threads";
    }
}

TEST(RgbaPixels, RegionsStepsAndRowRangesAreThePixelsThemselves)
{
    const refhost::Frame frame = Numbered(70, 90);
    struct Case {
        RgbaRegion region;
        int32_t from, to;  // rows of the region; -1: all of them
        int32_t width, height;
    } cases[] = {
        {{}, 0, -1, 70, 90},                       // the whole frame
        {{10, 20, 50, 60, 1}, 0, -1, 40, 40},      // a part
        {{0, 0, 70, 90, 3}, 0, -1, 24, 30},        // every third pixel, the ends not on a step
        {{5, 7, 69, 88, 4}, 0, -1, 16, 21},        // a part, every fourth
        {{5, 7, 69, 88, 4}, 6, 13, 16, 21},        // rows 6 to 12 of it
        {{-5, -5, 500, 500, 0}, 0, -1, 70, 90},    // out of the frame: kept within it
        {{30, 30, 30, 40, 1}, 0, -1, 0, 10},       // no columns
    };
    for (const Case& c : cases) {
        RgbaRegion r = c.region.within(frame);
        ASSERT_EQ(r.width(), c.width);
        ASSERT_EQ(r.height(), c.height);
        int32_t to = c.to < 0 ? r.height() : c.to;
        std::vector<uint8_t> expected;
        for (int32_t row = c.from; row < to; ++row)
            for (int32_t x = r.x0; x < r.x1; x += r.step) {
                const Pixel8& p = frame.at(x, r.y0 + row * r.step);
                expected.insert(expected.end(), {p.red, p.green, p.blue, p.alpha});
            }
        for (unsigned threads : {1u, 3u}) {
            std::vector<uint8_t> got(size_t(r.width()) * size_t(to - c.from) * 4, 0xEE);
            FrameToRgba(frame, c.region, c.from, to, got.data(), threads);
            EXPECT_EQ(got, expected) << "region " << c.region.x0 << "," << c.region.y0 << " to "
                                     << c.region.x1 << "," << c.region.y1 << " step "
                                     << c.region.step << ", rows " << c.from << " to " << to
                                     << ", " << threads << " threads";
        }
    }
}
