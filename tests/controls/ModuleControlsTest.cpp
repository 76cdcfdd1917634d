// The controls library: text and typed values set the same controls the
// same way, a choice goes by any of its spellings, and a setting made
// again replaces the one before (as a page that moves a slider sets it).

#include "controls/ControlNames.h"
#include "controls/ModuleControls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tintpick;
using refhost::ParamDefinition;

namespace {

// Tintpick's five controls as the effect defines them, and a sixth
// slider with another range.
std::shared_ptr<const ModuleControls::Definitions>
Definitions()
{
    // The id is 0 throughout, so these tests address a control by its place in the list, counted
    // from 1.
    auto define = [](int32_t kind, std::string name, auto details) {
        ParamDefinition d;
        d.id      = 0;
        d.kind    = kind;
        d.name    = std::move(name);
        d.details = details;
        return d;
    };
    // The order is the numbering the tests rely on: 1 is the point, 2 the radius, 6 the gain.
    // Vector indexes are one lower, so control 3 is element 2. The checkbox has an empty name and
    // is known by its label.
    return std::make_shared<ModuleControls::Definitions>(ModuleControls::Definitions {
        define(KindPoint, "Sample Point", refhost::PointDefinition {50, 50, 50, 50, false}),
        define(KindFixedSlider, "Sample Radius",
               refhost::SliderDefinition {10, 0.5, 200, 0.5, 100, 10, 1, 0}),
        define(KindPopup, "Average Pixel Colors",
               refhost::PopupDefinition {1, 4, 1,
                                         {"Skip Empty", "All", "All Premultiplied",
                                          "Including Alpha"}}),
        define(KindCheckbox, "", refhost::CheckboxDefinition {false, false, "Maintain Original Alpha"}),
        define(KindFixedSlider, "Blend With Original",
               refhost::SliderDefinition {0, 0, 1, 0, 1, 0, 2, 1}),
        define(KindFixedSlider, "Gain", refhost::SliderDefinition {1, -4, 4, -4, 4, 1, 2, 0}),
    });
}

// Runs `set` and returns the message of the UsageError it throws, or an empty string when nothing
// is refused. An exception of another type passes through and fails the test.
std::string
Refusal(const std::function<void()>& set)
{
    try {
        set();
    } catch (const UsageError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ModuleControls, TextAndTypedValuesResolveAlikeAndRefuseAlike)
{
    // One object is set through text and the other through typed calls; both then face the same
    // expectations, which is what shows the two routes agree.
    ModuleControls text(Definitions()), typed(Definitions());
    ASSERT_TRUE(text.isTintpick());
    // Blanks around the pair and after its comma are accepted.
    text.setText(1, " 12.5, -3 ");
    typed.setPoint(1, 12.5, -3);
    text.setText(2, "7.25");
    typed.setNumber(2, 7.25);
    text.setText(3, "3");
    typed.setChoice(3, 3LL);
    text.setText(4, "yes");
    typed.setSwitch(4, true);
    text.setText(6, "-4");
    typed.setNumber(6, -4);
    for (const ModuleControls* c : {&text, &typed}) {
        // No frame number is needed here, because none of these settings has keyframes.
        ResolvedControls r = c->resolve(std::nullopt, 64, 48);
        EXPECT_EQ(r.x, 12.5);
        EXPECT_EQ(r.y, -3);
        EXPECT_EQ(r.radius, 7.25);
        EXPECT_EQ(r.mode, 3);
        EXPECT_EQ(r.modeName, "All Premultiplied");
        EXPECT_TRUE(r.maintainAlpha);
        EXPECT_EQ(r.blend, 0) << "an unset control keeps its default";
        // The sixth slider is read from the values by its control number.
        EXPECT_EQ(std::get<double>(*r.values.find(6)), -4);
    }

    // The same limits, each message naming the control and echoing the
    // value as it was given.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row makes one refused setting through text and one through a typed call, with a
    // fragment expected in each message. The two values need not be equal: the second row pairs
    // 0.25 with NaN, and the last tries the gain above its maximum as text and below its minimum
    // as a number. Text numbers are echoed with three decimals (200.500), typed ones in short form
    // (200.5).
    const struct {
        int32_t index;
        std::string text;
        std::function<void(ModuleControls&)> typed;
        std::string textMessage, typedMessage;
    } refused[] = {
        {2, "200.5", [](ModuleControls& c) { c.setNumber(2, 200.5); },
         "'Sample Radius' must be between 0.5 and 200.0; got 200.500",
         "'Sample Radius' must be between 0.5 and 200.0; got 200.5"},
        {2, "0.25", [&](ModuleControls& c) { c.setNumber(2, nan); }, "got 0.250", "got nan"},
        // Far beyond the range in the shortest form, and no minus sign on
        // a zero.
        {2, "1e308", [](ModuleControls& c) { c.setNumber(2, 1e308); }, "; got 1e+308",
         "; got 1e+308"},
        {2, "-0", [](ModuleControls& c) { c.setNumber(2, -0.0); }, "; got 0.000", "; got -0"},
        {1, "40000,0", [](ModuleControls& c) { c.setPoint(1, 40000, 0); },
         "must lie within -32768 to 32767 pixels; got 40000,0",
         "must lie within -32768 to 32767 pixels; got (40000, 0)"},
        {3, "5", [](ModuleControls& c) { c.setChoice(3, 5LL); },
         "'Average Pixel Colors' has choices 1 to 4; got 5", "has choices 1 to 4; got 5"},
        {3, "average", [](ModuleControls& c) { c.setChoice(3, std::string_view("average")); },
         "has no choice 'average'; choose one of skip-empty, all, all-premultiplied, "
         "including-alpha",
         "choose one of skip-empty, all, all-premultiplied, including-alpha (or a number from 1)"},
        {6, "4.01", [](ModuleControls& c) { c.setNumber(6, -4.01); },
         "'Gain' must be between -4.00 and 4.00; got 4.010", "got -4.01"},
    };
    // The rows run on the two objects set above, so the checks after the loop can tell whether a
    // refusal disturbed the earlier settings.
    for (const auto& r : refused) {
        // Had the value been accepted, the message would be empty and the search for its fragment
        // would fail.
        std::string fromText = Refusal([&] { text.setText(r.index, r.text); });
        std::string fromTyped = Refusal([&] { r.typed(typed); });
        EXPECT_NE(fromText.find(r.textMessage), std::string::npos) << fromText;
        EXPECT_NE(fromTyped.find(r.typedMessage), std::string::npos) << fromTyped;
    }
    // A refused value leaves the setting before it.
    EXPECT_EQ(text.resolve(std::nullopt, 64, 48).radius, 7.25);
    // Still the choice made at the start, although 5 and "average" were both refused for this
    // control in between.
    EXPECT_EQ(typed.resolve(std::nullopt, 64, 48).mode, 3);
    // A value of another kind is refused, naming both kinds.
    EXPECT_EQ(Refusal([&] { typed.setNumber(3, 1); }),
              "'Average Pixel Colors' is a popup, not a slider");
    // One past the last control: the message gives the valid range of numbers.
    EXPECT_NE(Refusal([&] { typed.setSwitch(7, true); }).find("numbered 1 to 6"),
              std::string::npos);
}

TEST(ModuleControls, AChoiceGoesByEverySpellingOfItsText)
{
    std::shared_ptr<const ModuleControls::Definitions> definitions = Definitions();
    // Element 2 is control 3. The reference stays valid because `definitions` holds the list for
    // the whole test.
    const refhost::PopupDefinition& popup = *(*definitions)[2].popup();
    // Case does not matter, nor whether words are joined by a hyphen, an underscore or a space;
    // blanks and line ends around the name are dropped.
    for (const char* name : {"all-premultiplied", "All Premultiplied", "ALL_PREMULTIPLIED",
                             " all premultiplied\t", "all-premultiplied\r\n"}) {
        EXPECT_EQ(FindChoice(popup, name), 3) << "'" << name << "'";
        // New objects for each spelling, so that a choice set by an earlier one cannot hide a
        // failure.
        ModuleControls text(definitions), typed(definitions);
        text.setText(3, name);
        typed.setChoice(3, std::string_view(name));
        EXPECT_EQ(text.resolve(std::nullopt, 1, 1).mode, 3) << name;
        EXPECT_EQ(typed.resolve(std::nullopt, 1, 1).mode, 3) << name;
    }
    // Zero means no match, which is free to use because choices count from 1. A name must match
    // whole: an extra word, missing separators or just part of it finds nothing.
    for (const char* name : {"", "all premultiplied x", "allpremultiplied", "premultiplied"})
        EXPECT_EQ(FindChoice(popup, name), 0) << "'" << name << "'";
}

TEST(ModuleControls, AControlGoesByItsNameSpeltAsAKeyword)
{
    std::shared_ptr<const ModuleControls::Definitions> definitions = Definitions();
    // name -> keyword; a checkbox without a name by its label
    for (auto [name, keyword] : {std::pair {"Sample Radius", "sample_radius"},
                                 {"Wait (seconds)", "wait_seconds"}, {"  3D--depth ", "3d_depth"},
                                 {"Gr\xc3\xb6\xc3\x9f" "e", "gr\xc3\xb6\xc3\x9f" "e"}, {"%", ""}})
        EXPECT_EQ(KeywordName(name), keyword) << name;
    // Index 0 means no such control. Control 4 has no name, so it is found through its label. As
    // with choices, the separators between words are required.
    for (auto [given, index] : {std::pair {"sample_radius", 2}, {"Sample-Radius", 2},
                                {"maintain_original_alpha", 4}, {"blend with original", 5},
                                {"gain", 6}, {"sampleradius", 0}, {"_", 0}})
        EXPECT_EQ(FindControlByKeyword(*definitions, given).index, index) << given;

    // Two names of one spelling are ambiguous.
    ModuleControls::Definitions twins = *definitions;
    // Changes a copy, so the shared definitions keep "Gain". Element 5 is control 6, whose new
    // name differs from that of control 5 only in case and a hyphen.
    twins[5].name = "Blend-with original";
    ControlLookup both = FindControlByKeyword(twins, "blend_with_original");
    // Both matches are reported, the lower number first, so a caller can name the two.
    EXPECT_EQ(std::pair(both.index, both.other), std::pair(5, 6));
}

TEST(ModuleControls, ASettingMadeAgainReplacesTheOneBefore)
{
    // One object goes through the whole test, each step starting from what the one before left.
    ModuleControls controls(Definitions());
    // Two keys, written frame:value: 5 at frame 1 and 25 at frame 10. The "--radius" given along
    // with them turns up in the refusal below.
    controls.setText(2, "1:5;10:25", {"--radius", "", ""});
    EXPECT_TRUE(controls.animated());
    EXPECT_EQ(Refusal([&] { controls.resolve(std::nullopt, 8, 8); }),
              "'Sample Radius' (--radius) has keyframes, which need frames: a frame sequence "
              "(--frames) or tintpick stream");
    // Frame 5 is 4 of the 9 frames between the keys, so the radius is 5 + 20 * 4/9, about 13.89.
    EXPECT_EQ(controls.resolve(5, 8, 8).radius, 5 + 20 * 4 / 9.0);
    // A plain number takes the place of both keys, so the control is no longer animated and
    // resolves without a frame again.
    controls.setNumber(2, 30);
    EXPECT_FALSE(controls.animated());
    // One track, not two: setting a control again does not add a second entry for it.
    ASSERT_EQ(controls.tracks().size(), 1u);
    EXPECT_EQ(controls.resolve(std::nullopt, 8, 8).radius, 30);
    controls.setCentre(1);
    // The centre is worked out from the size passed to resolve and keeps its fraction: a width of
    // 9 gives 4.5.
    EXPECT_EQ(controls.resolve(std::nullopt, 9, 4).x, 4.5);
    controls.reset(2);
    // After a reset the control has no setting, which shows as a null pointer, and resolve falls
    // back on the default of its definition.
    EXPECT_EQ(controls.setting(2), nullptr);
    EXPECT_EQ(controls.resolve(std::nullopt, 8, 8).radius, 10) << "back to the default";
    // A copy goes its own way: a render keeps the controls it started with.
    ModuleControls started = controls;
    // Made after the copy, so it must show in `controls` while `started` keeps the default blend
    // of 0.
    controls.setNumber(5, 0.5);
    EXPECT_EQ(started.resolve(std::nullopt, 8, 8).blend, 0);
    EXPECT_EQ(controls.resolve(std::nullopt, 8, 8).blend, 0.5);
}
