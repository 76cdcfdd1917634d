// Writes that fail: the real tintpick, with a preloaded shim (FaultShim.c)
// failing each write, close, fsync and rename of the output's file and each
// sync and close of its folder in turn, for every format; and a real file
// system that fills up. Each failure must fail the frame with exit code 1
// and a message naming the output file and the reason, and leave no
// temporary file behind; one before the rename leaves what the output held
// before, one after it the new file, complete. A clean run makes its calls
// in the one order that leaves a whole file on disk: the file written,
// synced, renamed into place, then its folder synced.

#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tooltest::Result;
using tooltest::Tintpick;

namespace {

// Runs tintpick with `env`, the sanitizer told that the preloaded shim
// comes before it, which it need not mind.
Result
RunWith(const std::vector<std::string>& args, std::map<std::string, std::string> env)
{
    const char* asan = getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    return Tintpick(args, env);
}

// An RGBA picture of noise, so that it does not compress to nothing.
void
WriteNoise(const fs::path& path, int width, int height)
{
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(size_t(width) * height * 4);
    for (auto& b : bytes)
        b = uint8_t(random());
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out);
    OIIO::ImageSpec imageSpec(width, height, 4, OIIO::TypeDesc::UINT8);
    ASSERT_TRUE(out->open(path.string(), imageSpec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, bytes.data()));
    out->close();
}

std::vector<std::string>
Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        base = tooltest::FreshFolder("tintpick-fault-");
        fs::create_directories(base / "in");
        fs::create_directories(base / "out");
        input = base / "in" / "noise.png";
        WriteNoise(input, 64, 48);
    }
    void TearDown() override { fs::remove_all(base); }
    fs::path base, input;
};

struct Fault {
    const char* extension;
    const char* op;
};

// Whether a failure of this call comes once the new file is in place.
bool
AfterTheRename(const std::string& op)
{
    return op == "foldersync" || op == "folderclose";
}

// The calls a run made that put bytes on disk, in order: writes, syncs and
// renames, each "KIND PATH" as the shim traced it, with the temporary
// file's name as TEMP and a run of the same call as one.
std::vector<std::string>
DiskCalls(const fs::path& trace, const fs::path& output)
{
    std::vector<std::string> calls;
    std::ifstream in(trace);
    std::string line, temp;
    while (std::getline(in, line)) {
        std::string kind = line.substr(0, line.find(' '));
        if (kind != "write" && kind != "fsync" && kind != "rename" && kind != "foldersync")
            continue;
        std::string path = line.substr(kind.size() + 1);
        if (kind == "write" && temp.empty() && path != output.string())
            temp = path.substr(0, path.find(' '));
        if (!temp.empty())
            for (size_t at; (at = path.find(temp)) != std::string::npos;)
                path.replace(at, temp.size(), "TEMP");
        std::string call = kind + " " + path;
        if (calls.empty() || calls.back() != call)
            calls.push_back(call);
    }
    return calls;
}

void
PrintTo(const Fault& f, std::ostream* os)
{
    *os << f.op << " of " << f.extension;
}

class WriteFault : public FolderTest, public testing::WithParamInterface<Fault> {};

}  // namespace



// Traces and counts each kind of call in a clean run, then fails each in
// turn.
TEST_P(WriteFault, EveryCallFailsTheFrameAndKeepsTheOldFile)
{
    const Fault& fault = GetParam();
    fs::path outDir    = base / "out";
    fs::path output    = outDir / (std::string("out") + fault.extension);
    std::vector<std::string> args = {"render", input.string(), output.string(), "--blend",
                                     "0.5"};
    fs::path counts = base / "counts", trace = base / "trace";
    Result clean    = RunWith(args, {{"LD_PRELOAD", FAULT_SHIM}, {"FAULT_DIR", outDir.string()},
                                 {"FAULT_COUNTS", counts.string()},
                                 {"FAULT_TRACE", trace.string()}});
    ASSERT_EQ(clean.code, 0) << clean.err;
    std::string written = ReadFile(output);
    // The bytes reach the disk under a temporary name, which replaces the
    // output only once they are there; the rename itself is on disk once
    // the folder is synced.
    EXPECT_EQ(DiskCalls(trace, output),
              (std::vector<std::string> {"write TEMP", "fsync TEMP", "rename TEMP " + output.string(),
                                         "foldersync " + outDir.string()}))
        << ReadFile(trace);
    std::map<std::string, long> calls;
    {
        std::ifstream in(counts);
        std::string name;
        long n;
        while (in >> name >> n)
            calls[name] = n;
    }
    long positions = calls[fault.op];
    ASSERT_GT(positions, 0) << "a clean run makes no " << fault.op << " call on the output";

    const std::string old = "what the output held before";
    for (long at = 1; at <= positions; ++at) {
        SCOPED_TRACE(std::string(fault.op) + " call " + std::to_string(at) + " of "
                     + std::to_string(positions));
        std::ofstream(output, std::ios::binary) << old;
        Result r = RunWith(args, {{"LD_PRELOAD", FAULT_SHIM},
                              {"FAULT_DIR", outDir.string()},
                              {"FAULT_OP", fault.op},
                              {"FAULT_AT", std::to_string(at)}});
        EXPECT_EQ(r.code, 1) << r.err;
        std::string reason = std::string(fault.op) == "write" ? std::strerror(ENOSPC)
                                                              : std::strerror(EIO);
        EXPECT_NE(r.err.find(output.string() + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << "a temporary name in: " << r.err;
        EXPECT_EQ(Listing(outDir), std::vector<std::string> {output.filename().string()});
        if (AfterTheRename(fault.op)) {  // the new file is in place, complete
            EXPECT_NE(r.err.find(output.string() + ": written, but its folder cannot be "),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(ReadFile(output).size(), written.size()) << "the new file is incomplete";
        } else {
            EXPECT_EQ(r.err.find("written, but"), std::string::npos) << r.err;
            EXPECT_TRUE(ReadFile(output) == old) << "the old file was replaced";
        }
    }

    // Nothing appears where nothing was.
    fs::remove(output);
    Result r = RunWith(args, {{"LD_PRELOAD", FAULT_SHIM}, {"FAULT_DIR", outDir.string()},
                          {"FAULT_OP", fault.op}, {"FAULT_AT", "1"}});
    EXPECT_EQ(r.code, 1) << r.err;
    if (!AfterTheRename(fault.op)) {
        EXPECT_TRUE(Listing(outDir).empty()) << r.err;
    }
}

const Fault kFaults[] = {
    {".png", "write"}, {".png", "close"}, {".png", "fsync"}, {".png", "rename"},
    {".png", "foldersync"}, {".png", "folderclose"},
    {".jpg", "write"}, {".jpg", "close"}, {".jpg", "fsync"}, {".jpg", "rename"},
    {".jpg", "foldersync"},
    {".tif", "write"}, {".tif", "close"}, {".tif", "fsync"}, {".tif", "rename"},
    {".tif", "foldersync"},
    {".exr", "write"}, {".exr", "close"}, {".exr", "fsync"}, {".exr", "rename"},
    {".exr", "foldersync"},
    {".dpx", "write"}, {".dpx", "close"}, {".dpx", "fsync"}, {".dpx", "rename"},
    {".dpx", "foldersync"},
};

INSTANTIATE_TEST_SUITE_P(Formats, WriteFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) {
                             return std::string(info.param.extension + 1) + "_"
                                    + info.param.op;
                         });



// Writes cut short by the device: the whole file still arrives.
TEST_F(FolderTest, ShortWritesAreCarriedOn)
{
    for (const char* ext : {".png", ".jpg"}) {  // formats that hold no time or path
        fs::create_directories(base / "whole");
        fs::path whole = base / "whole" / (std::string("out") + ext);
        fs::path cut   = base / "out" / (std::string("out") + ext);
        ASSERT_EQ(RunWith({"render", input.string(), whole.string()}, {}).code, 0);
        Result r = RunWith({"render", input.string(), cut.string()},
                       {{"LD_PRELOAD", FAULT_SHIM}, {"FAULT_DIR", (base / "out").string()},
                        {"FAULT_SHORT", "100"}});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(ReadFile(cut) == ReadFile(whole)) << ext << ": the file differs";
    }
}



// A real file system too small for the picture.
TEST_F(FolderTest, FullFileSystem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    fs::path mnt = base / "small";
    fs::create_directories(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=600k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path p;
        // Detached: a busy mount point must not outlive the test.
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount {mnt};
    fs::path big = base / "in" / "big.png";
    WriteNoise(big, 1024, 1024);
    for (const char* ext : {".png", ".jpg", ".tif", ".exr", ".dpx"}) {
        fs::path output = mnt / (std::string("out") + ext);
        std::ofstream(output) << "old";
        // --blend 1: the output is the input's noise, which does not compress.
        Result r = RunWith({"render", big.string(), output.string(), "--blend", "1"}, {});
        EXPECT_EQ(r.code, 1) << ext << ": " << r.err;
        EXPECT_NE(r.err.find(output.string() + ": cannot write: " + std::strerror(ENOSPC)),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(ReadFile(output) == "old") << ext << ": the old file was replaced";
        EXPECT_EQ(Listing(mnt), std::vector<std::string> {output.filename().string()}) << ext;
        fs::remove(output);
    }
}



namespace {

// The one file in `dir` whose name starts with `prefix`, waiting up to ten
// seconds for it to appear; empty if none does.
fs::path
AwaitFile(const fs::path& dir, const std::string& prefix)
{
    for (int i = 0; i < 1000; ++i) {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                return e.path();
        usleep(10'000);
    }
    return {};
}

// A process number that nothing runs: a child's, once it has ended.
pid_t
EndedProcess()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

void
Age(const fs::path& file, std::chrono::seconds by)
{
    fs::last_write_time(file, fs::file_time_type::clock::now() - by);
}

}  // namespace

// A render killed outright in the middle of a write leaves its temporary
// file. A later run of the same output leaves it while its writer lives
// (and holds it), then removes it and says so; it never touches what is not
// its own or what may still be written.
TEST_F(FolderTest, TemporaryFilesOfAKilledRenderAreRemovedByALaterRun)
{
    const fs::path out = base / "out", output = out / "noise.png";
    Result r;
    // The render stops for good at its first sync, with the file written.
    ProcessOptions stalled;
    stalled.environment = {{"LD_PRELOAD", FAULT_SHIM}, {"FAULT_DIR", out.string()},
                           {"FAULT_OP", "fsync"}, {"FAULT_AT", "1"}, {"FAULT_STALL", "1"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    StartedProcess writer = StartProcess(TINTPICK_EXE, {"render", input.string(), output.string()},
                                         stalled);
    const fs::path left = AwaitFile(out, ".noise.png.tmp" + std::to_string(writer.pid) + "-");
    ASSERT_FALSE(left.empty()) << "the render made no temporary file";
    const std::string writerPid = std::to_string(writer.pid);

    // Beside it, files of other kinds, each old enough to count as left.
    const std::string self = std::to_string(getpid());
    const fs::path unlockedOfTheWriter = out / (".noise.png.tmp" + writerPid + "-99");
    const fs::path ofAnotherProgram = out / (".noise.png.tmp" + self + "-0");
    const fs::path young = out / (".noise.png.tmp" + std::to_string(EndedProcess()) + "-0");
    const fs::path notOurs = out / ".other.png.tmp1-0";
    const fs::path link = out / ".noise.png.tmp1-1", folder = out / ".noise.png.tmp1-2";
    for (const fs::path& f : {unlockedOfTheWriter, ofAnotherProgram, young, notOurs})
        std::ofstream(f) << "part of a picture";
    fs::create_symlink(input, link);
    fs::create_directory(folder);
    Age(left, std::chrono::seconds(60));
    for (const fs::path& f : {unlockedOfTheWriter, ofAnotherProgram, notOurs})
        Age(f, std::chrono::seconds(60));
    // Written to a moment ago, whatever time the runs below take.
    fs::last_write_time(young, fs::file_time_type::clock::now() + std::chrono::hours(1));

    // While the writer lives: its locked file is not mentioned, its
    // unlocked one is left since a tintpick runs under that number, the
    // one whose number runs another program goes.
    r = Tintpick({"render", input.string(), output.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find(left.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("note: left " + unlockedOfTheWriter.string() + ", a temporary file of an "
                         "earlier render: process " + writerPid + ", which runs tintpick, may "
                         "still be writing it; delete it once nothing writes that output"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("note: removed " + ofAnotherProgram.string() + ", a temporary file left "
                         "by a render that was killed: process " + self + ", its writer, is gone "
                         "(that number now runs "),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("note: left " + young.string() + ", a temporary file of an earlier "
                         "render: it was written to a moment ago"),
              std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(left));
    EXPECT_FALSE(fs::exists(ofAnotherProgram));

    // The writer killed: both of its files go, with a note each.
    kill(writer.pid, SIGKILL);
    EXPECT_TRUE(FinishProcess(writer).signaled);
    r = Tintpick({"render", input.string(), output.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const fs::path& f : {left, unlockedOfTheWriter}) {
        EXPECT_FALSE(fs::exists(f)) << f;
        std::string note = "removed " + f.string() + ", a temporary file left by a render that "
                           "was killed: process " + writerPid + ", its writer, is no longer running";
        EXPECT_NE(r.err.find("tintpick: note: " + note), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("\"" + note + "\""), std::string::npos) << "in the report: " << r.out;
    }
    // What is not its own or not a plain file is left alone, unmentioned.
    for (const fs::path& f : {notOurs, link, folder}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << f;
        EXPECT_EQ(r.err.find(f.string() + ","), std::string::npos) << r.err;
    }
    std::vector<std::string> kept {link.filename().string(), folder.filename().string(),
                                   young.filename().string(), notOurs.filename().string(),
                                   "noise.png"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Listing(out), kept);
}
