// tintpick render with a module that misbehaves: the host stands firm. A
// crash is told (which module, command, frame and signal) on standard error
// and in --json, with the frames finished before kept whole and nothing
// half-written left; a module's exit() is never a success; a module that
// moves the working directory does not move the files; a module's own
// memory counts against the memory limit; an exception fails its frame
// with its text; a module that hangs does not outlive SIGTERM by more than
// a few seconds.

#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Result = ProcessResult;
using tooltest::Tintpick;

constexpr bool kSanitized = TINTPICK_SANITIZED;

std::string
Module(const std::string& fault)
{
    return std::string(BROKEN_MODULE_DIR) + "/broken_" + fault + ".so";
}

std::string
Frames()
{
    return std::string(TINTPICK_SOURCE_DIR) + "/samples/shot/sunset.%04d.png";
}

// The names in a folder, sorted.
std::vector<std::string>
Names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class MisbehavingModule : public testing::Test {
protected:
    void SetUp() override
    {
        dir = tooltest::FreshFolder("misbehaving-");
        fs::create_directories(dir / "ref");
        fs::create_directories(dir / "out");
    }
    void TearDown() override { fs::remove_all(dir); }

    // The frames as the module renders them without its fault.
    void RenderReference(const std::string& frames)
    {
        Result r = Tintpick({"render", Frames(), (dir / "ref/out.%04d.png").string(), "--frames",
                             frames, "--module", Module("none"), "--quiet"});
        ASSERT_EQ(r.code, 0) << r.err;
    }

    fs::path dir;
};

}  // namespace



TEST_F(MisbehavingModule, ACrashIsToldAndTheFramesWrittenBeforeItAreKeptWhole)
{
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's build reports the fault itself, before the host can";
    RenderReference("1-2");
    for (bool json : {false, true}) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        std::vector<std::string> args {"render", Frames(), (dir / "out/out.%04d.png").string(),
                                       "--frames", "1-6", "--threads", "1", "--module",
                                       Module("third_render_crashes")};
        if (json)
            args.push_back("--json");
        Result r = Tintpick(args);
        EXPECT_TRUE(r.signaled) << r.err;
        EXPECT_EQ(r.code, 128 + SIGSEGV) << r.err;
        EXPECT_NE(r.err.find("tintpick: the module " + Module("third_render_crashes")
                             + " crashed with SIGSEGV during its render of frame 3 ("),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the frames written before are kept whole; no frame in flight was "
                             "written"),
                  std::string::npos) << r.err;
        // Frames 1 and 2 as they should be; nothing else, no temporary.
        EXPECT_EQ(Names(dir / "out"), (std::vector<std::string> {"out.0001.png", "out.0002.png"}));
        for (const char* name : {"out.0001.png", "out.0002.png"})
            EXPECT_EQ(ReadFile(dir / "out" / name), ReadFile(dir / "ref" / name)) << name;
        if (!json)
            continue;
        EXPECT_NE(r.out.find("\"crashed\": {\n    \"signal\": \"SIGSEGV\",\n    \"module\": \""
                             + Module("third_render_crashes") + "\",\n    \"during\": \"render\",\n"
                             "    \"frame\": \"frame 3 ("),
                  std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"succeeded\": 2,"), std::string::npos) << r.out;
        std::ofstream(dir / "report.json") << r.out;
        Result parsed = RunProcess("/usr/bin/python3", {"-c", "import json,sys; json.load(open(sys.argv[1]))",
                                                        (dir / "report.json").string()});
        if (parsed.code != 127)
            EXPECT_EQ(parsed.code, 0) << "not JSON:\n" << r.out << parsed.err;
    }
}

TEST_F(MisbehavingModule, AnExitOfTheModulesOwnIsNeverASuccess)
{
    Result r = Tintpick({"render", Frames(), (dir / "out/out.%04d.png").string(), "--frames", "1-2",
                         "--module", Module("exit_at_load")});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("tintpick: the module " + Module("exit_at_load")
                         + " ended the process (an exit() of its own) during its loading: the "
                           "work was not done"),
              std::string::npos) << r.err;
    EXPECT_TRUE(Names(dir / "out").empty());
}

TEST_F(MisbehavingModule, AModuleThatMovesTheWorkingDirectoryMovesNoFile)
{
    // Global setup moves to /: the relative names still mean this folder.
    fs::copy_file(std::string(TINTPICK_SOURCE_DIR) + "/samples/sunset.png", dir / "in.png");
    ProcessOptions options;
    options.directory = dir;
    Result r = RunProcess(TINTPICK_EXE, {"render", "in.png", "out.png", "--module",
                                         Module("chdir_at_setup")}, options);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out.png")) << r.err;
    EXPECT_FALSE(fs::exists("/out.png"));
    EXPECT_NE(r.err.find("global init: the module moved the working directory to /; the host went "
                         "back"),
              std::string::npos) << r.err;
}

TEST_F(MisbehavingModule, AModulesOwnMemoryCountsAgainstTheLimit)
{
    // 256 MiB of the module's own for each render: within 200 MiB none
    // fits, and the render is refused before anything is written.
    Result r = Tintpick({"render", Frames(), (dir / "out/out.%04d.png").string(), "--frames", "1-3",
                         "--memory-limit", "200M", "--module", Module("scratch_256m")});
    EXPECT_EQ(r.code, 1) << r.err;
    // 256 MiB, more under a sanitizer, whose shadow of the memory counts.
    const std::string took = kSanitized ? "[0-9]+" : "256";
    EXPECT_TRUE(std::regex_search(r.err, std::regex("cannot render: the module took " + took
                                                    + " MiB of its own for one render of 640 x 360 "
                                                      "pixels")))
        << r.err;
    EXPECT_NE(r.err.find("within --memory-limit"), std::string::npos) << r.err;
    EXPECT_TRUE(Names(dir / "out").empty());

    // Within 1.5 GiB, fewer frames at once than threads, and the process
    // stays within the limit.
    r = Tintpick({"render", Frames(), (dir / "out/out.%04d.png").string(), "--frames", "1-8",
                  "--threads", "8", "--memory-limit", "1.5G", "--module", Module("scratch_256m")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Names(dir / "out").size(), 8u);
    EXPECT_NE(r.err.find("frames at once, not 8: a frame takes up to"), std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\\(the module's render " + took + " MiB of it\\)")))
        << r.err;
    if (kPeakMemoryMeasured && !kSanitized)
        EXPECT_LT(r.peakKb, 1536L * 1024) << "the process outgrew --memory-limit 1.5G";
}

TEST_F(MisbehavingModule, AnExceptionFailsItsFrameWithItsText)
{
    Result r = Tintpick({"render", Frames(), (dir / "out/out.%04d.png").string(), "--frames", "1",
                         "--module", Module("throws")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("render failed with code 1010 (an exception escaped the module): a C++ "
                         "exception escaped FilterMain: std::runtime_error (\"the frame could not "
                         "be inverted\")"),
              std::string::npos) << r.err;
}

TEST_F(MisbehavingModule, AModuleThatHangsEndsSoonAfterTheFirstSigterm)
{
    StartedProcess child = StartProcess(TINTPICK_EXE, {"render", Frames(),
                                                       (dir / "out/out.%04d.png").string(),
                                                       "--frames", "1-4", "--threads", "2",
                                                       "--module", Module("deadlock")});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto start = std::chrono::steady_clock::now();
    kill(child.pid, SIGTERM);
    Result r = FinishProcess(child);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.code, 143) << r.err;
    EXPECT_LT(took, 10) << "the first SIGTERM took " << took << " s to end the render";
    EXPECT_NE(r.err.find("the process had stopped working (a module that hangs?): stopped at once"),
              std::string::npos) << r.err;
    EXPECT_TRUE(Names(dir / "out").empty());
}
