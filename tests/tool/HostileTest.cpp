// tintpick on a shared machine, run by an attacker's neighbour and by a
// careless user: each case as it was found. Other users are played by
// setting this process's children to other user ids (root only); writers
// with one process number each run in a PID namespace of their own;
// read-only and small file systems are tmpfs mounts. A case that needs what
// the machine does not give skips, saying why.

#include "PngBytes.h"
#include "RunTintpick.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tooltest::Result;

namespace {

// Users with no other business here: the attacker and the victim.
constexpr uid_t kNobody = 65534;
constexpr uid_t kVictim = 65533;

// A binary PPM of noise, which the general codec reads, so that outputs
// take a moment to encode and do not compress to nothing.
void
WriteNoise(const fs::path& path, int width, int height, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::string pixels(size_t(width) * height * 3, '\0');
    for (char& c : pixels)
        c = char(random());
    std::ofstream(path, std::ios::binary)
        << "P6\n" << width << " " << height << "\n255\n" << pixels;
}

// The hidden files of a folder.
std::vector<std::string>
Hidden(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.')
            names.push_back(e.path().filename().string());
    return names;
}

// The child becomes `uid` (and its group the same number) before tintpick
// starts. Async-signal-safe, as after a fork.
std::function<void()>
AsUser(uid_t uid)
{
    return [uid] {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(125);
    };
}

// The words that run a program as process 1 of a PID namespace of its own:
// util-linux's unshare makes the namespace, forks into it and passes on
// how the program ended. (A fork made in the child of an instrumented test
// process can deadlock in ThreadSanitizer's fork handling; a program of
// its own forks freely.) Empty where unshare is missing.
std::vector<std::string>
InNewPidNamespace()
{
    fs::path unshare = FindProgram("unshare");
    if (unshare.empty())
        return {};
    return {unshare.string(), "--pid", "--fork"};
}

// Whether this process may start programs in PID namespaces of their own.
bool
PidNamespacesAvailable()
{
    std::vector<std::string> words = InNewPidNamespace();
    if (words.empty())
        return false;
    words.push_back("/bin/true");
    return RunProcess(words[0], {words.begin() + 1, words.end()}).code == 0;
}

class Hostile : public testing::Test {
protected:
    void SetUp() override
    {
        base = tooltest::FreshFolder("tintpick-hostile-");
        input = base / "noise.ppm";
        WriteNoise(input, 256, 256);
    }
    void TearDown() override
    {
        for (const fs::path& m : mounts)
            umount2(m.c_str(), MNT_DETACH);
        fs::remove_all(base);
    }
    static bool root() { return geteuid() == 0; }
    // A tmpfs at `at`, unmounted when the test ends; false when the system
    // will not mount one.
    bool Mount(const fs::path& at, const std::string& options)
    {
        fs::create_directories(at);
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return false;
        mounts.push_back(at);
        return true;
    }
    // A folder all may write to, sticky as /tmp is.
    fs::path StickyFolder(const std::string& name)
    {
        fs::path dir = base / name;
        fs::create_directories(dir);
        chmod(base.c_str(), 0755);
        chmod(dir.c_str(), 01777);
        return dir;
    }
    // A sequence of `count` frames, hard links to one picture: the noise
    // as PPM (read by the general codec) or as PNG (by the focused one).
    std::string Sequence(int count, const std::string& extension = ".ppm")
    {
        fs::path picture = input;
        if (extension != ".ppm") {
            picture = base / ("noise" + extension);
            if (!fs::exists(picture))
                EXPECT_EQ(tooltest::Tintpick({"render", input.string(), picture.string(),
                                              "--blend", "1"})
                              .code,
                          0);
        }
        const fs::path folder = base / ("seq" + extension);
        fs::create_directories(folder);
        for (int i = 1; i <= count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "in.%04d%s", i, extension.c_str());
            fs::create_hard_link(picture, folder / name);
        }
        return (folder / ("in.%04d" + extension)).string();
    }
    fs::path base, input;
    std::vector<fs::path> mounts;
};

// ---- temporaries

// Six renders into one output, each process 1 of its own PID namespace
// (containers on shared storage): each one's temporary file is its own, so
// all of them succeed and the output is whole.
TEST_F(Hostile, WritersWithOneProcessNumberInPidNamespaces)
{
    if (!PidNamespacesAvailable())
        GTEST_SKIP() << "this process may not make PID namespaces (it needs util-linux's "
                        "unshare, and root or user namespaces)";
    // Large enough that the six writes overlap; instrumented, a smaller
    // picture takes as long (ThreadSanitizer took minutes for 18 of these).
    const int side = TINTPICK_THREAD_SANITIZER ? 256 : 1024;
    WriteNoise(input, side, side);
    const fs::path output = base / "out.png";
    std::vector<std::string> words = InNewPidNamespace();
    for (const char* word : {TINTPICK_EXE, "render"})
        words.push_back(word);
    words.insert(words.end(), {input.string(), output.string(), "--blend", "0.5", "--quiet"});
    for (int round = 0; round < 3; ++round) {
        std::vector<StartedProcess> writers;
        for (int i = 0; i < 6; ++i)
            writers.push_back(StartProcess(words[0], {words.begin() + 1, words.end()}));
        for (StartedProcess& w : writers) {
            Result r = FinishProcess(w);
            EXPECT_EQ(r.code, 0) << r.err;
        }
        EXPECT_TRUE(Hidden(base).empty()) << Hidden(base)[0];
        Result check = tooltest::Tintpick({"render", output.string(), (base / "back.png").string()});
        EXPECT_EQ(check.code, 0) << "the output does not read back: " << check.err;
    }
}

// Another user fills a shared sticky folder with files at the names the
// next few hundred writers would have taken: the render neither fails nor
// touches them, and says so in one note.
TEST_F(Hostile, AnotherUserCannotBlockATemporaryName)
{
    if (!root())
        GTEST_SKIP() << "playing two users needs root";
    const fs::path shared = StickyFolder("shared");
    const fs::path output = shared / "out.png";
    // Two names for each of the next 600 process numbers, made by the other
    // user.
    const pid_t next = getpid();
    ProcessOptions attacker;
    attacker.prepare   = AsUser(kNobody);
    attacker.directory = shared;
    Result made = RunProcess("/bin/sh", {"-c", "for p in $(seq " + std::to_string(next) + " "
                                                   + std::to_string(next + 599)
                                                   + "); do echo mine > .out.png.tmp$p-0; "
                                                     "echo mine > .out.png.tmp$p-1; done"},
                             attacker);
    ASSERT_EQ(made.code, 0) << made.err;
    ProcessOptions victim;
    victim.prepare = AsUser(kVictim);
    Result r = RunProcess(TINTPICK_EXE, {"render", input.string(), output.string()}, victim);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(output));
    EXPECT_EQ(Hidden(shared).size(), 1200u) << "the other user's files were touched";
    std::regex note("note: left 1200 files named as temporary files of these outputs that "
                    "belong to another user, such as [^\n]*; this render writes under other "
                    "names\n");
    EXPECT_TRUE(std::regex_search(r.err, note)) << r.err;
    size_t lines = 0;
    for (char c : r.err)
        lines += c == '\n';
    EXPECT_LE(lines, 2u) << r.err;
}

// A replaced output keeps its mode, and its owner and group when root
// renders over another user's file.
TEST_F(Hostile, AReplacedOutputKeepsItsModeAndOwner)
{
    if (!root())
        GTEST_SKIP() << "files of two users need root";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;   // of the old file
        uid_t writer;  // the render's user
    };
    const fs::path shared = StickyFolder("shared");
    for (Case c : {Case {"a user's private file", 0600, kVictim, kVictim},
                   Case {"another user's file, rendered over by root", 0640, kVictim, 0},
                   Case {"a read-only file", 0444, kVictim, kVictim}}) {
        const fs::path output = shared / "out.png";
        std::ofstream(output) << "old";
        ASSERT_EQ(chown(output.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(output.c_str(), c.mode), 0);
        ProcessOptions as;
        if (c.writer != 0)
            as.prepare = AsUser(c.writer);
        Result r = RunProcess(TINTPICK_EXE, {"render", input.string(), output.string()}, as);
        ASSERT_EQ(r.code, 0) << c.what << ": " << r.err;
        struct stat st;
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
        EXPECT_EQ(st.st_uid, c.owner) << c.what;
        EXPECT_EQ(st.st_gid, c.owner) << c.what;
        EXPECT_GT(st.st_size, 3) << c.what;
        fs::remove(output);
    }
}

// A FIFO or a device at the output's name is refused, naming what it is,
// by the render and its dry run alike, and is never opened (a FIFO opened
// for writing would hang the render).
TEST_F(Hostile, AFifoOrADeviceAtTheOutputIsRefused)
{
    struct Case {
        const char* kind;
        std::function<bool(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a FIFO (a named pipe)", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"a character device",
         [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
    };
    bool devices = false;
    for (const Case& c : cases) {
        const fs::path at = base / "out.png";
        if (!c.make(at))
            continue;
        devices = devices || std::string(c.kind) == "a character device";
        for (bool dry : {true, false}) {
            std::vector<std::string> args {"render", input.string(), at.string()};
            if (dry)
                args.push_back("--dry-run");
            StartedProcess p = StartProcess(TINTPICK_EXE, args);
            bool ended = false;
            for (int i = 0; i < 200 && !ended; ++i) {
                siginfo_t info {};
                ended = waitid(P_PID, id_t(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                        && info.si_pid == p.pid;
                if (!ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ended)
                kill(p.pid, SIGKILL);
            Result r = FinishProcess(p);
            ASSERT_TRUE(ended) << c.kind << ": the render hung";
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_NE(r.err.find(at.string() + ": cannot write: it is " + c.kind + ", not a file"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(at))) << c.kind << " was replaced";
        fs::remove(at);
    }
    if (!devices)
        GTEST_SKIP() << "the FIFO was tried; a device node needs root to make";
}

// Output names of 244 to 255 bytes, the longest a folder holds: the
// temporary name fits whatever the output's length.
TEST_F(Hostile, OutputNamesOfUpTo255Bytes)
{
    for (size_t length : {244u, 245u, 250u, 254u, 255u}) {
        const fs::path output = base / (std::string(length - 4, 'n') + ".png");
        Result r = tooltest::Tintpick({"render", input.string(), output.string(), "--quiet"});
        EXPECT_EQ(r.code, 0) << length << ": " << r.err;
        EXPECT_TRUE(fs::exists(output)) << length;
        EXPECT_TRUE(Hidden(base).empty()) << length;
    }
}

// The dry run fails, with the render's message and exit code, wherever the
// render cannot write: a folder of another user, a read-only file system,
// another user's file in a sticky folder.
TEST_F(Hostile, TheDryRunChecksThatTheOutputCanBeWritten)
{
    if (!root())
        GTEST_SKIP() << "another user's folders and a read-only mount need root";
    const fs::path locked = base / "locked";
    fs::create_directories(locked);
    chmod(base.c_str(), 0755);
    chmod(locked.c_str(), 0755);
    const fs::path shared = StickyFolder("shared");
    std::ofstream(shared / "theirs.png") << "theirs";
    chown((shared / "theirs.png").c_str(), kNobody, kNobody);
    chmod((shared / "theirs.png").c_str(), 0666);
    const fs::path readOnly = base / "ro";
    const bool mounted = Mount(readOnly, "size=64k,mode=0777") && mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    struct Case {
        fs::path output;
        uid_t user;
        std::string why;
    };
    std::vector<Case> cases = {
        {locked / "out.png", kVictim,
         "its folder '" + locked.string() + "' cannot be written to: Permission denied"},
        {shared / "theirs.png", kVictim,
         "it belongs to another user, and in its folder '" + shared.string()
             + "' (sticky, as /tmp is) only a file's owner may replace it"},
    };
    if (mounted)
        cases.push_back({readOnly / "out.png", 0,
                         "its folder '" + readOnly.string()
                             + "' cannot be written to: Read-only file system"});
    for (const Case& c : cases) {
        ProcessOptions as;
        if (c.user != 0)
            as.prepare = AsUser(c.user);
        const std::string expected = c.output.string() + ": cannot write: " + c.why;
        Result dry = RunProcess(TINTPICK_EXE, {"render", input.string(), c.output.string(),
                                               "--dry-run"}, as);
        Result real = RunProcess(TINTPICK_EXE, {"render", input.string(), c.output.string()}, as);
        EXPECT_EQ(dry.code, 2) << dry.out << dry.err;
        EXPECT_EQ(real.code, dry.code) << real.err;
        EXPECT_NE(dry.err.find(expected), std::string::npos) << dry.err;
        EXPECT_NE(real.err.find(expected), std::string::npos) << real.err;
    }
    EXPECT_EQ(ReadFile(shared / "theirs.png"), "theirs");
    if (!mounted)
        GTEST_SKIP() << "no read-only tmpfs could be mounted; the other cases ran";
}

// ---- signals

// A render started with SIGHUP ignored (nohup) or SIGINT ignored (a
// script's background job) keeps going when that signal comes.
TEST_F(Hostile, ASignalTheCallerIgnoresStaysIgnored)
{
    const std::string in = Sequence(300);
    for (int signal : {SIGHUP, SIGINT}) {
        const fs::path out = base / ("out" + std::to_string(signal));
        fs::create_directories(out);
        ProcessOptions ignoring;
        ignoring.prepare = [signal] { ::signal(signal, SIG_IGN); };
        StartedProcess p = StartProcess(TINTPICK_EXE,
                                        {"render", in, (out / "o.%04d.png").string(), "--threads",
                                         "2", "--quiet"},
                                        ignoring);
        size_t before = 0;
        for (int i = 0; i < 1000 && before == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            before = size_t(std::distance(fs::directory_iterator(out), {}));
        }
        kill(p.pid, signal);
        Result r = FinishProcess(p);
        EXPECT_EQ(r.code, 0) << strsignal(signal) << ": " << r.err;
        EXPECT_LT(before, 300u) << "the render was done before the signal came";
        EXPECT_EQ(size_t(std::distance(fs::directory_iterator(out), {})), 300u);
    }
}

// Two Ctrl-Cs at any moment: no temporary file is left, and the --json
// report the second one writes names as rendered exactly the outputs on
// disk.
TEST_F(Hostile, ADoubleInterruptLeavesTheReportMatchingTheDisk)
{
    const std::string in = Sequence(400);
    std::mt19937 random(3);
    int stoppedAtOnce = 0;
    for (int trial = 0; trial < 24; ++trial) {
        const fs::path out = base / ("out" + std::to_string(trial));
        fs::create_directories(out);
        StartedProcess p = StartProcess(TINTPICK_EXE, {"render", in, (out / "o.%04d.png").string(),
                                                       "--threads", "4", "--json"});
        // Once the frames are coming, at any moment.
        for (int i = 0; i < 2000 && fs::is_empty(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
        kill(p.pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(p.pid, SIGINT);
        Result r = FinishProcess(p);
        EXPECT_EQ(r.code, 130) << r.err;
        stoppedAtOnce += r.out.find("\"stoppedAtOnce\": true") != std::string::npos;
        EXPECT_TRUE(Hidden(out).empty()) << "trial " << trial << ": " << Hidden(out)[0];
        std::set<std::string> onDisk, reported;
        for (const auto& e : fs::directory_iterator(out))
            onDisk.insert(e.path().string());
        std::regex rendered("\"output\": \"([^\"]*)\",\n *\"ok\": true");
        for (std::sregex_iterator m(r.out.begin(), r.out.end(), rendered), end; m != end; ++m)
            reported.insert((*m)[1]);
        EXPECT_EQ(reported, onDisk) << "trial " << trial << ":\n" << r.out;
        std::regex succeeded("\"succeeded\": ([0-9]+)");
        std::smatch count;
        ASSERT_TRUE(std::regex_search(r.out, count, succeeded)) << r.out;
        EXPECT_EQ(std::stoul(count[1]), onDisk.size()) << "trial " << trial;
    }
    EXPECT_GT(stoppedAtOnce, 0) << "no trial was stopped by the second signal";
}

// tintpick stream stopped by SIGTERM or SIGHUP ends its output on a frame's
// boundary and says how many frames it wrote.
TEST_F(Hostile, AStoppedStreamEndsOnAFrameBoundary)
{
    constexpr size_t kFrame = 64 * 64 * 4;
    std::string frame(kFrame * 8, '\0');
    std::mt19937 random(5);
    for (char& c : frame)
        c = char(random());
    ::signal(SIGPIPE, SIG_IGN);
    for (int signal : {SIGTERM, SIGHUP, SIGTERM, SIGHUP}) {
        const fs::path output = base / ("stream" + std::to_string(random()) + ".rgba");
        int feed[2];
        ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
        const std::string to = output.string();
        const int from = feed[0];
        ProcessOptions piped;
        // Standard input from the pipe the test feeds, standard output to
        // the file (past what the process runner sets up).
        piped.prepare = [from, to] {
            int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || dup2(from, 0) < 0 || dup2(out, 1) < 0)
                _exit(125);
        };
        StartedProcess p = StartProcess(TINTPICK_EXE, {"stream", "--size", "64x64", "--point",
                                                       "3,3", "--threads", "2"},
                                        piped);
        close(feed[0]);
        // Frames without end, in pieces that are not frames, until the
        // stream stops taking them.
        std::thread feeder([&, fd = feed[1]] {
            for (size_t at = 0;; at = (at + 10007) % (frame.size() - 10007))
                if (write(fd, frame.data() + at, 10007) < 0)
                    break;
            close(fd);
        });
        auto written = [&] {
            std::error_code ec;
            uintmax_t size = fs::file_size(output, ec);
            return ec ? 0 : size;
        };
        for (int i = 0; i < 2000 && written() < 20 * kFrame; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kill(p.pid, signal);
        Result r = FinishProcess(p);
        feeder.join();
        const size_t size = written();
        EXPECT_EQ(r.code, 128 + signal) << r.err;
        EXPECT_GE(size, 20 * kFrame) << r.err;
        EXPECT_EQ(size % kFrame, 0u) << strsignal(signal) << ": " << size << " bytes";
        EXPECT_NE(r.err.find("stopped by " + std::string(signal == SIGTERM ? "SIGTERM" : "SIGHUP")
                             + ": " + std::to_string(size / kFrame) + " frames written, whole"),
                  std::string::npos)
            << r.err;
    }
}

// ---- limits

// The sanitizers map terabytes of shadow memory as a program starts, which
// no address-space limit holds.
#define SKIP_UNDER_SANITIZERS_IF_ADDRESS_LIMITED()                                                 \
    if (TINTPICK_SANITIZED)                                                                        \
    GTEST_SKIP() << "a sanitized tintpick cannot start under an address-space limit (its shadow "  \
                    "memory alone passes any)"

// The address space capped (ulimit -v, as batch schedulers set it) at sizes
// from too small for the general codec's library to plenty, with many
// threads asked for: never an abort; each failed frame says which limit
// stopped it, the --json report comes out whole, and no temporary stays.
TEST_F(Hostile, UnderAnAddressSpaceLimitFramesFailInWordsNeverAbort)
{
    SKIP_UNDER_SANITIZERS_IF_ADDRESS_LIMITED();
    const std::string ppm = Sequence(30), png = Sequence(30, ".png");
    struct Case {
        const char* input;
        uint64_t limitMiB;
        bool allRender;  // else: each frame that fails names the limit
    };
    const std::string* inputs[] = {&ppm, &png};
    for (Case c : {Case {"ppm", 300, false}, Case {"ppm", 600, false}, Case {"ppm", 1200, true},
                   Case {"png", 150, true}, Case {"png", 300, true}}) {
        const fs::path out = base / ("out-" + std::string(c.input) + std::to_string(c.limitMiB));
        fs::create_directories(out);
        ProcessOptions limited;
        const rlim_t bytes = rlim_t(c.limitMiB) << 20;
        limited.prepare = [bytes] {
            struct rlimit limit {bytes, bytes};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(125);
        };
        const std::string& in = *inputs[std::string(c.input) == "png"];
        Result r = RunProcess(TINTPICK_EXE, {"render", in, (out / "o.%04d.png").string(), "--threads",
                                             "15", "--json"},
                              limited);
        const std::string what = std::string(c.input) + " under " + std::to_string(c.limitMiB) + " MiB";
        EXPECT_FALSE(r.signaled) << what << ": " << r.err;
        EXPECT_TRUE(r.code == 0 || (r.code == 1 && !c.allRender)) << what << ": " << r.code << "\n"
                                                                  << r.err;
        EXPECT_NE(r.out.rfind("\n}\n"), std::string::npos) << what << ": the report is cut off";
        EXPECT_TRUE(Hidden(out).empty()) << what;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" failed: ") != std::string::npos)
                EXPECT_NE(line.find("the address-space limit (ulimit -v) of "), std::string::npos)
                    << what << ": " << line;
    }
}

// The system refuses new threads (a preloaded shim makes pthread_create
// fail after a few): a render goes on with the threads it has, on this one
// at least; a stream that cannot start its threads fails in words.
TEST_F(Hostile, ThreadsTheSystemRefusesAreNoAbort)
{
    const std::string in = Sequence(20, ".png");
    for (const char* allow : {"0", "1", "3"}) {
        const fs::path out = base / ("out" + std::string(allow));
        fs::create_directories(out);
        ProcessOptions shim;
        shim.environment = {{"LD_PRELOAD", THREAD_SHIM}, {"THREAD_SHIM_ALLOW", allow},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        Result r = RunProcess(TINTPICK_EXE, {"render", in, (out / "o.%04d.png").string(),
                                             "--threads", "8", "--quiet"},
                              shim);
        EXPECT_EQ(r.code, 0) << allow << " threads: " << r.err;
        EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 20) << allow;
    }
    ProcessOptions shim;
    shim.environment = {{"LD_PRELOAD", THREAD_SHIM}, {"THREAD_SHIM_ALLOW", "0"},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    const std::string frames = (base / "frames.rgba").string();
    std::ofstream(frames, std::ios::binary) << std::string(16 * 16 * 4 * 3, '\x40');
    shim.prepare = [frames] {
        int in = open(frames.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0)
            _exit(125);
    };
    Result r = RunProcess(TINTPICK_EXE, {"stream", "--size", "16x16"}, shim);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot start a thread to render frames: "), std::string::npos) << r.err;
}

// ulimit -n 10: the frames in flight are as many as the open files allow,
// so every frame renders (not most failing "Too many open files").
TEST_F(Hostile, FramesInFlightFitTheLimitOnOpenFiles)
{
    const std::string in = Sequence(50);
    const fs::path out = base / "out";
    fs::create_directories(out);
    ProcessOptions limited;
    limited.prepare = [] {
        struct rlimit limit {10, 10};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(125);
    };
    Result r = RunProcess(TINTPICK_EXE, {"render", in, (out / "o.%04d.png").string(), "--threads",
                                         "15"},
                          limited);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 50);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("note: [0-9]+ frames? at once, not 15: the "
                                                    "limit on open files \\(ulimit -n 10\\)")))
        << r.err;
}

// $TMPDIR full, or nearly (a writer that writes only named files, SGI's,
// goes through it): the render says so, never "a writer that gives files
// that cannot be read back", and never passes off a file cut short as
// written; once there is room, the same run writes it.
TEST_F(Hostile, AFullTemporaryFolderIsSaidAsItIs)
{
#if defined(__SANITIZE_THREAD__) || TINTPICK_THREAD_SANITIZER
    // Under ThreadSanitizer the writer's first 512 bytes into the empty
    // 256 KiB tmpfs already fail with ENOSPC (a 4 MiB one takes the file):
    // the folder's room is not what the case sets up.
    GTEST_SKIP() << "under ThreadSanitizer a small tmpfs fills before the file is written";
#endif
    if (!root())
        GTEST_SKIP() << "a small tmpfs for $TMPDIR needs root to mount";
    const fs::path tmp = base / "tmp";
    if (!Mount(tmp, "size=256k"))
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    WriteNoise(input, 200, 200);  // 120 KB as SGI
    const std::string cause = "no room for its temporary file in $TMPDIR (" + tmp.string()
                              + "), so it may be cut short: No space left on device";
    struct Case {
        size_t left;  // bytes of the folder left free
        int code;     // 2: refused before any frame; 1: the frame fails
    };
    for (Case c : {Case {0, 2}, Case {16 << 10, 1}}) {
        fs::remove(tmp / "fill");
        {
            std::ofstream fill(tmp / "fill", std::ios::binary);
            fill << std::string((256 << 10) - c.left, 'f');
        }
        const fs::path output = base / "out.sgi";
        Result r = tooltest::Tintpick({"render", input.string(), output.string()},
                                      {{"TMPDIR", tmp.string()}});
        EXPECT_EQ(r.code, c.code) << c.left << " bytes left: " << r.err;
        EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot be read back"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(output)) << "a file cut short was written";
    }
    fs::remove(tmp / "fill");
    Result r = tooltest::Tintpick({"render", input.string(), (base / "out.sgi").string()},
                                  {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(r.code, 0) << r.err;
}

// A range of ten million frames is planned without listing them: the dry
// run (which the farm script runs before submitting) holds little memory,
// with the files on disk counted from one listing; a range past the limits
// says what they are.
TEST_F(Hostile, LongFrameRangesCostLittleToPlan)
{
    const std::string in = Sequence(30);
    const std::string out = (base / "o.%07d.png").string();
    Result r = tooltest::Tintpick({"render", in, out, "--frames", "1-9999999", "--dry-run",
                                   "--no-overwrite"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("dry run: 9999999 frames (1-9999999) would render"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("9999969 of 9999999 inputs do not exist (yet)"), std::string::npos)
        << r.err;
    if (kPeakMemoryMeasured && !TINTPICK_SANITIZED)
        EXPECT_LT(r.peakKb, 100 * 1024) << "the range was listed";
    struct Case {
        const char* frames;
        const char* message;
    } cases[] = {
        {"1-2000000000", "frame 2000000000 is past the last frame number there can be, 999999999"},
        {"0-20000000", "20000001 frames, more than the 10000000 one render takes"},
    };
    for (const Case& c : cases) {
        r = tooltest::Tintpick({"render", in, out, "--frames", c.frames, "--dry-run"});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// An empty value is no way to ask for a default: refused, naming the flag.
TEST_F(Hostile, EmptyValuesAreRefused)
{
    for (const char* flag : {"--memory-limit", "--frames", "--chunk", "--part", "--module"}) {
        Result r = tooltest::Tintpick({"render", input.string(), (base / "o.png").string(), flag, ""});
        EXPECT_EQ(r.code, 2) << flag << ": " << r.err;
        EXPECT_NE(r.err.find(std::string(flag) + ": takes "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", not an empty value"), std::string::npos) << r.err;
    }
}

// The default memory limit says what it is three quarters of, never
// naming a flag the user did not give as its source; under an address
// limit it comes from that limit.
TEST_F(Hostile, TheDefaultMemoryLimitSaysWhereItCameFrom)
{
    SKIP_UNDER_SANITIZERS_IF_ADDRESS_LIMITED();
    ProcessOptions limited;
    limited.prepare = [] {
        struct rlimit limit {rlim_t(1) << 30, rlim_t(1) << 30};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(125);
    };
    Result help = RunProcess(TINTPICK_EXE, {"render", "--help"}, limited);
    EXPECT_NE(help.out.find(": 768 MiB here, of the address-space limit (ulimit -v) of 1.0 GiB)"),
              std::string::npos)
        << help.out;
    // A frame that can never fit (its header declares 15000 x 15000)
    // names the default and where it came from.
    const fs::path big = base / "big.png";
    const std::string stored = std::string("\x78\x01\x01\x08\x00\xF7\xFF", 7)
                               + std::string(12, '\0');
    std::ofstream(big, std::ios::binary) << tooltest::PngHeader(15000, 15000, 8, 6)
                                         << tooltest::PngChunk("IDAT", stored)
                                         << tooltest::PngChunk("IEND", "");
    Result r = RunProcess(TINTPICK_EXE, {"render", big.string(), (base / "o.png").string(),
                                         "--max-pixels", "300000000"},
                          limited);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("the default memory limit of 768 MiB (three quarters of the "
                         "address-space limit (ulimit -v) of 1.0 GiB; --memory-limit sets "
                         "another)"),
              std::string::npos)
        << r.err;
}

}  // namespace
