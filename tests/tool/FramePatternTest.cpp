// Frame patterns and ranges, as the render command reads them.

#include "FramePattern.h"

#include <gtest/gtest.h>

using tintpick::FramePattern;
using tintpick::ParseFrameRange;
using tintpick::PatternError;

// Tables of patterns and range strings are checked against the file names and frame lists they
// must give, and malformed ones must throw PatternError.
TEST(FramePattern, FileNames)
{
    // A width without a zero adds no spaces, so %4d gives shot.12.png for frame 12; %% is a
    // literal percent and makes no sequence.
    struct Case {
        const char* pattern;
        long frame;
        const char* file;
        bool sequence;
    } cases[] = {
        {"shot.%04d.exr", 7, "shot.0007.exr", true},
        {"shot.####.exr", 7, "shot.0007.exr", true},
        {"shot.#.png", 12, "shot.12.png", true},
        {"shot.%d.png", 12, "shot.12.png", true},
        {"shot.%4d.png", 12, "shot.12.png", true},
        {"%06d", 123456, "123456", true},
        {"50%%/f.%03d.tif", 5, "50%/f.005.tif", true},
        {"still.png", 9, "still.png", false},
        {"100%%.png", 9, "100%.png", false},
    };
    for (const Case& c : cases) {
        FramePattern p(c.pattern);
        EXPECT_EQ(p.isSequence(), c.sequence) << c.pattern;
        EXPECT_EQ(p.fileFor(c.frame), c.file) << c.pattern;
    }
    // The braces matter: FramePattern(bad) as a statement would declare a variable named bad.
    for (const char* bad : {"a.%04d.%04d.png", "a.####.%d.png", "50%.png", "a.%s.png", "a.%04.png"})
        EXPECT_THROW(FramePattern {bad}, PatternError) << bad;
}

TEST(FrameRange, ListsSpansAndSteps)
{
    EXPECT_EQ(ParseFrameRange("5"), (std::vector<long> {5}));
    // The outer parentheses keep the macro from splitting its arguments at the list's commas.
    EXPECT_EQ(ParseFrameRange("1-4"), (std::vector<long> {1, 2, 3, 4}));
    EXPECT_EQ(ParseFrameRange("1-9x4"), (std::vector<long> {1, 5, 9}));
    // After 9 the next step is 13, past 10, so the end is not listed.
    EXPECT_EQ(ParseFrameRange("1-10x4"), (std::vector<long> {1, 5, 9}));
    EXPECT_EQ(ParseFrameRange("0-2,10,20-21"), (std::vector<long> {0, 1, 2, 10, 20, 21}));
    // The last range is well formed but spans 1000000000 frames.
    for (const char* bad : {"", "a", "1-", "5-1", "1-5x0", "1-5x", "1,,2", "1-2,", "-3", "1 - 2",
                            "1-99999999999", "0-999999999"})
        EXPECT_THROW(ParseFrameRange(bad), PatternError) << bad;
}
