// Many threads rendering through one loaded Tintpick.so at once.
//
// The render command touches nothing but its arguments and its own locals,
// so renders of different frames with different controls may run side by
// side on one session, each thread's output the same as a render done
// alone. Every job here has its own input (size, row layout, pixels) and
// its own controls (point, radius, mode, maintained alpha, blend,
// downsampling); each is first rendered single-threaded, then all of them
// are rendered again by many threads at once, each thread walking the jobs
// in its own order, and every output is compared with the single-threaded
// one, so the module's render and its per-pixel functions run on many
// threads at a time. The test is meant for the ThreadSanitizer build, where
// any data race the module has is a report; elsewhere it still checks the
// outputs.
//
// Every frame stays below the size at which the reference host spreads one
// service call over its worker pool: that pool's synchronisation lives in a
// library built without ThreadSanitizer, which then reports races in
// whatever code the workers run, the host's own pixel loops included. The
// threads that race here are the test's own.

#include "refhost/Session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using refhost::Frame;
using refhost::FrameLayout;
using refhost::Session;

constexpr int kThreads       = 12;
constexpr int kJobs          = 24;
constexpr int kRoundsPerThread = 2;

struct Job {
    Frame input;
    refhost::tintpick::Controls controls;
    refhost::Downsample downsample;
};

Job
MakeJob(int j)
{
    static const FrameLayout layouts[] = {{0, false}, {12, false}, {0, true}, {20, true}};
    static const double blends[]       = {0, 0.25, 0.5, 0.99998, 1.0};
    // Every fourth job is larger, still under the host's parallel split
    // (16384 pixels for iterate).
    int32_t width  = j % 4 == 3 ? 120 : 17 + 5 * (j % 7);
    int32_t height = j % 4 == 3 ? 100 : 11 + 3 * (j % 5);
    Job job {Frame(width, height, layouts[j % 4]), {}, {}};
    uint32_t state = 0x9E3779B9u * static_cast<uint32_t>(j + 1);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            Pixel8 p;
            std::memcpy(&p, &state, 4);
            if (p.alpha < 60)
                p.alpha = 0;
            job.input.at(x, y) = p;
        }
    auto& k         = job.controls;
    k.x             = (j * 7) % width + 0.25 * (j % 4);
    k.y             = (j * 5) % height + 0.5 * (j % 2);
    k.radius        = 0.5 + (j * 3) % 16;
    k.mode          = j % 4 + 1;
    k.maintainAlpha = (j / 4) % 2 == 1;
    k.blend         = blends[j % 5];
    job.downsample  = j % 3 == 0 ? refhost::Downsample {1, 2} : refhost::Downsample {};
    return job;
}

}  // namespace



TEST(ConcurrentRenders, MatchRendersDoneAlone)
{
    auto module = std::make_shared<const refhost::Module>(TINTPICK_MODULE_PATH);
    Session session(module);
    session.defineParams();

    std::vector<Job> jobs;
    std::vector<Frame> alone;
    for (int j = 0; j < kJobs; ++j) {
        jobs.push_back(MakeJob(j));
        alone.push_back(session.render(jobs[j].input, jobs[j].controls.values(), jobs[j].downsample));
    }
    // The jobs must not all come out alike, or the comparison proves little.
    int distinct = 0;
    for (int j = 1; j < kJobs; ++j)
        distinct += refhost::Packed(alone[j].at(0, 0)) != refhost::Packed(alone[0].at(0, 0));
    ASSERT_GT(distinct, kJobs / 2);

    std::atomic<int> renders {0}, wrong {0};
    std::atomic<bool> go {false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < kRoundsPerThread; ++round)
                for (int n = 0; n < kJobs; ++n) {
                    // Each thread its own order: rotated, every other one reversed.
                    int j = (t % 2 == 0 ? n + t + round : kJobs - 1 - n + t + round) % kJobs;
                    Frame output = session.render(jobs[j].input, jobs[j].controls.values(),
                                                  jobs[j].downsample);
                    ++renders;
                    if (!output.samePixels(alone[j]))
                        ++wrong;
                }
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(renders.load(), kThreads * kRoundsPerThread * kJobs);
    EXPECT_EQ(wrong.load(), 0) << "of " << renders.load() << " renders on " << kThreads
                               << " threads";
    EXPECT_TRUE(session.diagnostics().entries().empty());
}
