// TintpickTest.cpp: the real Tintpick module through the reference host,
// from registration to rendered frames. Expected frames are worked out by
// hand from the effect's rules, not taken from a run.

#include "refhost/Markup.h"
#include "refhost/Session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace refhost;
using tintpick::Controls;

namespace {

// Extra bytes per row, then whether rows run bottom-up: tight and padded rows, each in both
// directions. A render must give the same pixels in all four.
const FrameLayout kLayouts[] = {{0, false}, {8, false}, {0, true}, {12, true}};

class TintpickTest : public testing::Test {
protected:
    // The module is loaded once for the whole suite; the tests open their own sessions on it, so
    // they share the loaded code but no session.
    static void SetUpTestSuite() { s_module = std::make_shared<Module>(TINTPICK_MODULE_PATH); }
    static void TearDownTestSuite() { s_module.reset(); }

    static std::shared_ptr<const Module> s_module;
};

std::shared_ptr<const Module> TintpickTest::s_module;

Frame
Row(std::initializer_list<Pixel8> pixels, FrameLayout layout = {})
{
    Frame frame(static_cast<int32_t>(pixels.size()), 1, layout);
    int32_t x = 0;
    for (Pixel8 p : pixels)
        frame.at(x++, 0) = p;
    return frame;
}

// Three pixels, the last transparent; sampled around the middle one with a
// radius of 0.5 (1.3 with the rim), the disc holds the middle (weight 0),
// its two neighbours and the two positions above and below, outside the
// layer (weight 1 each).
Frame
ThreePixels(FrameLayout layout = {})
{
    // The last pixel is transparent but keeps a colour of 90, so a mode that counts it shows a
    // different mean from one that skips it.
    return Row({MakePixel(255, 240, 120, 60), MakePixel(255, 1, 2, 3), MakePixel(0, 90, 90, 90)},
               layout);
}

Controls
AroundTheMiddle(int32_t mode)
{
    Controls c;
    c.x      = 1;
    c.y      = 0;
    c.radius = 0.5;
    c.mode   = mode;
    return c;
}

// A 3 x 3 frame: edges 100 grey, corners black, centre 250 (weight 0).
Frame
Cross(FrameLayout layout = {})
{
    // The fill supplies the black corners. The centre's 250 would show if it were weighted: the
    // mean over the eight others is 400 / 8 = 50, with the centre 650 / 9 = 72.
    Frame frame(3, 3, MakePixel(255, 0, 0, 0), layout);
    for (auto [x, y] : {std::pair{1, 0}, {0, 1}, {2, 1}, {1, 2}})
        frame.at(x, y) = MakePixel(255, 100, 100, 100);
    frame.at(1, 1) = MakePixel(255, 250, 250, 250);
    return frame;
}

std::string
Dump(const Frame& frame)
{
    std::string s;
    char text[16];
    for (int32_t y = 0; y < frame.height(); ++y)
        for (int32_t x = 0; x < frame.width(); ++x) {
            std::snprintf(text, sizeof text, "%08X ", Packed(frame.at(x, y)));
            s += text;
        }
    return s;
}

}  // namespace

TEST_F(TintpickTest, RegistersOneEffect)
{
    RegistrationResult registered = s_module->registrations();
    EXPECT_EQ(registered.result, 0);
    ASSERT_EQ(registered.entries.size(), 1u);
    const Registration& r = registered.entries[0];
    EXPECT_EQ(r.nameKey, "$$$/Vantor/Effect/Name/Tintpick=Tintpick");
    EXPECT_EQ(r.identifierName, "ZORV Tintpick");
    EXPECT_EQ(r.categoryKey, "$$$/Brindle/FiltersAndEffects/Category/Generate=Generate");
    EXPECT_EQ(r.entryPointName, "FilterMain");
    EXPECT_EQ(r.fourCharCode, 0x65464B54);
    EXPECT_EQ(r.fixedCodeA, 13);
    EXPECT_EQ(r.fixedCodeB, 17);
    EXPECT_EQ(r.extraValue, 0);
}

TEST_F(TintpickTest, AboutTextRawAndRendered)
{
    Session session(s_module);
    AboutText about = session.about();
    // raw still holds the markers, #{cr} and #{lf}; rendered has them turned into line feeds,
    // which is why the two are matched against different strings.
    EXPECT_TRUE(about.raw.starts_with("Tintpick, v1.0#{cr}#{cr}")) << about.raw;
    EXPECT_TRUE(about.raw.ends_with(
        "#{cr}#{cr}Colorize a layer with color sampled from the layer.#{lf}"))
        << about.raw;
    EXPECT_TRUE(about.rendered.starts_with("Tintpick, v1.0\n\n")) << about.rendered;
    EXPECT_TRUE(about.rendered.ends_with("\n\nColorize a layer with color sampled from the layer.\n"));
    EXPECT_NE(about.rendered.find("\xC2\xA9"), std::string::npos);
    EXPECT_NE(about.rendered.find(std::to_string(CurrentYear())), std::string::npos);
    EXPECT_EQ(about.rendered.find("#{"), std::string::npos);
    EXPECT_EQ(about.rendered.find("{{"), std::string::npos);
    EXPECT_EQ(RenderHostMarkup("#{copy} 2020-{{*CopyYear*}}#{lf}#{x}", 2031),
              "\xC2\xA9 2020-2031\n#{x}");
    // A range that starts in the current year is that one year.
    struct Case {
        const char* text;
        int year;
        const char* rendered;
    } years[] = {
        {"#{copy} 2026-{{*CopyYear*}} Vantor.", 2026, "\xC2\xA9 2026 Vantor."},
        {"2026-{{*CopyYear*}}", 2026, "2026"},
        {"#{copy} 2026-{{*CopyYear*}} Vantor.", 2027, "\xC2\xA9 2026-2027 Vantor."},
        {"12026-{{*CopyYear*}}", 2026, "12026-2026"},
        {"2026 {{*CopyYear*}}", 2026, "2026 2026"},
        {"{{*CopyYear*}}", 2026, "2026"},
    };
    // The start year merges with the current one only as a whole number joined by a hyphen: at
    // 2026, 12026- gives 12026-2026 and a space gives 2026 2026.
    for (const Case& c : years)
        EXPECT_EQ(RenderHostMarkup(c.text, c.year), c.rendered) << c.text;
}

TEST_F(TintpickTest, DefinesItsFiveControls)
{
    Session session(s_module);
    std::vector<ParamDefinition> d = session.defineParams();
    ASSERT_EQ(d.size(), 5u);
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_EQ(d[static_cast<std::size_t>(i)].id, i + 1);

    ASSERT_NE(d[0].point(), nullptr);
    EXPECT_EQ(d[0].name, "Sample Point");
    // The point's value and its default, each in x and y.
    EXPECT_EQ(d[0].point()->x, 50.0);
    EXPECT_EQ(d[0].point()->y, 50.0);
    EXPECT_EQ(d[0].point()->defaultX, 50.0);
    EXPECT_EQ(d[0].point()->defaultY, 50.0);
    EXPECT_FALSE(d[0].point()->restrictToLayer);

    const SliderDefinition* radius = d[1].slider();
    ASSERT_NE(radius, nullptr);
    EXPECT_EQ(d[1].name, "Sample Radius");
    EXPECT_EQ(radius->defaultValue, 10.0);
    // The allowed range reaches further than the slider: values up to 200 are valid while the
    // slider ends at 50.
    EXPECT_EQ(radius->allowedMinimum, 0.5);
    EXPECT_EQ(radius->allowedMaximum, 200.0);
    EXPECT_EQ(radius->sliderMaximum, 50.0);
    EXPECT_EQ(radius->precision, 1);
    EXPECT_EQ(radius->displayFlags, 0);
    EXPECT_EQ(d[1].flags, 0u);

    const PopupDefinition* mode = d[2].popup();
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(d[2].name, "Average Pixel Colors");
    EXPECT_EQ(mode->choiceCount, 4);
    // Choices count from 1, so this is Skip Empty, the same numbering as the mode values.
    EXPECT_EQ(mode->defaultChoice, 1);
    EXPECT_EQ(mode->choices, (std::vector<std::string>{"Skip Empty", "All",
                                                       "All Premultiplied", "Including Alpha"}));

    const CheckboxDefinition* keep = d[3].checkbox();
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(d[3].name, " ");
    EXPECT_EQ(keep->label, "Maintain Original Alpha");
    EXPECT_FALSE(keep->defaultValue);
    // The record is reused: the checkbox carries the popup's default in its
    // reserved int16 and the radius slider's ranges further on.
    int16_t reserved2;
    Fixed16 leftover;
    // The fields are copied out of the raw record by byte offset, since a cast to a wider type
    // there could break alignment and aliasing rules.
    std::memcpy(&reserved2, d[3].raw.data() + 0x3E, 2);
    std::memcpy(&leftover, d[3].raw.data() + 0x7C, 4);
    EXPECT_EQ(std::to_integer<int>(d[3].raw[0x3D]), 0);
    EXPECT_EQ(reserved2, 1);
    // 0x8000 is 0.5 in 16.16 fixed point, the least radius allowed above. A record cleared between
    // the calls would read 0 here.
    EXPECT_EQ(leftover, 0x8000);

    const SliderDefinition* blend = d[4].slider();
    ASSERT_NE(blend, nullptr);
    EXPECT_EQ(d[4].name, "Blend With Original");
    EXPECT_EQ(d[4].flags, 0x20u);
    EXPECT_EQ(blend->allowedMaximum, 1.0);
    EXPECT_EQ(blend->sliderMaximum, 1.0);
    EXPECT_EQ(blend->displayFlags, 1);
    EXPECT_TRUE(session.diagnostics().entries().empty());
}

TEST_F(TintpickTest, LocalizedTextsReachTheControlsAndAbout)
{
    // The literals are split after the escapes because a hex escape takes in all hex digits that
    // follow: without the break, \x9C would swallow the b and e of "ber".
    auto localization = std::make_shared<Localization>(Localization::parse(
        "$$$/Vantor/Tintpick/LStr/0000=\xC3\x9C" "ber Tintpick %ld.%ld#{lf}\n"
        "$$$/Vantor/Tintpick/LStr/0001=Point d'\xC3\xA9" "chantillon\n"
        "$$$/Vantor/Tintpick/LStr/0004=A|B|C|D\n",
        "test"));
    SessionOptions options;
    options.localization = localization;
    Session session(s_module, options);
    std::vector<ParamDefinition> d = session.defineParams();
    EXPECT_EQ(d[0].name, "Point d'\xC3\xA9" "chantillon");
    EXPECT_EQ(d[1].name, "Sample Radius");
    EXPECT_EQ(d[2].popup()->choices, (std::vector<std::string>{"A", "B", "C", "D"}));
    // The module fills the two %ld with 1 and 0, so a translation is a format string too, and its
    // conversions must suit those arguments.
    EXPECT_EQ(session.about().raw, "\xC3\x9C" "ber Tintpick 1.0#{lf}");
}

TEST_F(TintpickTest, RendersFramesWorkedOutByHand)
{
    const Pixel8 first = MakePixel(255, 240, 120, 60);
    struct Case {
        const char* what;
        // A function and not a frame, so the input can be built anew in each of the four layouts.
        Frame (*input)(FrameLayout);
        Controls controls;
        // {1, 2} is half resolution and halves the radius before the rim of 0.8 is added: 1 / 2 +
        // 0.8 = 1.3, against 1.8 at {1, 1}.
        Downsample downsample;
        std::vector<Pixel8> expected;  // row by row
    };
    auto mode    = [](int32_t m) { return AroundTheMiddle(m); };
    auto keeping = [](int32_t m) {
        Controls c       = AroundTheMiddle(m);
        c.maintainAlpha = true;
        return c;
    };
    // The blend is the share of the original, so 1.0 leaves the input as it was. In mode 1 the
    // sampled colour is the first pixel itself, which is why the left pixel comes out unchanged at
    // each ratio used.
    auto blending = [](double blend) {
        Controls c = AroundTheMiddle(tintpick::ModeSkipEmpty);
        c.blend    = blend;
        return c;
    };
    const Pixel8 all = MakePixel(255, 82, 52, 37);  // the mean over 4, alpha forced
    Controls cross;
    cross.x = cross.y = 1;
    // Around the centre the edges lie at distance 1 and the corners at about 1.41. Both are within
    // 1.8, but at 1.3 the corners drop out.
    cross.radius      = 1.0;
    const Case cases[] = {
        // Skip Empty averages the two opaque neighbours, each 255 alpha.
        {"mode 1", ThreePixels, mode(1), {}, {first, first, first}},
        // All: (240 + 90) / 4 = 82.5, (120 + 90) / 4 = 52.5, (60 + 90) / 4
        // = 37.5, alpha 255 / 4 = 63.75, each truncated; alpha then 255.
        {"mode 2", ThreePixels, mode(2), {}, {all, all, all}},
        // Premultiplied by 63: 82 * 63 / 255 = 20.3, 52 * 63 / 255 = 12.8,
        // 37 * 63 / 255 = 9.1, floored.
        {"mode 3", ThreePixels, mode(3), {}, std::vector(3, MakePixel(255, 20, 12, 9))},
        {"mode 4", ThreePixels, mode(4), {}, std::vector(3, MakePixel(63, 82, 52, 37))},
        {"mode 2, alpha kept", ThreePixels, keeping(2), {},
         {all, all, MakePixel(0, 82, 52, 37)}},
        // Scaled: (255 + 1) * 63 >> 8 = 63; a source alpha of 0 stays 0.
        {"mode 4, alpha scaled", ThreePixels, keeping(4), {},
         {MakePixel(63, 82, 52, 37), MakePixel(63, 82, 52, 37), MakePixel(0, 82, 52, 37)}},
        // Half and half, halves rounding up: (240 + 1 + 1) / 2 = 121,
        // (120 + 2 + 1) / 2 = 61.5, (60 + 3 + 1) / 2 = 32, (255 + 0 + 1)
        // / 2 = 128, (240 + 90 + 1) / 2 = 165.5, ...
        {"blend 0.5", ThreePixels, blending(0.5), {},
         {first, MakePixel(255, 121, 61, 32), MakePixel(128, 165, 105, 75)}},
        {"blend 1.0 copies", ThreePixels, blending(1.0), {},
         {first, MakePixel(255, 1, 2, 3), MakePixel(0, 90, 90, 90)}},
        // 0.99999 is the ratio 0xFFFF, which already counts as a copy.
        {"blend 0xFFFF copies", ThreePixels, blending(0.99999), {},
         {first, MakePixel(255, 1, 2, 3), MakePixel(0, 90, 90, 90)}},
        // Radius 1 at full resolution is 1.8: the four edges and the four
        // corners, (4 * 100) / 8 = 50. At half resolution 1.3: the edges.
        {"full resolution", Cross, cross, {1, 1},
         std::vector(9, MakePixel(255, 50, 50, 50))},
        {"half resolution", Cross, cross, {1, 2},
         std::vector(9, MakePixel(255, 100, 100, 100))},
    };
    // One session serves all 11 cases in four layouts, 44 renders in a row, so state left by one
    // render would show in a later one.
    Session session(s_module);
    for (const Case& c : cases) {
        for (FrameLayout layout : kLayouts) {
            Frame input  = c.input(layout);
            Frame output = session.render(input, c.controls.values(), c.downsample);
            Frame expected(input.width(), input.height());
            for (std::size_t i = 0; i < c.expected.size(); ++i)
                expected.at(static_cast<int32_t>(i) % input.width(),
                            static_cast<int32_t>(i) / input.width()) = c.expected[i];
            EXPECT_TRUE(output.samePixels(expected))
                << c.what << ", rowBytes " << input.rowBytes() << ": got " << Dump(output)
                << "expected " << Dump(expected);
        }
    }
    EXPECT_TRUE(session.diagnostics().entries().empty());
}

TEST_F(TintpickTest, UniformFrameRendersToItsOwnColour)
{
    Session session(s_module);
    // The mean of equal opaque pixels is that pixel, with nothing lost to truncation. The default
    // disc, radius 10 about (50, 50), lies well inside the layer, so no transparent outside
    // positions take part.
    const Pixel8 colour = MakePixel(255, 200, 100, 50);
    Frame input(100, 100, colour);
    for (int32_t mode : {tintpick::ModeSkipEmpty, tintpick::ModeAll}) {
        Controls controls;  // the defaults: (50, 50), radius 10
        controls.mode = mode;
        // Into a padded, bottom-up output whose padding must stay as it is.
        Frame output(100, 100, FrameLayout{16, true});
        for (std::byte& b : output.storage())
            b = std::byte{0x5C};
        session.render(input, output, controls.values());
        EXPECT_TRUE(output.samePixels(input)) << "mode " << mode;
        // A row is 100 * 4 = 400 bytes of pixels and 16 of padding, 416 in all, so bytes 400 to
        // 415 of each stored row must still hold the marker.
        for (int32_t row = 0; row < 100; ++row)
            for (int32_t i = 400; i < 416; ++i)
                ASSERT_EQ(std::to_integer<int>(output.storage()[std::size_t(row) * 416 + i]),
                          0x5C);
    }
}

TEST_F(TintpickTest, RendersConcurrentlyOnOneSession)
{
    Session session(s_module);
    session.defineParams();
    const Frame input = ThreePixels();
    // The third pixel's result for modes 1 to 4, at index mode - 1. The four differ, so a render
    // that picked up another thread's mode is counted as wrong.
    const Pixel8 expected[] = {MakePixel(255, 240, 120, 60), MakePixel(255, 82, 52, 37),
                               MakePixel(255, 20, 12, 9), MakePixel(63, 82, 52, 37)};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // t is captured by value, as the loop changes it while threads run. The rest is shared by
    // reference, so session and input must outlive the joins below.
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // At the same i, neighbouring threads ask for different modes: threads 0 to 3
                // start with 1, 2, 3 and 4.
                int32_t m    = (t + i) % 4 + 1;
                Frame output = session.render(input, AroundTheMiddle(m).values());
                if (Packed(output.at(2, 0)) != Packed(expected[m - 1]))
                    ++wrong;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
}

// A host service's failure comes back through the module as a typed
// error; the session stays usable and is released as usual.
TEST_F(TintpickTest, ServiceFailuresComeBackAsCommandErrors)
{
    Session session(s_module);
    std::vector<ParamRecord> records =
        BuildParamRecords(*session.definitions(), Controls().values());
    Frame input(4, 4);
    records[0].u.layer = input.buffer();
    // The module gets an array of pointers into records, which must not grow after this or the
    // pointers would dangle.
    std::vector<ParamRecord*> params;
    for (ParamRecord& r : records)
        params.push_back(&r);
    CommandResult result = session.runCommand(CmdRender, params.data(), nullptr);
    EXPECT_EQ(result.code, 1002);  // fill into a null output buffer

    Frame wrongSize(4, 3);
    // A wrong output size shows as a C++ std::invalid_argument, not as a command code.
    EXPECT_THROW(session.render(input, wrongSize, Controls().values()), std::invalid_argument);
    // The default point (50, 50) is far outside this 4 x 4 layer; the render has to cope with that
    // as well.
    EXPECT_NO_THROW(session.render(input, Controls().values()));
    // close reports handles the module still held; the failed command must not have left one
    // behind.
    EXPECT_TRUE(session.close().leakedHandles.empty());
}
