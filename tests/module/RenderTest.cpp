// The render command: host calls on every path, the fill colour each mode
// makes, and the per-pixel functions.

#include "EntryPoint.h"
#include "FakeHost.h"
#include "Render.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr Fixed16 kHalfRadius = 0x8000;  // 0.5: a disc of 1.3 at full size

// A 5 x 5 layer sampled at (2, 2) with the radius control at 0.5: the disc
// holds the centre (weight 0) and its four neighbours (weight 1 each), so
// the mean of those four comes out exact.
struct Scene {
    TestFrame layer {5, 5};
    TestFrame output {5, 5};
    FakeHost host;
    // Members are built in declaration order, so params has to stay below layer, whose buffer it
    // is given.
    RenderParams params {layer.buffer};

    explicit Scene(Pixel8 sampled)
    {
        layer.fillWith(sampled);
        // This start colour is not one that the tests using outputIs expect, so a pixel the
        // command never wrote shows up as a mismatch.
        output.fillWith(Argb(1, 2, 3, 4));
        params.setPoint(2, 2);
        params.setRadius(kHalfRadius);
    }

    // Runs the whole command through the entry point, as a host would. It resets nothing, so a
    // test may change a control and render again, but the recorded calls and the output carry
    // over.
    ErrorCode render()
    {
        return FilterMain(CmdRender, &host.in, &host.out, params.pointers,
                          &output.buffer);
    }

    // Compares all 25 pixels row by row and stops at the first difference. The position and both
    // colours are reported here because the caller's EXPECT_TRUE would only say false.
    bool outputIs(const std::function<Pixel8(int x, int y)>& expected)
    {
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                if (!(output.at(x, y) == expected(x, y))) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is "
                                  << ToString(output.at(x, y)) << ", expected "
                                  << ToString(expected(x, y));
                    return false;
                }
        return true;
    }
};

// Keeps the host calls in their order but drops squareRoot. Sampling makes one such call per
// position it weighs, which would bury the one or two calls that tell the paths apart.
std::vector<Service>
PixelCalls(const FakeHost& host)
{
    std::vector<Service> result;
    for (Service s : host.sequence())
        if (s != Service::SquareRoot)
            result.push_back(s);
    return result;
}

}  // namespace



TEST(Render, PathsAndTheirHostCalls)
{
    using S = Service;
    // The ratio decides first: 0xFFFF and above copies the layer, whatever maintain says. Below
    // that the colour is sampled and laid down, by iterate when maintain is nonzero and by fill
    // otherwise. Blend follows only for ratios from 1 to 0xFFFE. A failing service ends the
    // command with its own code, so "fill fails" at 0x8000 lists no blend.
    struct Case {
        const char* what;
        Fixed16 ratio;
        int32_t maintain;
        ErrorCode failWith;  // of the first pixel service
        std::vector<Service> calls;
        ErrorCode result;
        // Whether squareRoot is called at all. The copy path returns without looking at the
        // sampled colour, so it must not pay for the sampling.
        bool samples;
    } cases[] = {
        {"ratio 1.0", 0x10000, 0, 0, {S::Copy}, 0, false},
        {"ratio 0xFFFF", 0xFFFF, 0, 0, {S::Copy}, 0, false},
        {"ratio 0xFFFF, maintained", 0xFFFF, 1, 0, {S::Copy}, 0, false},
        {"large ratio", 0x7FFFFFFF, 0, 0, {S::Copy}, 0, false},
        {"copy fails", 0xFFFF, 0, 31, {S::Copy}, 31, false},
        {"ratio 0xFFFE", 0xFFFE, 0, 0, {S::Fill, S::Blend}, 0, true},
        {"ratio 0", 0, 0, 0, {S::Fill}, 0, true},
        {"negative ratio", -1, 0, 0, {S::Fill}, 0, true},
        {"most negative", int32_t(0x80000000), 0, 0, {S::Fill}, 0, true},
        {"ratio 1", 1, 0, 0, {S::Fill, S::Blend}, 0, true},
        {"fill fails", 0x8000, 0, 12, {S::Fill}, 12, true},
        {"fill fails at 0", 0, 0, 12, {S::Fill}, 12, true},
        {"maintained", 0x8000, 1, 0, {S::Iterate, S::Blend}, 0, true},
        {"maintained, ratio 0", 0, 1, 0, {S::Iterate}, 0, true},
        {"maintained, any value", 0, -5, 0, {S::Iterate}, 0, true},
        {"iterate fails", 0x8000, 1, -9, {S::Iterate}, -9, true},
    };
    for (const Case& c : cases) {
        // A fresh scene per case keeps scripted errors and recorded calls from leaking into the
        // next one.
        Scene scene(Argb(255, 10, 20, 30));
        scene.params.setBlend(c.ratio);
        scene.params.setMaintainAlpha(c.maintain);
        // The service to fail is the first one the case expects, so calls must not be empty when
        // failWith is set.
        if (c.failWith != 0)
            scene.host.script(c.calls[0], {c.failWith});
        EXPECT_EQ(scene.render(), c.result) << c.what;
        EXPECT_EQ(PixelCalls(scene.host), c.calls) << c.what;
        EXPECT_EQ(scene.host.count(Service::SquareRoot) > 0, c.samples) << c.what;
    }
}



TEST(Render, ArgumentsOfEachPixelService)
{
    Scene scene(Argb(255, 10, 20, 30));
    // The layer is compared by address: the services must be handed the buffer inside the
    // parameter record itself, not a local copy of it.
    const ImageBuffer* layer = &scene.params.records[0].u.layer;
    void* effectRef          = scene.host.in.effectRef;

    // 0xFFFE is the highest ratio that still blends, so one render shows both the fill and the
    // blend.
    scene.params.setBlend(0xFFFE);
    ASSERT_EQ(scene.render(), ErrNone);
    const Call& fill = scene.host.only(Service::Fill);
    EXPECT_EQ(fill.pointers[0], effectRef);
    EXPECT_EQ(fill.pointers[2], nullptr) << "no area: the whole buffer";
    EXPECT_EQ(fill.pointers[3], &scene.output.buffer);
    const Call& blend = scene.host.only(Service::Blend);
    EXPECT_EQ(blend.pointers[0], effectRef);
    // The output is both an input and the destination of the blend: the fill has just been written
    // there, and the layer is mixed into it in place. Blending before filling would lose the
    // layer's share.
    EXPECT_EQ(blend.pointers[1], &scene.output.buffer);
    EXPECT_EQ(blend.pointers[2], layer);
    EXPECT_EQ(blend.integers[0], 0xFFFE);
    EXPECT_EQ(blend.pointers[3], &scene.output.buffer);

    scene.host.calls.clear();
    // The ratio is still 0xFFFE, so this render blends too; only the iterate call is looked at.
    scene.params.setMaintainAlpha(1);
    ASSERT_EQ(scene.render(), ErrNone);
    const Call& iterate = scene.host.only(Service::Iterate);
    EXPECT_EQ(iterate.pointers[0], &scene.host.in) << "iterate takes the input record";
    EXPECT_EQ(iterate.integers[0], 0);
    EXPECT_EQ(iterate.integers[1], 5);
    EXPECT_EQ(iterate.pointers[1], layer);
    EXPECT_EQ(iterate.pointers[2], nullptr);
    EXPECT_EQ(iterate.pointers[4], &scene.output.buffer);

    scene.host.calls.clear();
    // Maintain is still on, which shows again that a full ratio takes the copy path first.
    scene.params.setBlend(0x10000);
    ASSERT_EQ(scene.render(), ErrNone);
    const Call& copy = scene.host.only(Service::Copy);
    EXPECT_EQ(copy.pointers[0], effectRef);
    EXPECT_EQ(copy.pointers[1], layer);
    EXPECT_EQ(copy.pointers[2], &scene.output.buffer);
    EXPECT_EQ(copy.pointers[3], nullptr);
    EXPECT_EQ(copy.pointers[4], nullptr);
    EXPECT_TRUE(scene.outputIs([](int, int) { return Argb(255, 10, 20, 30); }));
}



// The fill colour of each mode, from a sampled colour that comes out exact.
TEST(Render, FillColourByMode)
{
    // Modes 1 and 2 force the fill opaque, and 4 keeps the sampled alpha. Mode 3 multiplies each
    // colour by alpha / 255, rounds down, then makes it opaque: 100 at alpha 128 is 50.2, so 50,
    // and 128 at alpha 254 is 127.5, so 127. A mode outside 1 to 4 gives opaque black.
    struct Case {
        const char* what;
        int32_t mode;
        Pixel8 sampled;
        Pixel8 fill;
    } cases[] = {
        {"skip empty", 1, Argb(128, 255, 100, 1), Argb(255, 255, 100, 1)},
        {"all", 2, Argb(128, 255, 100, 1), Argb(255, 255, 100, 1)},
        {"premultiplied", 3, Argb(128, 255, 100, 1), Argb(255, 128, 50, 0)},
        {"premultiplied, floored", 3, Argb(254, 255, 128, 2), Argb(255, 254, 127, 1)},
        {"premultiplied, alpha 0", 3, Argb(0, 200, 100, 50), Argb(255, 0, 0, 0)},
        {"including alpha", 4, Argb(128, 255, 100, 1), Argb(128, 255, 100, 1)},
        {"including alpha 0", 4, Argb(0, 200, 100, 50), Argb(0, 200, 100, 50)},
        {"mode 0", 0, Argb(128, 255, 100, 1), Argb(255, 0, 0, 0)},
        {"mode 5", 5, Argb(128, 255, 100, 1), Argb(255, 0, 0, 0)},
        {"mode -1", -1, Argb(128, 255, 100, 1), Argb(255, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        Scene scene(c.sampled);
        scene.params.setMode(c.mode);
        ASSERT_EQ(scene.render(), ErrNone) << c.what;
        EXPECT_EQ(scene.host.only(Service::Fill).colour, c.fill) << c.what;
        // The ratio is not set here, so this also counts on its starting value leaving nothing of
        // the layer visible.
        EXPECT_TRUE(scene.outputIs([&](int, int) { return c.fill; })) << c.what;
        bool sampled = c.mode >= 1 && c.mode <= 4;
        // Five calls are the centre and its four neighbours; the diagonals, at distance 1.41, lie
        // outside 1.3. An unknown mode has no use for a colour and must not sample.
        EXPECT_EQ(scene.host.count(Service::SquareRoot), sampled ? 5u : 0u) << c.what;
    }
}



TEST(Render, SkipEmptyIgnoresTransparentPixelsAllDoesNot)
{
    // The four neighbours: two opaque, two transparent with bright colour.
    for (int32_t mode : {1, 2, 3, 4}) {
        Scene scene(Argb(255, 0, 0, 0));
        scene.layer.at(1, 2) = Argb(255, 100, 0, 0);
        scene.layer.at(3, 2) = Argb(255, 0, 100, 0);
        scene.layer.at(2, 1) = scene.layer.at(2, 3) = Argb(0, 200, 200, 200);
        scene.params.setMode(mode);
        ASSERT_EQ(scene.render(), ErrNone);
        // Indexed by mode - 1. Mode 1 averages the two opaque pixels: red (100 + 0) / 2 = 50. The
        // others average all four: red (100 + 0 + 200 + 200) / 4 = 125, blue 400 / 4 = 100, alpha
        // 510 / 4 = 127 after truncation. Mode 3 then scales by that alpha: 125 * 127 / 255 = 62
        // and 100 * 127 / 255 = 49.
        Pixel8 expected[] = {Argb(255, 50, 50, 0), Argb(255, 125, 125, 100),
                             Argb(255, 62, 62, 49), Argb(127, 125, 125, 100)};
        EXPECT_EQ(scene.host.only(Service::Fill).colour, expected[mode - 1]) << mode;
    }
}



TEST(Render, MaintainedAlpha)
{
    // Only mode 4 changes the source alpha, scaling it by the fill's: source 254 with fill 128
    // gives (255 * 128) >> 8 = 127. The other modes, the unknown 7 included, pass it through and
    // replace just the colour.
    struct Case {
        int32_t mode;
        Pixel8 sampled;
        // The alpha written in this column is not used; alphaOf and alphaAt supply it.
        Pixel8 rgb;                // the fill colour's red, green, blue
        uint8_t alphaOf[4];        // output alpha for source alpha 0, 128, 254, 255
    } cases[] = {
        {1, Argb(128, 10, 20, 30), Argb(0, 10, 20, 30), {0, 128, 254, 255}},
        {2, Argb(128, 10, 20, 30), Argb(0, 10, 20, 30), {0, 128, 254, 255}},
        {3, Argb(128, 10, 20, 30), Argb(0, 5, 10, 15), {0, 128, 254, 255}},
        {4, Argb(128, 10, 20, 30), Argb(0, 10, 20, 30), {0, 64, 127, 128}},
        {4, Argb(254, 10, 20, 30), Argb(0, 10, 20, 30), {0, 127, 253, 254}},
        {7, Argb(128, 10, 20, 30), Argb(0, 0, 0, 0), {0, 128, 254, 255}},
    };
    const uint8_t sourceAlpha[4] = {0, 128, 254, 255};
    for (const Case& c : cases) {
        Scene scene(c.sampled);
        // Corners lie outside the disc: their alpha is free to vary.
        scene.layer.at(0, 0).alpha = sourceAlpha[0];
        scene.layer.at(4, 0).alpha = sourceAlpha[1];
        scene.layer.at(0, 4).alpha = sourceAlpha[2];
        scene.layer.at(4, 4).alpha = sourceAlpha[3];
        scene.params.setMode(c.mode);
        scene.params.setMaintainAlpha(1);
        ASSERT_EQ(scene.render(), ErrNone) << "mode " << c.mode;
        auto alphaAt = [&](int x, int y) -> uint8_t {
            if (x == 0 && y == 0) return c.alphaOf[0];
            if (x == 4 && y == 0) return c.alphaOf[1];
            if (x == 0 && y == 4) return c.alphaOf[2];
            if (x == 4 && y == 4) return c.alphaOf[3];
            // The rest of the layer has the sampled alpha.
            uint32_t a = c.sampled.alpha;
            // Away from the corners source and fill alpha are the same number, so mode 4 combines
            // it with itself: 128 gives (129 * 128) >> 8 = 64.
            return c.mode == 4 ? uint8_t(((a + 1) * a) >> 8) : uint8_t(a);
        };
        EXPECT_TRUE(scene.outputIs([&](int x, int y) {
            return Argb(alphaAt(x, y), c.rgb.red, c.rgb.green, c.rgb.blue);
        })) << "mode " << c.mode;
    }
}



// ((a + 1) * fill) >> 8, a shift and not a division: 254 with 254 gives 253
// where a division by 255 would give 254.
TEST(Render, ScaleSourceAlphaArithmetic)
{
    struct Case {
        uint8_t source, fill, expected;
    } cases[] = {{0, 128, 0}, {128, 128, 64}, {255, 128, 128}, {254, 254, 253},
                 {1, 1, 0}, {0, 255, 0}, {255, 0, 0}};
    for (const Case& c : cases) {
        // Fill and source have different colours, so the result also proves that red, green and
        // blue come from the fill.
        Pixel8 fill = Argb(c.fill, 7, 8, 9), source = Argb(c.source, 1, 2, 3), out {};
        EXPECT_EQ(ScaleSourceAlpha(&fill, 0, 0, &source, &out), ErrNone);
        EXPECT_EQ(out, Argb(c.expected, 7, 8, 9)) << int(c.source) << " " << int(c.fill);
    }
    // Both identities hold for every byte. (a + 1) * 255 is 256 * a + (255 - a), and the remainder
    // stays below 256, so the shift leaves a. With a source of 255 the product is exactly 256 * a.
    for (int a = 0; a < 256; ++a) {
        Pixel8 opaque = Argb(255, 0, 0, 0), given = Argb(a, 0, 0, 0), out {};
        ScaleSourceAlpha(&opaque, 0, 0, &given, &out);
        EXPECT_EQ(out.alpha, a) << "a fill alpha of 255 keeps the source alpha";
        ScaleSourceAlpha(&given, 0, 0, &opaque, &out);
        EXPECT_EQ(out.alpha, a) << "a source alpha of 255 gives the fill alpha";
    }
    Pixel8 fill = Argb(9, 7, 8, 9), source = Argb(77, 1, 2, 3), out {};
    EXPECT_EQ(KeepSourceAlpha(&fill, 3, 4, &source, &out), ErrNone);
    EXPECT_EQ(out, Argb(77, 7, 8, 9));
    // In place: the source pixel is the output pixel.
    Pixel8 inPlace = Argb(200, 1, 2, 3);
    ScaleSourceAlpha(&fill, 0, 0, &inPlace, &inPlace);
    // The source alpha has to be read before the output is written: (201 * 9) >> 8 is 7, whereas
    // copying the fill over first would leave (10 * 9) >> 8 = 0.
    EXPECT_EQ(inPlace, Argb((201 * 9) >> 8, 7, 8, 9));
}



TEST(Render, ProgressCountIsTheHeightAsInt16)
{
    // The final count wraps at 16 bits: 40000 - 65536 = -25536, and 65536 becomes 0. The expected
    // values pin that wrap down rather than a clamp.
    struct Case {
        int32_t height, final;
    } cases[] = {{1, 1}, {32767, 32767}, {32768, -32768}, {40000, -25536},
                 {65536, 0}, {65537, 1}};
    for (const Case& c : cases) {
        // One pixel wide, so that even the tallest frame stays small.
        TestFrame layer(1, c.height), output(1, c.height);
        FakeHost host;
        host.script(Service::Iterate, {5});  // no pixel work needed
        RenderParams params(layer.buffer);
        params.setMaintainAlpha(1);
        params.setPoint(0, 0);
        EXPECT_EQ(FilterMain(CmdRender, &host.in, &host.out, params.pointers,
                             &output.buffer),
                  5);
        EXPECT_EQ(host.only(Service::Iterate).integers[1], c.final) << c.height;
    }
}



// The radius is (num / den) * value + 0.8 pixels; the point is not scaled.
// Counting squareRoot calls against a lattice count shows the radius used.
TEST(Render, DownsampledRadius)
{
    // Counts the whole-pixel offsets strictly inside the radius, with the samplers' minimum of
    // 0.5. This equals the number of squareRoot calls only while the point lies on whole
    // coordinates. A radius of 10.8 gives 365; -9.2 is raised to 0.5 and gives 1, the point
    // itself.
    auto latticeInside = [](double r) {
        if (r < 0.5)
            r = 0.5;
        int n = 0, e = int(r) + 2;
        for (int i = -e; i <= e; ++i)
            for (int j = -e; j <= e; ++j)
                n += double(i * i + j * j) < r * r;
        return size_t(n);
    };
    // The radius control keeps its starting value of 10, so 3/4 gives 7.5 + 0.8 = 8.3.
    struct Case {
        int32_t num;
        uint32_t den;
        double radius;  // in pixels
    } cases[] = {
        {1, 1, 10.8},
        {1, 2, 5.8},
        {1, 4, 3.3},
        {3, 4, 8.3},
        {-1, 1, -9.2},                // 0xFFFFFFFF reads as -1
        {1, 0x80000000u, 0.8},        // a denominator of 2^31, not negative
        {1, 0, 10.8},                 // no denominator: full resolution
        {0, 0, 10.8},
    };
    for (const Case& c : cases) {
        TestFrame layer(100, 100), output(100, 100);
        layer.fillWith(Argb(255, 1, 1, 1));
        FakeHost host;
        // Only the horizontal scale is set, and the expected radius follows from it alone.
        host.in.downsampleXNum = c.num;
        host.in.downsampleXDen = c.den;
        RenderParams params(layer.buffer);
        // Mode 2 weighs positions outside the layer and transparent ones too, so the count depends
        // on the radius and not on where the layer ends.
        params.setMode(2);
        EXPECT_EQ(FilterMain(CmdRender, &host.in, &host.out, params.pointers,
                             &output.buffer),
                  ErrNone);
        EXPECT_EQ(host.count(Service::SquareRoot), latticeInside(c.radius))
            << c.num << "/" << c.den;
    }
}
