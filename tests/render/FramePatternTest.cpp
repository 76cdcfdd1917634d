// Frame patterns, ranges and chunks, as the render command reads them, and
// the CPUs it renders on.

#include "render/CpuCount.h"
#include "render/FramePattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <optional>
#include <filesystem>
#include <fstream>

#include <unistd.h>
#include <cstdint>

using tintpick::CgroupCpuLimit;
using tintpick::FormatFrameRange;
using tintpick::FramePattern;
using tintpick::FramesOfChunk;
using tintpick::ParseChunk;
using tintpick::ParseFrameRange;
using tintpick::PatternError;

TEST(FramePattern, FileNames)
{
    // A width after a leading zero, or a run of # signs, pads with zeros and is a minimum; a plain
    // width as in %4d does not pad, so frame 12 is "12". %% and %# stand for the plain characters,
    // which lets a name hold a # that is not a field.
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
        {"50%.png", 9, "50%.png", false},
        {"a.%s.png", 9, "a.%s.png", false},
        {"issue%#403.png", 9, "issue#403.png", false},
        {"take%#%04d.png", 3, "take#0003.png", true},
    };
    for (const Case& c : cases) {
        FramePattern p(c.pattern);
        EXPECT_EQ(p.isSequence(), c.sequence) << c.pattern;
        EXPECT_EQ(p.fileFor(c.frame), c.file) << c.pattern;
    }
    // Back from a file name to its frame: only the pattern's own spelling.
    struct Back {
        const char* pattern;
        const char* file;
        // Empty where the name is not what the pattern would write for a frame: frame 7 under %04d
        // is 0007, so 007 and 00007 are refused, while 12345 simply outgrows the width.
        std::optional<long> frame;
    } backs[] = {
        {"shot.%04d.exr", "shot.0007.exr", 7},     {"shot.%04d.exr", "shot.12345.exr", 12345},
        {"shot.%04d.exr", "shot.007.exr", {}},     {"shot.%04d.exr", "shot.00007.exr", {}},
        {"shot.%d.exr", "shot.7.exr", 7},          {"shot.%d.exr", "shot.07.exr", {}},
        {"shot.%04d.exr", "shot.0007.exr.bak", {}}, {"shot.%04d.exr", "shot..exr", {}},
        {"shot.%04d.exr", "shot.00a7.exr", {}},    {"d/%02d", "d/42", 42},
        {"still.png", "still.png", {}},
    };
    for (const Back& b : backs)
        EXPECT_EQ(FramePattern(b.pattern).frameOf(b.file), b.frame) << b.pattern << " " << b.file;

    // Two fields, a width with no conversion and %4x are errors, whereas a.%s.png above is taken
    // as plain text.
    for (const char* bad : {"a.%04d.%04d.png", "a.####.%d.png", "a.%04d.####.png", "a.##.##.png",
                            "a.%04.png", "a.%4x.png"})
        EXPECT_THROW(FramePattern {bad}, PatternError) << bad;
    // Named in full: taken, this pattern named "./.0003.png" for frame 3,
    // a hidden file in the current folder.
    try {
        FramePattern {"out.%04d.####.png"};
        ADD_FAILURE() << "a second frame field was taken";
    } catch (const PatternError& e) {
        EXPECT_STREQ(e.what(), "'out.%04d.####.png' has two frame fields, '%04d' and '####': a "
                               "sequence's file names hold one frame number");
    }
}

TEST(FrameRange, ListsSpansAndSteps)
{
    EXPECT_EQ(ParseFrameRange("5").expand(), (std::vector<long> {5}));
    EXPECT_EQ(ParseFrameRange("1-4").expand(), (std::vector<long> {1, 2, 3, 4}));
    EXPECT_EQ(ParseFrameRange("1-9x4").expand(), (std::vector<long> {1, 5, 9}));
    EXPECT_EQ(ParseFrameRange("1-10x4").expand(), (std::vector<long> {1, 5, 9}));
    EXPECT_EQ(ParseFrameRange("0-2,10,20-21").expand(), (std::vector<long> {0, 1, 2, 10, 20, 21}));
    EXPECT_EQ(ParseFrameRange("5,5").expand(), (std::vector<long> {5}));
    // Order is as given and a repeat is dropped where it comes again: 10, then 1 and 3, then 4
    // alone from 3-4, and nothing from the last 1.
    EXPECT_EQ(ParseFrameRange("10,1-4x2,3-4,1").expand(), (std::vector<long> {10, 1, 3, 4}));
    for (const char* bad : {"", "a", "1-", "5-1", "1-5x0", "1-5x", "1,,2", "1-2,", "-3", "1 - 2",
                            "1-99999999999", "0-999999999"})
        EXPECT_THROW(ParseFrameRange(bad), PatternError) << bad;
}

// A range too long, or a frame past the last number, says what the limit
// is rather than what it expected.
TEST(FrameRange, ALimitPassedIsNamed)
{
    // The count is of frames asked for, before repeats are dropped: 1-6000000 twice is refused as
    // 12000000 though it names half as many.
    struct Case {
        const char* range;
        const char* message;
    } cases[] = {
        {"1-2000000000", "frame 2000000000 is past the last frame number there can be, 999999999"},
        {"0-999999999", "1000000000 frames, more than the 10000000 one render takes"},
        {"1-6000000,1-6000000", "12000000 frames, more than the 10000000 one render takes"},
    };
    for (const Case& c : cases) {
        std::string message;
        try {
            ParseFrameRange(c.range);
        } catch (const PatternError& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << c.range << ": " << message;
    }
}

// Ten million frames are a span or two, not a list: planned at once, each
// frame found by its place, the chunks cut out of the spans.
TEST(FrameRange, LongRangesAreSpansNotLists)
{
    tintpick::FrameList frames = ParseFrameRange("1-9999999");
    EXPECT_EQ(frames.size(), 9999999u);
    EXPECT_EQ(frames.spans().size(), 1u);
    EXPECT_EQ(frames[0], 1);
    EXPECT_EQ(frames[9999998], 9999999);
    EXPECT_TRUE(frames.contains(5000000));
    EXPECT_FALSE(frames.contains(10000000));
    // Chunk 3 of 4, counted from 0: 9999999 = 4 * 2500000 - 1, so the first three chunks take
    // 2500000 frames each and the last starts at frame 7500001 with one fewer.
    tintpick::FrameList chunk = FramesOfChunk(frames, {3, 4});
    EXPECT_EQ(chunk.size(), 2499999u);
    EXPECT_EQ(chunk.front(), 7500001);
    EXPECT_EQ(chunk.back(), 9999999);
    EXPECT_EQ(FormatFrameRange(ParseFrameRange("1-9000000,5-8x2,100-900000x7")), "1-9000000");
    EXPECT_EQ(FormatFrameRange(ParseFrameRange("1-99x2,50-60")), "1-99x2,50-60x2");
    // 1-20x3 ends at 19, the last frame it reaches; of 1-10 the frames 1, 4, 7 and 10 are already
    // taken, which leaves three pairs.
    EXPECT_EQ(FormatFrameRange(ParseFrameRange("1-20x3,1-10")), "1-19x3,2-3,5-6,8-9");
}

// Overlapping spans, with steps, against the frames listed one by one:
// each frame once, where it first appears.
TEST(FrameRange, OverlappingSpansListEachFrameOnce)
{
    std::mt19937 random(17);
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text;
        std::vector<long> expected;
        std::set<long> seen;
        int spans = 1 + int(random() % 5);
        for (int i = 0; i < spans; ++i) {
            // Starts below 60, lengths below 70 and steps of 1 to 7 keep the frames under 129,
            // close enough for the spans to overlap often.
            long first = long(random() % 60), last = first + long(random() % 70),
                 step = 1 + long(random() % 7);
            text += (i ? "," : "") + std::to_string(first) + "-" + std::to_string(last) + "x"
                    + std::to_string(step);
            // The plain model to check against: insert's second is true on a frame's first
            // appearance, which keeps the order of appearance.
            for (long f = first; f <= last; f += step)
                if (seen.insert(f).second)
                    expected.push_back(f);
        }
        tintpick::FrameList frames = ParseFrameRange(text);
        EXPECT_EQ(frames.expand(), expected) << text;
        ASSERT_EQ(frames.size(), expected.size()) << text;
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(frames[i], expected[i]) << text << " at " << i;
        // Writing the list out and parsing it again must give back the same frames in the same
        // order.
        EXPECT_EQ(ParseFrameRange(FormatFrameRange(frames)).expand(), expected) << text;
    }
}

// Every frame falls in exactly one chunk, in order, and the chunk sizes
// differ by at most one, for lists shorter than, equal to and longer than
// the number of chunks.
TEST(FrameChunks, SplitEveryFrameOnceIntoNearEqualParts)
{
    struct Case {
        size_t frames;
        long chunks;
    } cases[] = {{1, 1}, {40, 4}, {41, 4}, {43, 4}, {10, 3}, {3, 5}, {0, 2}, {7, 7}, {1000, 13}};
    for (const Case& c : cases) {
        std::vector<long> frames;
        // Frames 100, 102, 104 and so on, so a chunk made of positions in place of frame numbers
        // would not match.
        for (size_t i = 0; i < c.frames; ++i)
            frames.push_back(100 + 2 * long(i));
        std::vector<long> joined;
        size_t smallest = SIZE_MAX, largest = 0;
        for (long i = 0; i < c.chunks; ++i) {
            std::vector<long> part = FramesOfChunk(frames, {i, c.chunks});
            joined.insert(joined.end(), part.begin(), part.end());
            smallest = std::min(smallest, part.size());
            largest  = std::max(largest, part.size());
        }
        std::string what = std::to_string(c.frames) + " frames in " + std::to_string(c.chunks);
        EXPECT_EQ(joined, frames) << what;
        // 41 frames in 4 chunks are 11, 10, 10 and 10; 3 in 5 leave two chunks empty, which is
        // allowed.
        EXPECT_LE(largest - smallest, 1u) << what;
    }
    // Ten in three is 4, 3 and 3, the extra frame going to the front, so chunk 1 starts at 5.
    EXPECT_EQ(FramesOfChunk({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 3}), (std::vector<long> {5, 6, 7}));
}

TEST(FrameChunks, ParsesIndexOfCount)
{
    // The index counts from 0 and must stay below the count, so 3/4 is the last of four and 4/4 is
    // refused.
    EXPECT_EQ(ParseChunk("0/1").index, 0);
    EXPECT_EQ(ParseChunk("3/4").index, 3);
    EXPECT_EQ(ParseChunk("3/4").count, 4);
    for (const char* bad : {"", "4/4", "5/4", "0/0", "-1/4", "1", "1/", "/4", "a/b", "1/4/2",
                            "1 / 4", "1/4x"})
        EXPECT_THROW(ParseChunk(bad), PatternError) << bad;
}

TEST(FrameRange, FormatsSpans)
{
    EXPECT_EQ(FormatFrameRange(std::vector<long> {}), "");
    EXPECT_EQ(FormatFrameRange({7}), "7");
    EXPECT_EQ(FormatFrameRange({1, 2, 3, 5, 7, 8}), "1-3,5,7-8");
}

// The cgroup v2 CPU quota of a process's cgroup and those above it, from a
// hierarchy laid out in a temporary folder.
TEST(CpuCount, CgroupQuotaOfTheProcessAndItsParents)
{
    namespace fs = std::filesystem;
    fs::path root = fs::path(testing::TempDir()) / ("cgroup-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "farm/slot/job");
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next check; writing again replaces the old content.
    auto write = [&](const fs::path& file, const char* text) { std::ofstream(root / file) << text; };
    // cpu.max holds a quota and a period; max means no quota.
    write("cpu.max", "max 100000\n");
    write("farm/slot/job/cpu.max", "max 100000\n");
    EXPECT_EQ(CgroupCpuLimit(root, "0::/farm/slot/job\n"), std::nullopt) << "no quota";
    write("farm/cpu.max", "800000 100000\n");
    // 800000 / 100000 = 8. farm/slot has no cpu.max yet, and that level is passed over.
    EXPECT_EQ(CgroupCpuLimit(root, "0::/farm/slot/job\n"), 8u) << "a parent's quota";
    write("farm/slot/cpu.max", "150000 100000\n");
    // 150000 / 100000 = 1.5 becomes 2, and 2 is less than the parent's 8.
    EXPECT_EQ(CgroupCpuLimit(root, "0::/farm/slot/job\n"), 2u) << "the smallest, rounded up";
    write("farm/slot/job/cpu.max", "50000 100000\n");
    // Half a CPU gives 1. The text also lacks its line feed here.
    EXPECT_EQ(CgroupCpuLimit(root, "0::/farm/slot/job"), 1u) << "at least one";
    // The 0:: line is the one that counts. Limits below /farm do not apply to a process in /farm
    // itself, so the answer is 8 again.
    EXPECT_EQ(CgroupCpuLimit(root, "4:memory:/x\n1:cpu:/\n0::/farm\n"), 8u) << "hybrid layout";
    // /farm has a quota, yet a line that does not begin with 0:: is not followed.
    EXPECT_EQ(CgroupCpuLimit(root, "1:cpu:/farm\n"), std::nullopt) << "cgroup v1 only";
    EXPECT_EQ(CgroupCpuLimit(root, "0::/not/there\n"), std::nullopt);
    fs::remove_all(root);
}
