// ControlsTest.cpp: user values to the records a render hands the module.

#include "refhost/Controls.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace refhost;

namespace {

// A point, a slider and a popup, as a module might define them.
std::vector<ParamDefinition>
Definitions()
{
    // The point's default is never read by the record test, which gives this control a value of
    // its own.
    ParamDefinition point;
    point.id      = 1;
    point.kind    = KindPoint;
    point.name    = "Where";
    point.details = PointDefinition{50, 50, 12.5, -3, true};
    ParamDefinition slider;
    slider.id      = 2;
    slider.kind    = KindFixedSlider;
    slider.name    = "How much";
    slider.flags   = ParamFlagStartCollapsed;
    // The 0.25 is the default that the record test expects back as 0x4000.
    slider.details = SliderDefinition{0, 0, 1, 0, 1, 0.25, 1, 1};
    ParamDefinition popup;
    popup.id      = 3;
    popup.kind    = KindPopup;
    popup.name    = "Which";
    // Choices count from 1: the default 2 is "b", and the range test accepts 3 but not 0.
    popup.details = PopupDefinition{1, 3, 2, {"a", "b", "c"}};
    // The order matters. The records follow the layer at index 0, so these land at 1, 2 and 3,
    // where each id happens to equal its index.
    return {point, slider, popup};
}

}  // namespace

TEST(ToFixed16, RoundsToNearestAndRefusesWhatDoesNotFit)
{
    EXPECT_EQ(ToFixed16(0.5), 0x8000);
    EXPECT_EQ(ToFixed16(1.0), 0x10000);
    // -0.5 * 65536 is -32768, whose 32-bit pattern is 0xFFFF8000. The literal is unsigned, hence
    // the cast.
    EXPECT_EQ(ToFixed16(-0.5), static_cast<Fixed16>(0xFFFF8000));
    EXPECT_EQ(ToFixed16(0.3), 19661);  // 19660.8
    EXPECT_EQ(ToFixed16(1.0 / 131072.0), 1);  // half a step rounds away from zero
    // The product is about 2147483646.69, which rounds up to the largest value that fits.
    EXPECT_EQ(ToFixed16(32767.99998), 0x7FFFFFFF);
    // 32768 * 65536 is 2^31, one more than a signed 32-bit number holds.
    EXPECT_THROW(ToFixed16(32768.0), std::out_of_range);
    // NaN compares false with both bounds, so a check that only looks for too small or too large
    // would let it through.
    EXPECT_THROW(ToFixed16(std::nan("")), std::out_of_range);
}

TEST(BuildParamRecords, SetsGivenValuesAndDefaultsByIndex)
{
    std::vector<ParamDefinition> definitions = Definitions();
    ControlValues values;
    // Only the point gets a value. The slider and the popup must fall back to their defaults.
    values.set(1, PointControl{3.5, 200});
    std::vector<ParamRecord> records = BuildParamRecords(definitions, values);
    // Three definitions plus the input layer.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].kind, KindLayer);
    EXPECT_EQ(records[1].id, 1);
    EXPECT_EQ(records[1].kind, KindPoint);
    // 3.5 * 65536 = 229376 = 0x38000.
    EXPECT_EQ(records[1].u.point.x, 0x38000);
    EXPECT_EQ(records[1].u.point.y, 200 << 16);
    EXPECT_EQ(records[2].kind, KindFixedSlider);
    EXPECT_EQ(records[2].u.slider.value, 0x4000);  // the default, 0.25
    EXPECT_EQ(records[2].flags, ParamFlagStartCollapsed);
    EXPECT_STREQ(records[2].name, "How much");
    EXPECT_EQ(records[3].u.popup.value, 2);  // the default choice
}

TEST(BuildParamRecords, RefusesValuesThatDoNotSuitTheirControl)
{
    std::vector<ParamDefinition> definitions = Definitions();
    // The type decides, not the number: 1 lies within the slider's range, but the slider takes a
    // double and the popup an int32_t.
    EXPECT_THROW(BuildParamRecords(definitions, ControlValues().set(2, int32_t{1})),
                 std::invalid_argument);
    EXPECT_THROW(BuildParamRecords(definitions, ControlValues().set(3, 1.0)),
                 std::invalid_argument);
    // Index 4 is one past the last control.
    EXPECT_THROW(BuildParamRecords(definitions, ControlValues().set(4, true)),
                 std::invalid_argument);
    // Index 0 is the input layer, which takes no value from the user.
    EXPECT_THROW(BuildParamRecords(definitions, ControlValues().set(0, true)),
                 std::invalid_argument);
}

TEST(RangeProblems, NamesValuesOutsideTheAllowedRange)
{
    std::vector<ParamDefinition> definitions = Definitions();
    // Both values sit on the upper end of their range, which is allowed.
    EXPECT_TRUE(RangeProblems(definitions, ControlValues().set(2, 1.0).set(3, int32_t{3})).empty());
    std::vector<std::string> problems =
        RangeProblems(definitions, ControlValues().set(2, 1.5).set(3, int32_t{0}));
    // Values out of range are reported, not thrown, and come in the order of the controls.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("How much"), std::string::npos);
    EXPECT_NE(problems[1].find("choice 0"), std::string::npos);
}
