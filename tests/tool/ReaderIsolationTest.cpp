// A reader we did not write costs one frame, never the run: the real
// tintpick on sequences one of whose files makes OpenImageIO's reader
// crash, end the process, loop for ever or take all the memory it can
// (ReaderFaultShim.c does that inside the reader process, on cue), and
// the same files read in the process (TINTPICK_READERS_IN_PROCESS=1) for
// what the reader process must give back unchanged.

#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tooltest::Result;
using tooltest::Tintpick;

namespace {

// An uncompressed 24-bit BMP of w x h in one colour (OpenImageIO reads it).
void
WriteBmp(const fs::path& path, int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    int row = (w * 3 + 3) / 4 * 4;
    std::string file;
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            file += char(v >> (8 * i) & 0xFF);
    };
    file += "BM";
    put(uint32_t(54 + row * h), 4), put(0, 4), put(54, 4);
    put(40, 4), put(uint32_t(w), 4), put(uint32_t(h), 4), put(1, 2), put(24, 2);
    put(0, 4), put(uint32_t(row * h), 4), put(2835, 4), put(2835, 4), put(0, 4), put(0, 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            file += std::string {char(b), char(g), char(r)};
        file += std::string(size_t(row - w * 3), '\0');
    }
    std::ofstream(path, std::ios::binary) << file;
}

class ReaderIsolation : public testing::Test {
protected:
    void SetUp() override
    {
        dir = tooltest::FreshFolder("tintpick-reader-");
        for (int f = 1; f <= 3; ++f)
            WriteBmp(dir / name("in", f), 16, 8, uint8_t(40 * f), 50, 60);
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
    static std::string name(const char* prefix, int frame)
    {
        char n[64];
        std::snprintf(n, sizeof n, "%s.%04d.bmp", prefix, frame);
        return n;
    }
    // The sanitizers' options under which a reader process dies of its
    // signal and sees its allocations fail, not the sanitizer's report of
    // either.
    static std::map<std::string, std::string> crashable()
    {
        auto more = [](const char* name, const char* options) {
            const char* given = std::getenv(name);
            return (given && *given ? std::string(given) + ":" : "") + options;
        };
        return {{"ASAN_OPTIONS", more("ASAN_OPTIONS", "verify_asan_link_order=0:handle_segv=0:"
                                                      "handle_sigfpe=0:allocator_may_return_null=1")},
                {"TSAN_OPTIONS", more("TSAN_OPTIONS", "handle_segv=0:handle_sigfpe=0:handle_abort=0:"
                                                      "allocator_may_return_null=1")}};
    }
    // The environment that makes frame 2's reader misbehave as `fault`.
    std::map<std::string, std::string> faulty(const std::string& fault) const
    {
        auto env = crashable();
        env.insert({{"LD_PRELOAD", READER_SHIM},
                    {"READER_FAULT_NAME", "in.0002.bmp"},
                    {"READER_FAULT", fault},
                    {"READER_FAULT_AT", "2"}});
        return env;
    }
    std::vector<std::string> render(const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> args = {"render", (dir / "in.%04d.bmp").string(),
                                         (dir / "out.%04d.png").string(), "--frames", "1-3",
                                         "--point", "2,2", "--threads", "1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    void expectOthersWritten(const std::string& what) const
    {
        EXPECT_TRUE(fs::exists(dir / "out.0001.png")) << what;
        EXPECT_FALSE(fs::exists(dir / "out.0002.png")) << what;
        EXPECT_TRUE(fs::exists(dir / "out.0003.png")) << what;
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                << what << ": left behind: " << entry.path();
    }
    fs::path dir;
};

// Reader processes of `parent` still running (their command line ends
// with the pid of the process that started them).
int
ReadersOf(pid_t parent)
{
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline = ReadFile(entry.path() / "cmdline");
        if (cmdline.find("tintpick_reader") != std::string::npos
            && cmdline.find(std::string(1, '\0') + std::to_string(parent) + '\0')
                   != std::string::npos)
            ++found;
    }
    return found;
}

}  // namespace

// Frame 2's reader crashes or ends the process: frame 2 fails naming the
// file, the reader and what happened; frames 1 and 3 render; exit 1.
TEST_F(ReaderIsolation, ACrashCostsOneFrame)
{
    struct Case {
        const char* fault;
        const char* said;
    } cases[] = {
        {"fpe", "OpenImageIO's bmp reader crashed (SIGFPE)"},
        {"segv", "OpenImageIO's bmp reader crashed (SIGSEGV)"},
        {"abort", "OpenImageIO's bmp reader crashed (SIGABRT)"},
        {"exit", "OpenImageIO's bmp reader ended with exit code 3"},
    };
    for (const Case& c : cases) {
        fs::remove(dir / "out.0001.png");
        fs::remove(dir / "out.0003.png");
        Result r = Tintpick(render(), faulty(c.fault));
        EXPECT_EQ(r.code, 1) << c.fault << "\n" << r.err;
        EXPECT_NE(r.err.find("frame 2 failed: " + (dir / "in.0002.bmp").string()
                             + ": cannot read: " + c.said),
                  std::string::npos)
            << c.fault << "\n" << r.err;
        EXPECT_NE(r.out.find("2 of 3 frames rendered"), std::string::npos) << c.fault << r.out;
        expectOthersWritten(c.fault);
    }
}

// A real crash, no shim: OpenImageIO 2.4's ico reader divides by zero on
// an icon whose PNG has a palette header and nothing after its colour
// chunks (115 bytes). Frames 1 and 3 are icons tintpick writes.
TEST_F(ReaderIsolation, AnIconThatCrashesOpenImageIOCostsItsFrame)
{
    for (int f : {1, 3}) {
        Result made = Tintpick({"render", (dir / name("in", f)).string(),
                                (dir / ("icon." + std::to_string(f) + ".ico")).string(),
                                "--blend", "1"});
        ASSERT_EQ(made.code, 0) << made.err;
    }
    auto be32 = [](uint32_t v) {
        return std::string {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        // The CRC is left 0: the reader does not get that far.
        return be32(uint32_t(data.size())) + type + data + be32(0);
    };
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8)
                      + chunk("IHDR", be32(64) + be32(64) + std::string("\x08\x03\0\0\0", 5))
                      + chunk("gAMA", be32(45455)) + chunk("cHRM", std::string(32, '\x01'));
    std::string icon = std::string("\0\0\1\0\1\0", 6) + std::string("\x40\x40\0\0\1\0\x20\0", 8)
                       + std::string {char(png.size()), 0, 0, 0} + std::string("\x16\0\0\0", 4) + png;
    std::ofstream(dir / "icon.2.ico", std::ios::binary) << icon;
    Result r = Tintpick({"render", (dir / "icon.#.ico").string(), (dir / "out.#.png").string(),
                         "--frames", "1-3", "--blend", "1", "--threads", "1"},
                        crashable());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("frame 2 failed: " + (dir / "icon.2.ico").string() + ": cannot read: "),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("crashed (SIG"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out.1.png"));
    EXPECT_TRUE(fs::exists(dir / "out.3.png"));
}

// A reader that loops is killed at --read-timeout and fails its frame; the
// frames after it render.
TEST_F(ReaderIsolation, ALoopingReaderIsStoppedAtTheTimeLimit)
{
    auto start = std::chrono::steady_clock::now();
    Result r   = Tintpick(render({"--read-timeout", "1.5"}), faulty("loop"));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("in.0002.bmp: cannot read: OpenImageIO's bmp reader took longer than "
                         "1.5 s, the time limit of a frame's read (--read-timeout), and was "
                         "stopped"),
              std::string::npos)
        << r.err;
    EXPECT_LT(seconds, 15) << "the loop was waited for";
    expectOthersWritten("loop");
}

// A stop does not wait for a reader stuck in a loop: SIGTERM ends the run
// at once with its summary and exit 143, the stuck frame not started, no
// reader process left.
TEST_F(ReaderIsolation, AStopDoesNotWaitForAStuckReader)
{
    ProcessOptions options;
    for (const auto& [key, value] : faulty("loop"))
        options.environment.emplace_back(key, value);
    StartedProcess p = StartProcess(TINTPICK_EXE, render(), options);
    // Frame 1 renders in a blink; frame 2's reader is then in its loop.
    for (int i = 0; i < 200 && !fs::exists(dir / "out.0001.png"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(ReadersOf(p.pid), 1) << "no reader process at work";
    auto start = std::chrono::steady_clock::now();
    ::kill(p.pid, SIGTERM);
    Result r = FinishProcess(p);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.code, 143) << r.err;
    EXPECT_LT(seconds, 5) << "the stuck reader was waited for";
    EXPECT_NE(r.out.find("stopped by SIGTERM: 1 of 3 frames rendered"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.err.find("frame 2 failed"), std::string::npos) << r.err;
    EXPECT_EQ(ReadersOf(p.pid), 0);
    EXPECT_FALSE(fs::exists(dir / "out.0002.png"));
}

// A reader that takes memory without end is held to its frame's share: it
// fails its frame, tintpick's own memory stays small, the run goes on.
TEST_F(ReaderIsolation, AReaderThatTakesAllItCanIsHeldToItsShare)
{
    Result r = Tintpick(render({"--memory-limit", "1G"}), faulty("hog"));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("frame 2 failed: " + (dir / "in.0002.bmp").string()
                         + ": cannot read: OpenImageIO's bmp reader crashed (SIGABRT)"),
              std::string::npos)
        << r.err;
    // The peak is the larger of tintpick's and its reader process's.
    if (kPeakMemoryMeasured)
        EXPECT_LT(r.peakKb, 1024 * 1024) << "the reader went past the memory limit";
    expectOthersWritten("hog");
}

// Read in a reader process or in this one, a file gives the same picture
// and the same notes, and the same message when it cannot be read.
TEST_F(ReaderIsolation, TheReaderProcessGivesWhatTheProcessReads)
{
    std::vector<std::string> files = {(dir / "in.0001.bmp").string()};
    std::ofstream(dir / "bad.bmp", std::ios::binary) << ReadFile(dir / "in.0001.bmp").substr(0, 70);
    files.push_back((dir / "bad.bmp").string());
    for (const std::string& file : files) {
        Result child = Tintpick({"render", file, (dir / "a.exr").string(), "--point", "3,3"});
        Result local = Tintpick({"render", file, (dir / "b.exr").string(), "--point", "3,3"},
                                {{"TINTPICK_READERS_IN_PROCESS", "1"}});
        EXPECT_EQ(child.code, local.code) << file << "\n" << child.err << local.err;
        auto without = [](std::string text, const std::string& out) {
            for (size_t at; (at = text.find(out)) != std::string::npos;)
                text.erase(at, out.size());
            return text;
        };
        EXPECT_EQ(without(child.err, "a.exr"), without(local.err, "b.exr")) << file;
        if (child.code == 0)
            EXPECT_EQ(ReadFile(dir / "a.exr"), ReadFile(dir / "b.exr")) << file;
    }
}
