// The disc samplers: worked examples with their squareRoot calls, memory
// layouts, and inputs the controls never produce.

#include "FakeHost.h"
#include "Sampler.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace {

using Layout = TestFrame::Layout;
using Guard  = TestFrame::Guard;

uint32_t
Packed(Pixel8 p)
{
    return p.alpha | p.red << 8 | p.green << 16 | uint32_t(p.blue) << 24;
}

// The squared distances squareRoot was handed, in order.
std::vector<double>
RootArguments(const FakeHost& host)
{
    std::vector<double> result;
    for (const Call& c : host.calls) {
        EXPECT_EQ(c.service, Service::SquareRoot) << "the samplers call nothing else";
        result.push_back(c.real);
    }
    return result;
}

using Painter = std::function<void(TestFrame&)>;

struct Example {
    const char* what;
    int32_t width, height;
    Painter paint;
    double radius, x, y;
    Pixel8 skipEmpty;
    size_t skipEmptyRoots;
    Pixel8 all;
    size_t allRoots;
};

Painter
Uniform(Pixel8 p)
{
    return [p](TestFrame& f) { f.fillWith(p); };
}

void
CentreAndRim(TestFrame& f)
{
    f.fillWith(Argb(255, 0, 0, 0));
    f.at(2, 2) = Argb(255, 250, 250, 250);
    f.at(1, 2) = f.at(3, 2) = Argb(255, 40, 80, 120);
    f.at(2, 1) = f.at(2, 3) = Argb(255, 20, 40, 60);
}

void
Corner(TestFrame& f)
{
    f.fillWith(Argb(255, 9, 9, 9));
    f.at(1, 0) = Argb(255, 200, 100, 50);
    f.at(0, 1) = Argb(255, 100, 50, 0);
}

void
Transparent(TestFrame& f)
{
    f.at(0, 0) = Argb(255, 240, 120, 60);
    f.at(1, 0) = Argb(255, 1, 2, 3);
    f.at(2, 0) = Argb(0, 90, 90, 90);
}

// Worked by hand from the weight curve, w(t) = (3 - 2t) t^2 below one
// pixel, 1 from one pixel on, so that a sampler weighing positions any
// other way (a linear ramp, a curve misapplied) gives other means.
//
// A row of five, the point (2.25, 0), radius 1.3 (r^2 = 1.69). Columns 0
// and 4 lie 2.25 and 1.75 away: outside. Column 1 at t = 1.25: w = 1;
// column 2 at t = 0.25: w = (3 - 0.5) * 0.0625 = 0.15625; column 3 at
// t = 0.75: w = (3 - 1.5) * 0.5625 = 0.84375. Every distance and weight is
// exact in binary, and the weights total 2.
//   skip empty: alpha 200 * 2 / 2 = 200; red 200 * 0.84375 / 2 = 84.375;
//     green (40 + 200 * 0.15625) / 2 = 35.625; blue 160 * 0.15625 / 2 = 12.5
//     -> (200, 84, 35, 12) after 3 roots. A linear ramp (weights 1, 0.25,
//     0.75) gives (200, 75, 45, 20).
//   all: the disc also holds (2, -1), (3, -1), (2, 1), (3, 1), outside the
//     layer (d^2 = 1.0625 and 1.5625: t >= 1, w = 1, pixels of 0); rows
//     -2 and 2 lie 2 away. Total 6, 7 roots: alpha 400 / 6 = 66.7,
//     red 168.75 / 6 = 28.1, green 71.25 / 6 = 11.9, blue 25 / 6 = 4.2
//     -> (66, 28, 11, 4).
void
FractionalRow(TestFrame& f)
{
    f.at(0, 0) = f.at(4, 0) = Argb(255, 255, 255, 255);
    f.at(1, 0) = Argb(200, 0, 40, 0);
    f.at(2, 0) = Argb(200, 0, 200, 160);
    f.at(3, 0) = Argb(200, 200, 0, 0);
}

// A 3 x 3 layer, the point (1.25, 1.125), radius 1.2 (r^2 = 1.44), weights
// to four places. Inside the disc:
//   (1, 0): d^2 = 0.0625 + 1.265625 = 1.328125, t = 1.1524: w = 1
//   (1, 1): d^2 = 0.0625 + 0.015625 = 0.078125, t = 0.2795:
//           w = (3 - 0.5590) * 0.078125 = 0.1907
//   (2, 1): d^2 = 0.5625 + 0.015625 = 0.578125, t = 0.7603:
//           w = (3 - 1.5207) * 0.578125 = 0.8552 (transparent)
//   (1, 2): d^2 = 0.0625 + 0.765625 = 0.828125, t = 0.9100:
//           w = (3 - 1.8200) * 0.828125 = 0.9772
//   (2, 2): d^2 = 0.5625 + 0.765625 = 1.328125: w = 1
// and (0, 1) at d^2 = 1.578, (2, 0) at 1.828 and the rest lie outside.
//   skip empty, (2, 1) left out, total 3.1679 from 4 roots:
//     alpha (255 * (1 + 0.1907 + 0.9772) + 80) / 3.1679 = 199.76
//     red (160 + 100 * 0.1907 + 120 * 0.9772 + 200) / 3.1679 = 156.68
//     green (120 + 240 * 0.1907 + 40 * 0.9772) / 3.1679 = 64.67
//     blue (80 + 100 * 0.1907 + 200 * 0.9772 + 40) / 3.1679 = 105.59
//     -> (199, 156, 64, 105); a linear ramp gives (200, 155, 70, 103).
//   all, (2, 1) counted with its stored colour, total 4.0231 from 5 roots:
//     alpha 632.82 / 4.0231 = 157.29, red (496.33 + 85.52) / 4.0231 = 144.63,
//     green (204.86 + 85.52) / 4.0231 = 72.18,
//     blue (334.50 + 160 * 0.8552) / 4.0231 = 117.16 -> (157, 144, 72, 117);
//     a linear ramp gives (161, 145, 75, 114).
void
FractionalDisc(TestFrame& f)
{
    f.fillWith(Argb(255, 255, 255, 255));
    f.at(1, 0) = Argb(255, 160, 120, 80);
    f.at(1, 1) = Argb(255, 100, 240, 100);
    f.at(2, 1) = Argb(0, 100, 100, 160);
    f.at(1, 2) = Argb(255, 120, 40, 200);
    f.at(2, 2) = Argb(80, 200, 0, 40);
}

const Pixel8 kNone = Argb(0, 0, 0, 0);
const Pixel8 kShade = Argb(255, 200, 100, 50);

const Example kExamples[] = {
    {"truncation", 100, 100, Uniform(kShade), 1.3, 50.5, 50.5,
     Argb(255, 199, 99, 49), 4, Argb(255, 199, 99, 49), 4},
    {"default radius", 100, 100, Uniform(kShade), 10.8, 50, 50,
     kShade, 365, kShade, 365},
    {"rim is strict", 5, 5, CentreAndRim, 1.0, 2, 2, kNone, 1, kNone, 1},
    {"just inside the rim", 5, 5, CentreAndRim, 1.0000001, 2, 2,
     Argb(255, 30, 60, 90), 5, Argb(255, 30, 60, 90), 5},
    {"centre weighs nothing", 5, 5, CentreAndRim, 1.3, 2, 2,
     Argb(255, 30, 60, 90), 5, Argb(255, 30, 60, 90), 5},
    {"radius 0 acts as 0.5", 5, 5, CentreAndRim, 0, 2.25, 2,
     Argb(255, 250, 250, 250), 1, Argb(255, 250, 250, 250), 1},
    {"negative radius", 5, 5, CentreAndRim, -3, 2.25, 2,
     Argb(255, 250, 250, 250), 1, Argb(255, 250, 250, 250), 1},
    {"radius 0.49", 5, 5, CentreAndRim, 0.49, 2.25, 2,
     Argb(255, 250, 250, 250), 1, Argb(255, 250, 250, 250), 1},
    {"only the point itself", 5, 5, CentreAndRim, 0.925, 2, 2, kNone, 1, kNone, 1},
    {"corner", 4, 3, Corner, 1.3, 0, 0,
     Argb(255, 150, 75, 25), 3, Argb(127, 75, 37, 12), 5},
    {"transparent pixels", 3, 1, Transparent, 1.3, 1, 0,
     Argb(255, 240, 120, 60), 2, Argb(63, 82, 52, 37), 5},
    {"far outside", 100, 100, Uniform(kShade), 10.8, -100, -100, kNone, 0, kNone, 365},
    {"fractional weights along a row", 5, 1, FractionalRow, 1.3, 2.25, 0,
     Argb(200, 84, 35, 12), 3, Argb(66, 28, 11, 4), 7},
    {"fractional weights in a disc", 3, 3, FractionalDisc, 1.2, 1.25, 1.125,
     Argb(199, 156, 64, 105), 4, Argb(157, 144, 72, 117), 5},
};

}  // namespace



TEST(Sampler, WorkedExamples)
{
    for (const Example& e : kExamples) {
        TestFrame frame(e.width, e.height);
        e.paint(frame);
        {
            FakeHost host;
            uint32_t got = SampleDiscSkipEmpty(&host.in, &frame.buffer, e.radius, e.x, e.y);
            EXPECT_EQ(got, Packed(e.skipEmpty)) << e.what << ": skip empty";
            EXPECT_EQ(RootArguments(host).size(), e.skipEmptyRoots) << e.what << ": skip empty";
        }
        {
            FakeHost host;
            uint32_t got = SampleDiscAll(&host.in, &frame.buffer, e.radius, e.x, e.y);
            EXPECT_EQ(got, Packed(e.all)) << e.what << ": all";
            EXPECT_EQ(RootArguments(host).size(), e.allRoots) << e.what << ": all";
        }
    }
}



TEST(Sampler, CornerPackingAndScanOrder)
{
    TestFrame frame(4, 3);
    Corner(frame);
    {
        FakeHost host;
        EXPECT_EQ(SampleDiscSkipEmpty(&host.in, &frame.buffer, 1.3, 0, 0), 0x194B96FFu);
        // Limited to the layer: (0,0), then (1,0), then (0,1).
        EXPECT_EQ(RootArguments(host), (std::vector<double> {0, 1, 1}));
    }
    {
        FakeHost host;
        EXPECT_EQ(SampleDiscAll(&host.in, &frame.buffer, 1.3, 0, 0), 0x0C254B7Fu);
        // Rows ascending, then columns: (0,-1), (-1,0), (0,0), (1,0), (0,1).
        EXPECT_EQ(RootArguments(host), (std::vector<double> {1, 1, 0, 1, 1}));
    }
}



// The same examples on padded rows, bottom-up rows, and pixel memory that
// borders an unreadable page on either side: identical results, and a read
// outside the layer would fault.
TEST(Sampler, LayoutsAndGuardPages)
{
    for (Layout layout : {Layout::Packed, Layout::Padded, Layout::BottomUp})
        for (Guard guard : {Guard::Before, Guard::After})
            for (const Example& e : kExamples) {
                TestFrame frame(e.width, e.height, layout, guard);
                e.paint(frame);
                FakeHost host;
                EXPECT_EQ(SampleDiscSkipEmpty(&host.in, &frame.buffer, e.radius, e.x, e.y),
                          Packed(e.skipEmpty))
                    << e.what;
                EXPECT_EQ(SampleDiscAll(&host.in, &frame.buffer, e.radius, e.x, e.y),
                          Packed(e.all))
                    << e.what;
            }
}



TEST(Sampler, DiscsReachingPastEveryEdge)
{
    // A disc larger than the layer around each corner, beyond each edge and
    // at the centre, on memory that borders an unreadable page: every pixel
    // is read, none outside. The counted pixels are all alike, so the skip
    // mean is their colour (up to the truncation of one step); positions
    // outside the layer count as 0 in the other mean.
    auto near = [](int got, int want) { return got == want || got == want - 1; };
    for (Layout layout : {Layout::Packed, Layout::BottomUp})
        for (Guard guard : {Guard::Before, Guard::After}) {
            TestFrame frame(7, 5, layout, guard);
            frame.fillWith(kShade);
            double points[][2] = {{0, 0}, {6, 0}, {0, 4}, {6, 4}, {-3, 2}, {9, 2},
                                  {3, -3}, {3, 7}, {3.5, 2.5}};
            for (auto& p : points) {
                FakeHost host;
                uint32_t skip = SampleDiscSkipEmpty(&host.in, &frame.buffer, 12.8, p[0], p[1]);
                EXPECT_EQ(skip & 0xFF, 255u);
                EXPECT_TRUE(near(skip >> 8 & 0xFF, 200) && near(skip >> 16 & 0xFF, 100)
                            && near(skip >> 24, 50))
                    << std::hex << skip;
                uint32_t all = SampleDiscAll(&host.in, &frame.buffer, 12.8, p[0], p[1]);
                EXPECT_GT(all & 0xFF, 0u);
                EXPECT_LT(all & 0xFF, 255u);
                EXPECT_LT(all >> 8 & 0xFF, 200u);
            }
        }
}



TEST(Sampler, LayersWithoutPixels)
{
    for (auto [w, h] : {std::pair {0, 5}, {5, 0}, {0, 0}, {-1, 3}}) {
        ImageBuffer empty {};
        empty.width    = w;
        empty.height   = h;
        empty.rowBytes = 20;
        empty.data     = nullptr;  // any read would fault
        FakeHost host;
        EXPECT_EQ(SampleDiscSkipEmpty(&host.in, &empty, 10.8, 0, 0), 0u);
        EXPECT_EQ(host.calls.size(), 0u);
        EXPECT_EQ(SampleDiscAll(&host.in, &empty, 10.8, 0, 0), 0u);
    }
}



// A row offset beyond 2^31 bytes: addresses must be formed at pointer width.
TEST(Sampler, TallFrameRowOffsets)
{
    const int32_t width = 10000, height = 60000;
    const size_t rowBytes = size_t(width) * 4;
    size_t size = rowBytes * height;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    ImageBuffer layer {};
    layer.data     = static_cast<uint8_t*>(memory);
    layer.rowBytes = int32_t(rowBytes);
    layer.width    = width;
    layer.height   = height;
    ASSERT_GT(double(height - 1) * rowBytes, 2147483647.0);
    for (int32_t y = height - 4; y < height; ++y)
        for (int32_t x = 0; x < 4; ++x)
            std::memcpy(layer.data + size_t(y) * rowBytes + 4 * x, &kShade, 4);
    FakeHost host;
    EXPECT_EQ(SampleDiscSkipEmpty(&host.in, &layer, 1.3, 1, height - 2), Packed(kShade));
    munmap(memory, size);
}



// Radii and points the controls never produce: non-finite values, or scan
// bounds that do not fit 32-bit coordinates, give 0 without a host call.
// Bounds just inside the range are still scanned.
TEST(Sampler, ValuesOutsideTheScanRange)
{
    TestFrame frame(4, 4);
    frame.fillWith(kShade);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double radius, x, y;
        size_t allRoots;
    } cases[] = {
        {"nan radius", nan, 1, 1, 0},
        {"infinite radius", inf, 1, 1, 0},
        {"nan x", 10.8, nan, 1, 0},
        {"infinite y", 10.8, 1, -inf, 0},
        {"huge radius", 3e9, 1, 1, 0},
        {"huge x", 10.8, 1e300, 1, 0},
        {"last column past int32", 10.8, 2147483640.0, 1, 0},
        {"first row past int32", 10.8, 1, -2147483640.0, 0},
        {"last column at int32", 10.8, 2147483636.0, 1, 365},
        {"first row at int32", 10.8, 1, -2147483637.0, 365},
    };
    for (const Case& c : cases) {
        FakeHost host;
        EXPECT_EQ(SampleDiscSkipEmpty(&host.in, &frame.buffer, c.radius, c.x, c.y), 0u)
            << c.what;
        EXPECT_EQ(host.calls.size(), 0u) << c.what;
        EXPECT_EQ(SampleDiscAll(&host.in, &frame.buffer, c.radius, c.x, c.y), 0u) << c.what;
        EXPECT_EQ(host.calls.size(), c.allRoots) << c.what;
    }
}
