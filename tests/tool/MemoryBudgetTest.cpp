// The memory a run may take: the size flag, the cgroup's limits and the
// machine's available memory, and how frames share a budget: as many at
// once as fit, a frame too large for it refused, and frames that grow
// beyond what they started with never waiting for each other for ever.

#include "render/MemoryLimit.h"

#include "imagefiles/ImageFiles.h"
#include "imagefiles/memory/MemoryBudget.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tintpick;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

TEST(MemoryLimit, SizesReadAsUsersWriteThem)
{
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"600M", 600 * MiB},      {"600m", 600 * MiB},     {"2G", 2048 * MiB},
        {"1.5GiB", 1536 * MiB},   {"512MB", 512 * MiB},    {"800k", 800 * 1024},
        {"1T", 1024 * 1024 * MiB}, {"1000000", 1000000},   {"64B", 64},
        {"", std::nullopt},       {"0", std::nullopt},     {"M", std::nullopt},
        {"12X", std::nullopt},    {"-5M", std::nullopt},   {"1.2.3G", std::nullopt},
        {"5 G", std::nullopt},    {"5MiBs", std::nullopt}, {"99999999999T", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseMemorySize(c.text), c.bytes) << "'" << c.text << "'";
}

class CgroupFolders : public testing::Test {
protected:
    void SetUp() override
    {
        root = fs::path(testing::TempDir()) / ("tintpick-memory-" + std::to_string(getpid()));
        fs::remove_all(root);
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    fs::path root;
};

TEST_F(CgroupFolders, TheSmallestLimitOfTheCgroupAndThoseAboveIt)
{
    fs::path v2 = root / "v2", v1 = root / "v1";
    // cgroup v2: "max" sets nothing; a parent's limit holds for its children.
    write(v2 / "farm/slot/job/memory.max", "max\n");
    write(v2 / "farm/memory.max", "8589934592\n");
    EXPECT_EQ(CgroupMemoryLimit(v2, v1, "0::/farm/slot/job\n"), uint64_t(8) << 30);
    write(v2 / "farm/slot/job/memory.max", "1073741824\n");
    EXPECT_EQ(CgroupMemoryLimit(v2, v1, "0::/farm/slot/job\n"), uint64_t(1) << 30);
    EXPECT_EQ(CgroupMemoryLimit(v2, v1, "0::/elsewhere\n"), std::nullopt);

    // cgroup v1's memory controller, and its "no limit" (2^63 less a page).
    write(v1 / "batch/memory.limit_in_bytes", "9223372036854771712\n");
    EXPECT_EQ(CgroupMemoryLimit(v2, v1, "4:memory:/batch\n0::/\n"), std::nullopt);
    write(v1 / "batch/memory.limit_in_bytes", "536870912\n");
    EXPECT_EQ(CgroupMemoryLimit(v2, v1, "5:cpu,memory:/batch\n"), uint64_t(512) << 20);
    // Both set: the smaller.
    EXPECT_EQ(CgroupMemoryLimit(v2, v1, "4:memory:/batch\n0::/farm/slot/job\n"),
              uint64_t(512) << 20);
}

TEST(MemoryLimit, MeminfoFieldsAreInBytes)
{
    const std::string meminfo = "MemTotal:  24678064 kB\nMemFree:  1000 kB\n"
                                "MemAvailable:   20927260 kB\nBuffers: 5 kB\n";
    EXPECT_EQ(MeminfoField(meminfo, "MemTotal"), uint64_t(24678064) * 1024);
    EXPECT_EQ(MeminfoField(meminfo, "MemAvailable"), uint64_t(20927260) * 1024);
    EXPECT_EQ(MeminfoField("MemTotal: 5 kB\n", "MemAvailable"), std::nullopt);
    EXPECT_EQ(MeminfoField("VmSize:\t  1024 kB\n", "VmSize"), uint64_t(1) << 20);
}

// The default is three quarters of the least of what does not shift under
// the process, and says which one that is.
TEST(MemoryLimit, TheDefaultComesFromTheLeastOfTheLimitsAndSaysWhich)
{
    constexpr uint64_t G = uint64_t(1) << 30;
    struct Case {
        MemorySources sources;
        uint64_t bytes;
        const char* basis;
    } cases[] = {
        {{std::nullopt, 16 * G, std::nullopt, std::nullopt}, 12 * G,
         "the machine's physical memory of 16 GiB"},
        {{4 * G, 16 * G, std::nullopt, std::nullopt}, 3 * G, "the cgroup's memory limit of 4.0 GiB"},
        {{4 * G, 16 * G, 2 * G, std::nullopt}, 3 * G / 2,
         "the address-space limit (ulimit -v) of 2.0 GiB"},
        {{4 * G, 16 * G, 2 * G, G}, 3 * G / 4, "the data limit (ulimit -d) of 1.0 GiB"},
        {{}, 3 * G, "4 GiB, since this machine's memory cannot be read"},
    };
    for (const Case& c : cases) {
        MemoryLimit limit = DefaultMemoryLimit(c.sources);
        EXPECT_EQ(limit.bytes, c.bytes) << c.basis;
        EXPECT_EQ(limit.basis, c.basis);
        EXPECT_EQ(limit.from, "the default");
    }
}

// A frame whose need, as the budget learns it, is `need`.
void
Declare(FrameShare& share, uint64_t need)
{
    share.need(need, 0, "its pixels", true);
}

TEST(MemoryBudget, AsManyFramesAtOnceAsFit)
{
    MemoryBudget budget(300 * MiB);
    std::atomic<int> now {0}, most {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            FrameShare share(budget, "frame");
            Declare(share, 100 * MiB);
            int in = ++now;
            for (int m = most; in > m && !most.compare_exchange_weak(m, in);)
                ;
            std::this_thread::sleep_for(30ms);
            --now;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 2) << "frames that fit beside each other run at once";
    EXPECT_LE(budget.mostHeld(), 300 * MiB);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(budget.waited());
}

TEST(MemoryBudget, AFrameLargerThanTheBudgetIsRefusedAndTheNextStillRuns)
{
    MemoryBudget budget(100 * MiB, "--memory-limit 110 MiB");
    {
        FrameShare share(budget, "big.png");
        try {
            share.need(150 * MiB, 0, "its 8000 x 5000 pixels", true);
            FAIL() << "not refused";
        } catch (const ImageError& e) {
            EXPECT_STREQ(e.what(), "big.png: cannot read: its 8000 x 5000 pixels need 150 MiB at "
                                   "once, more than the 100 MiB a frame may take within "
                                   "--memory-limit 110 MiB");
        }
    }
    // The refused figure is not what the next frame starts from.
    FrameShare next(budget, "small.png");
    EXPECT_EQ(next.bytes(), 0u);
    Declare(next, 40 * MiB);
    EXPECT_EQ(budget.held(), 40 * MiB);
}

TEST(MemoryBudget, ALibrarysOwnMemoryIsTakenOnce)
{
    MemoryBudget budget(200 * MiB);
    budget.takeForGood("general", 150 * MiB);
    budget.takeForGood("general", 150 * MiB);
    EXPECT_EQ(budget.frameRoom(), 50 * MiB);
    FrameShare share(budget, "in.tga");
    EXPECT_THROW(Declare(share, 60 * MiB), ImageError);
}

// Waits for `done`; a deadlock ends the test program, since its threads
// cannot be joined.
template<class Future>
void
MustFinish(Future& done, const char* what)
{
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << what << " never went on: the frames wait for each other";
        std::_Exit(1);
    }
}

TEST(MemoryBudget, FramesThatGrowWaitForRoomInTurn)
{
    MemoryBudget budget(300 * MiB);
    // Three frames start from a learnt 100 MiB; the first turns out to
    // need 250 MiB, the second 150 MiB, each holding 10 MiB of file bytes
    // meanwhile. The second would fit at once, but the first asked first:
    // it goes on as soon as the third frame is done, the second after it.
    auto first = std::make_unique<FrameShare>(budget, "first");
    Declare(*first, 100 * MiB);
    auto second = std::make_unique<FrameShare>(budget, "second");
    auto third  = std::make_unique<FrameShare>(budget, "third");
    EXPECT_EQ(budget.held(), 300 * MiB);
    std::atomic<int> order {0};
    int firstDone = 0, secondDone = 0;
    auto grow = [&](std::unique_ptr<FrameShare>& share, uint64_t need, int& done) {
        share->need(need, 10 * MiB, "its pixels");
        done = ++order;
        std::this_thread::sleep_for(20ms);
        share.reset();
    };
    auto a = std::async(std::launch::async, [&] { grow(first, 250 * MiB, firstDone); });
    std::this_thread::sleep_for(20ms);
    auto b = std::async(std::launch::async, [&] { grow(second, 150 * MiB, secondDone); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(order.load(), 0) << "a frame went on before the first that asked";
    third.reset();
    MustFinish(a, "the first frame");
    MustFinish(b, "the second frame");
    EXPECT_EQ(firstDone, 1);
    EXPECT_EQ(secondDone, 2);
    EXPECT_LE(budget.mostHeld(), 300 * MiB);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, WhenEveryFrameWaitsToGrowTheFirstGoesOn)
{
    MemoryBudget budget(300 * MiB);
    // Both hold 100 MiB of file bytes, and neither fits beside the other.
    auto first = std::make_unique<FrameShare>(budget, "first");
    Declare(*first, 100 * MiB);
    auto second = std::make_unique<FrameShare>(budget, "second");
    auto a = std::async(std::launch::async, [&] {
        first->need(250 * MiB, 100 * MiB, "its pixels");
        std::this_thread::sleep_for(20ms);
        first.reset();
    });
    std::this_thread::sleep_for(20ms);
    auto b = std::async(std::launch::async, [&] {
        second->need(250 * MiB, 100 * MiB, "its pixels");
        second.reset();
    });
    MustFinish(a, "the first frame");
    MustFinish(b, "the second frame");
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, UntilAFrameIsMeasuredOnlyOneStarts)
{
    MemoryBudget budget(1000 * MiB);
    auto probe = std::make_unique<FrameShare>(budget, "first");
    auto other = std::async(std::launch::async, [&] {
        FrameShare share(budget, "second");
        return share.bytes();
    });
    EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout)
        << "a second frame started before the first was measured";
    Declare(*probe, 70 * MiB);
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(other.get(), 70 * MiB) << "the next frame starts from the first one's need";
}

}  // namespace
