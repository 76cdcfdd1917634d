// The module's samplers against the reference samplers (one position at a
// time, as first written): on random layers, layouts, points, radii and
// hosts, both must give the same colour and hand squareRoot the same values
// in the same order, to the last bit.

#include "FakeHost.h"
#include "ReferenceSampler.h"
#include "Sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Layout = TestFrame::Layout;
using Guard  = TestFrame::Guard;

// How the host's squareRoot answers. Odd answers reach the samplers'
// handling of weights other than 0 and 1 anywhere in the disc.
enum class Root {
    Exact,
    // Now and then a value below 1, a negative one, NaN or infinity.
    Odd,
};

struct RecordingHost {
    static inline std::vector<double>* arguments = nullptr;
    static inline Root root                      = Root::Exact;
    static inline uint64_t counter               = 0;

    static double SquareRoot(double value)
    {
        arguments->push_back(value);
        double r = std::sqrt(value);
        if (root == Root::Odd) {
            switch (++counter % 41) {
            case 3: return 0.5;
            case 7: return -0.25;
            case 11: return std::nan("");
            case 13: return INFINITY;
            case 17: return 0.9999999999999999;
            case 19: return r * 0.37;
            default: break;
            }
        }
        return r;
    }
};

// The colour and the squareRoot arguments of one sampling.
struct Outcome {
    uint32_t colour;
    std::vector<double> arguments;
};

using SamplerFunction = uint32_t (*)(HostInput*, const ImageBuffer*, double, double, double);

Outcome
Run(SamplerFunction sampler, Root root, const ImageBuffer& layer, double radius, double x,
    double y)
{
    UtilityTable utilities{};
    utilities.squareRoot = &RecordingHost::SquareRoot;
    HostInput in{};
    in.utilities = &utilities;
    Outcome o{};
    RecordingHost::arguments = &o.arguments;
    RecordingHost::root      = root;
    RecordingHost::counter   = 0;
    o.colour                 = sampler(&in, &layer, radius, x, y);
    RecordingHost::arguments = nullptr;
    return o;
}

bool
SameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size()
           && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// What a layer holds. Bright layers push the sums across many powers of
// two; sparse ones leave most pixels transparent.
enum class Content { Noise, Bright, Sparse, Uniform, Dark };

void
Paint(TestFrame& frame, Content content, std::mt19937& random)
{
    std::uniform_int_distribution<int> byte(0, 255);
    const Pixel8 uniform = Argb(byte(random), byte(random), byte(random), byte(random));
    for (int32_t y = 0; y < frame.buffer.height; ++y)
        for (int32_t x = 0; x < frame.buffer.width; ++x) {
            Pixel8& p = frame.at(x, y);
            switch (content) {
            case Content::Noise: {
                uint32_t v = random();
                p = Argb(v % 13 == 0 ? 0 : v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
                break;
            }
            case Content::Bright:
                p = Argb(255, 250 + byte(random) % 6, 255, 240 + byte(random) % 16);
                break;
            case Content::Sparse:
                p = Argb(byte(random) < 200 ? 0 : 255, byte(random), byte(random), byte(random));
                break;
            case Content::Uniform: p = uniform; break;
            case Content::Dark: p = Argb(byte(random) % 3, byte(random) % 2, 0, 1); break;
            }
        }
}

struct Trial {
    std::string what;
    int32_t width, height;
    Layout layout;
    Content content;
    Root root;
    double radius, x, y;
};

std::string
Describe(const Trial& t)
{
    char text[200];
    std::snprintf(text, sizeof text, "%dx%d layout %d content %d root %d radius %.17g point (%.17g, %.17g)",
                  t.width, t.height, int(t.layout), int(t.content), int(t.root), t.radius, t.x, t.y);
    return text;
}

void
ExpectSameAsReference(const Trial& t, const ImageBuffer& layer)
{
    Outcome mine = Run(SampleDiscSkipEmpty, t.root, layer, t.radius, t.x, t.y);
    Outcome ref  = Run(ReferenceSampleDiscSkipEmpty, t.root, layer, t.radius, t.x, t.y);
    EXPECT_EQ(mine.colour, ref.colour) << "skip empty, " << Describe(t);
    EXPECT_TRUE(SameBits(mine.arguments, ref.arguments))
        << "skip empty squareRoot calls differ (" << mine.arguments.size() << " against "
        << ref.arguments.size() << "), " << Describe(t);
    mine = Run(SampleDiscAll, t.root, layer, t.radius, t.x, t.y);
    ref  = Run(ReferenceSampleDiscAll, t.root, layer, t.radius, t.x, t.y);
    EXPECT_EQ(mine.colour, ref.colour) << "all, " << Describe(t);
    EXPECT_TRUE(SameBits(mine.arguments, ref.arguments))
        << "all squareRoot calls differ (" << mine.arguments.size() << " against "
        << ref.arguments.size() << "), " << Describe(t);
}

}  // namespace



// Small layers in every layout, with points anywhere in and around them
// (whole, Fixed16 steps, arbitrary), radii from below the minimum to past
// the layer, and both hosts.
TEST(SamplerEquivalence, RandomLayersPointsAndRadii)
{
    std::mt19937 random(20261223);
    std::uniform_int_distribution<int> size(1, 90);
    std::uniform_int_distribution<int> pick(0, 4);
    for (int n = 0; n < 1500; ++n) {
        Trial t;
        t.width   = size(random);
        t.height  = n % 7 == 0 ? 1 : size(random);
        t.layout  = static_cast<Layout>(n % 3);
        t.content = static_cast<Content>(pick(random));
        t.root    = n % 4 == 3 ? Root::Odd : Root::Exact;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        switch (n % 4) {
        case 0: t.radius = std::floor(unit(random) * 70) + 0.8; break;  // a control value
        case 1: t.radius = unit(random) * 40; break;
        case 2: t.radius = unit(random) * 2 - 0.5; break;  // around the minimum
        default: t.radius = unit(random) * 120; break;
        }
        auto coordinate = [&](int32_t extent) {
            double v = (unit(random) * 1.6 - 0.3) * extent;
            switch (n % 3) {
            case 0: return std::round(v);
            case 1: return std::round(v * 65536) / 65536;  // a Fixed16 point
            default: return v;
            }
        };
        t.x = coordinate(t.width);
        t.y = coordinate(t.height);
        TestFrame frame(t.width, t.height, t.layout, Guard::After);
        Paint(frame, t.content, random);
        ExpectSameAsReference(t, frame.buffer);
        if (HasFailure())
            return;  // one clear report rather than hundreds
    }
}



// The radii the benchmarks time, on a layer the size of a UHD frame, with
// the disc inside, across an edge and around a corner.
TEST(SamplerEquivalence, UhdLayerAtTheControlRadii)
{
    std::mt19937 random(4096);
    for (Layout layout : {Layout::Packed, Layout::BottomUp}) {
        TestFrame frame(3840, 2160, layout);
        Paint(frame, Content::Noise, random);
        for (double radius : {10.8, 50.8, 200.8})
            for (auto [x, y] : {std::pair{1920.0, 1080.0}, {1920.3, 1080.7}, {3839.5, 17.25},
                                {0.0, 2159.0}, {-150.0, 1000.0}}) {
                Trial t{"uhd", 3840, 2160, layout, Content::Noise, Root::Exact, radius, x, y};
                ExpectSameAsReference(t, frame.buffer);
            }
    }
}
