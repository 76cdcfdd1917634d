// Keyframed controls: the interpolation other tools are compared against,
// plain linear in the control's own units and held at both ends.

#include "controls/Keyframes.h"

#include <gtest/gtest.h>

using namespace tintpick;

namespace {

// Builds a track for control 1. Keys go in as listed, with no sorting here, and a track counts as
// animated from two keys up.
ControlTrack
Track(std::vector<ControlTrack::Key> keys)
{
    ControlTrack t;
    t.index    = 1;
    t.keys     = std::move(keys);
    // Counts the member, since the parameter has been moved from by now.
    t.animated = t.keys.size() > 1;
    return t;
}

}  // namespace

TEST(KeyframeTest, SlidersInterpolateLinearlyAndHoldAtTheEnds)
{
    // Spans of 3 and 7 frames differ on purpose: frame 16 lies 3/7 of the way from 2.0 to 0.5,
    // about 1.357.
    ControlTrack t = Track({{10, 1.0, false}, {13, 2.0, false}, {20, 0.5, false}});
    const std::pair<long, double> cases[] = {
        {-5, 1.0}, {10, 1.0}, {11, 1.0 + 1.0 / 3}, {12, 1.0 + 2.0 / 3}, {13, 2.0},
        {16, 2.0 - 1.5 * 3 / 7}, {20, 0.5}, {99, 0.5},
    };
    for (auto [frame, expected] : cases)
        EXPECT_DOUBLE_EQ(std::get<double>(ValueAt(t, frame, 8, 8)), expected) << "frame " << frame;
}

TEST(KeyframeTest, PointsInterpolateEachCoordinateAndCenterFollowsTheFrame)
{
    // The second key is a centre key: its value comes from the 333 by 187 frame, (166.5, 93.5),
    // not from its empty point.
    ControlTrack t = Track({{0, refhost::PointControl {0, 100}, false},
                            {4, refhost::PointControl {}, true}});
    auto at = [&](long frame) { return std::get<refhost::PointControl>(ValueAt(t, frame, 333, 187)); };
    EXPECT_DOUBLE_EQ(at(1).x, 166.5 / 4);
    EXPECT_DOUBLE_EQ(at(1).y, 100 + (93.5 - 100) / 4);
    EXPECT_DOUBLE_EQ(at(4).x, 166.5);
    EXPECT_DOUBLE_EQ(at(9).y, 93.5);
}
