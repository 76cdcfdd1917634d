// The split of a render's threads between frames in flight and each
// frame's codecs: within the CPUs and --threads, all of them for one
// frame, a frame per CPU for a long sequence.

#include "render/RunBudget.h"

#include <gtest/gtest.h>

namespace {

TEST(ThreadBudget, SplitsTheCpusBetweenFramesAndCodecs)
{
    struct Case {
        size_t frames;
        unsigned threads, cpus;
        unsigned inFlight, codec;
    };
    for (const Case& c : {
             Case {1, 0, 15, 1, 15},     // one frame: every CPU to its codecs
             Case {100, 0, 15, 15, 1},   // a long sequence: a frame per CPU
             Case {4, 0, 15, 4, 3},      // a short one: the CPUs shared out
             Case {100, 2, 15, 2, 1},    // --threads 2: two threads in all
             Case {1, 1, 15, 1, 1},      // --threads 1, one picture: one thread
             Case {1, 4, 15, 1, 4},      // --threads 4, one picture: its codecs take 4
             Case {4, 8, 15, 4, 2},      // 4 frames, --threads 8: 2 codec threads each
             Case {1, 30, 15, 1, 15},    // more threads than CPUs: the CPUs
             Case {100, 30, 15, 30, 1},  // more frames than CPUs: one codec thread
             Case {0, 0, 15, 1, 15},     // nothing to render
             Case {8, 0, 1, 1, 1},       // one CPU
         }) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, --threads " + std::to_string(c.threads)
                     + ", " + std::to_string(c.cpus) + " CPUs");
        tintpick::ThreadBudget b = tintpick::SplitThreads(c.frames, c.threads, c.cpus);
        EXPECT_EQ(b.frames, c.inFlight);
        EXPECT_EQ(b.codecThreads, c.codec);
    }
}

}  // namespace
