// EffectProcess.cpp: the child started with posix_spawn (safe in an
// application's process full of threads, unlike fork), frames through a
// memfd both map, requests and replies on a socket, every wait bounded.

#include "EffectProcess.h"

#include "HostedEffect.h"
#include "ModuleLocation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

// Renders frames in a child process that holds the effect module, so a crash or hang there reaches
// the application as RenderFailed. A render starts the child if none runs, puts the input in the
// first half of the shared memory, sends the request and control values over the socket, and after
// a good reply copies the output from the second half. A child that crashes, runs late or answers
// wrongly is ended, and the next render starts another. One mutex is held for the whole render,
// since process, socket and memory are shared.
extern char** environ;

namespace tintpick::bridge {

namespace fs = std::filesystem;
using Clock  = std::chrono::steady_clock;

namespace {

// Why a wait for the child ended without its reply.
enum class Missed { Closed, Late };

// Thrown and caught within these functions only. `why` decides what start() and render() do next:
// a late child is still running and must be killed, while a closed socket means asking ended()
// what happened.
struct NoReply {
    Missed why;
};

// Whole seconds lose their decimals: 30 gives "30 s", 2.5 gives "2.5 s".
std::string
SecondsText(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, s == std::floor(s) ? "%.0f s" : "%.1f s", s);
    return text;
}

// Exactly `size` bytes from `fd` by `end`; throws NoReply.
void
ReadAll(int fd, void* into, size_t size, Clock::time_point end)
{
    auto* p = static_cast<std::byte*>(into);
    while (size > 0) {
        // Worked out afresh each round from the fixed end, so interruptions and partial reads
        // cannot stretch the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left < 0)
            throw NoReply {Missed::Late};
        pollfd ready {fd, POLLIN, 0};
        // The extra millisecond makes up for the fraction cut off above, so the last wait is not a
        // busy loop of zero timeouts. The cap of one second keeps the value within an int; the
        // loop simply waits again.
        int n = ::poll(&ready, 1, int(std::min<int64_t>(left + 1, 1000)));
        if (n < 0 && errno != EINTR)
            throw NoReply {Missed::Closed};
        if (n <= 0)
            continue;
        ssize_t got = ::recv(fd, p, size, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A result of 0 means the other end has closed its socket.
        if (got <= 0)
            throw NoReply {Missed::Closed};
        p += got;
        size -= size_t(got);
    }
}

// Without MSG_NOSIGNAL, writing to a child that has died would raise SIGPIPE, which by default
// ends the whole application. Here it comes back as false, and render() treats it like a closed
// socket.
bool
SendAll(int fd, const void* from, size_t size)
{
    const auto* p = static_cast<const std::byte*>(from);
    while (size > 0) {
        ssize_t sent = ::send(fd, p, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        size -= size_t(sent);
    }
    return true;
}

}  // namespace



// Rows are packed without gaps in the shared memory, however the frame stores them, so row y
// starts at y * rowBytes. Each row has its own range, which lets the rows be copied in parallel
// without locks.
void
FrameToShared(const refhost::Frame& frame, std::byte* to)
{
    const size_t rowBytes = size_t(frame.width()) * sizeof(Pixel8);
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, frame.height(), 64), [&](const auto& rows) {
        for (int32_t y = rows.begin(); y < rows.end(); ++y)
            std::memcpy(to + size_t(y) * rowBytes, frame.row(y).data(), rowBytes);
    });
}



// The size is taken from `frame`, so it must already have the dimensions of the picture that was
// rendered.
void
SharedToFrame(const std::byte* from, refhost::Frame& frame)
{
    const size_t rowBytes = size_t(frame.width()) * sizeof(Pixel8);
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, frame.height(), 64), [&](const auto& rows) {
        for (int32_t y = rows.begin(); y < rows.end(); ++y)
            std::memcpy(frame.row(y).data(), from + size_t(y) * rowBytes, rowBytes);
    });
}



// Starts nothing; the first render launches the child, so a missing program is reported there.
EffectProcess::EffectProcess(fs::path program, fs::path module, double seconds,
                             double secondsPerMegapixel, double startSeconds)
    : m_program(std::move(program)), m_module(std::move(module)), m_seconds(seconds),
      m_secondsPerMegapixel(secondsPerMegapixel), m_startSeconds(startSeconds)
{
}



EffectProcess::~EffectProcess()
{
    stop();
    if (m_map != nullptr)
        ::munmap(m_map, m_mapped);
    if (m_memory >= 0)
        ::close(m_memory);
}



// Waits for the same lock as a render, so a call made during one returns only after it.
pid_t
EffectProcess::child() const
{
    std::lock_guard lock(m_mutex);
    return m_pid;
}



// Called by render() with the lock held and no child running. It returns only after a good hello;
// otherwise it throws.
void
EffectProcess::start()
{
    // The memory outlives the child: a replacement started after a crash is given the same one.
    if (m_memory < 0) {
        m_memory = ::memfd_create("tintpick-frames", MFD_CLOEXEC);
        if (m_memory < 0)
            throw RenderFailed(std::string("no shared memory for the effect's process: ")
                               + std::strerror(errno));
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw RenderFailed(std::string("no socket for the effect's process: ") + std::strerror(errno));

    // The child's ends as descriptors above 4, so that putting one on 3
    // cannot overwrite the other before it is put on 4 (a process with few
    // files open has its memfd on 3).
    const int childSocket = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 5);
    const int childMemory = ::fcntl(m_memory, F_DUPFD_CLOEXEC, 5);
    ::close(fds[1]);
    fds[1] = childSocket;
    if (childSocket < 0 || childMemory < 0) {
        // Saved first, because the close calls below may change errno.
        const int why = errno;
        for (int fd : {childSocket, childMemory, fds[0]})
            if (fd >= 0)
                ::close(fd);
        throw RenderFailed(std::string("no descriptors for the effect's process: ") + std::strerror(why));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // What the module prints goes where the application's messages go.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    // The copies on 3 and 4 lose the close-on-exec flag and so survive into the program. The
    // actions run in the order they are added, so closing everything from 5 up has to come last:
    // the originals being copied lie there.
    posix_spawn_file_actions_adddup2(&actions, childSocket, 3);
    posix_spawn_file_actions_adddup2(&actions, childMemory, 4);
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits the calling thread's blocked signals and the application's ignored ones. It
    // starts with none blocked and all at their defaults instead.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Out of the application's process group, so that a terminal's
    // Ctrl-C reaches the application, which then ends the child.
    posix_spawnattr_setpgroup(&attr, 0);
    // The settings above take effect only if their flags are named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF
                                        | POSIX_SPAWN_SETPGROUP);
    std::string program = m_program.string(), modulePath = m_module.string();
    char* argv[] = {program.data(), modulePath.data(), nullptr};
    pid_t pid  = -1;
    int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    ::close(childMemory);
    // posix_spawn returns its error number instead of setting errno. The child's ends are closed
    // here by now in either case; with the socket's still open, the child's death would not show
    // as a closed connection.
    if (failed != 0) {
        ::close(fds[0]);
        throw RenderFailed("the effect's process " + program + " cannot be started: "
                           + std::strerror(failed));
    }
    m_pid      = pid;
    // One socket serves both directions, so the two fields hold the same descriptor.
    m_requests = fds[0];
    m_replies  = fds[0];

    // Its hello, once the module is loaded and started.
    const std::string module = m_module.filename().string();
    // One deadline covers both the header and the text that follows it.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(m_startSeconds));
    effectwire::Reply hello {};
    std::string message;
    try {
        ReadAll(m_replies, &hello, sizeof hello, end);
        // The length is checked before it is used, so a garbled header cannot ask for more than 1
        // MiB.
        if (hello.magic != effectwire::kReply || hello.messageBytes > (1u << 20)) {
            stop();
            throw RenderFailed("the effect's process for " + module + " answered out of turn");
        }
        message.resize(hello.messageBytes);
        ReadAll(m_replies, message.data(), message.size(), end);
    } catch (const NoReply& missed) {
        if (missed.why == Missed::Late) {
            stop();
            throw RenderFailed("the effect's process did not load and start " + module + " within "
                               + SecondsText(m_startSeconds) + "; it was stopped");
        }
        throw RenderFailed("the effect's process for " + module + " " + ended()
                           + " while it loaded and started the module");
    }
    // The child is running but could not get the module ready, and its message says why. It is
    // stopped so that the next render makes a fresh start.
    if (!hello.ok) {
        stop();
        throw RenderFailed(message);
    }
}



void
EffectProcess::stop()
{
    // The test matters: kill with -1 would signal every process the user may signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // Collects the exit status, without which the dead child would stay as a zombie; an
        // interrupted wait is repeated.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
    if (m_requests >= 0)
        ::close(m_requests);
    // Both fields are reset although one close was enough, since the number may soon belong to
    // another file of the application.
    m_requests = m_replies = -1;
}



// How the child ended, once it closed its socket; it is gone afterwards.
std::string
EffectProcess::ended()
{
    int status = 0;
    pid_t got  = 0;
    // The socket can close a moment before the process can be collected, so this tries up to 100
    // times, 10 ms apart, about one second in all.
    for (int i = 0; i < 100 && (got = ::waitpid(m_pid, &status, WNOHANG)) == 0; ++i)
        ::usleep(10000);
    std::string how = "ended";
    if (got == m_pid) {
        if (WIFSIGNALED(status)) {
            // The abbreviation comes without its prefix, so "SEGV" is shown as "crashed
            // (SIGSEGV)"; for an unknown signal it is null and the number is shown.
            const char* abbrev = sigabbrev_np(WTERMSIG(status));
            how = std::string("crashed (") + (abbrev ? std::string("SIG") + abbrev
                                                      : "signal " + std::to_string(WTERMSIG(status)))
                  + ")";
        } else {
            how = "ended with exit code " + std::to_string(WEXITSTATUS(status));
        }
        // Already collected, so stop() must not signal this number, which the system may give to
        // another process.
        m_pid = -1;
    }
    stop();
    return how;
}



// The mapping only grows, so smaller frames reuse it. Growing may move it, and pointers from
// earlier calls are then no longer valid.
std::byte*
EffectProcess::mapping(size_t bytes)
{
    if (bytes <= m_mapped)
        return m_map;
    if (m_map != nullptr)
        ::munmap(m_map, m_mapped);
    // Cleared before the calls that can fail, so that after an exception nothing unmaps the old
    // range a second time.
    m_map    = nullptr;
    m_mapped = 0;
    // The file must be enlarged before it is mapped, since touching pages past its end raises
    // SIGBUS.
    if (::ftruncate(m_memory, off_t(bytes)) != 0)
        throw RenderFailed(std::string("no shared memory for the frame: ") + std::strerror(errno));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_memory, 0);
    if (p == MAP_FAILED)
        throw RenderFailed(std::string("no shared memory for the frame: ") + std::strerror(errno));
    m_map    = static_cast<std::byte*>(p);
    m_mapped = bytes;
    return m_map;
}



void
EffectProcess::render(const refhost::Frame& input, refhost::Frame& output,
                      const refhost::ControlValues& values, refhost::Downsample downsample)
{
    CheckFrameSize(input.width(), input.height());
    std::lock_guard lock(m_mutex);
    const std::string module = m_module.filename().string();
    if (m_pid <= 0)
        start();
    const size_t frameBytes = size_t(input.width()) * input.height() * sizeof(Pixel8);
    // Room for two pictures: the input at the start, the output from frameBytes on.
    std::byte* map          = mapping(2 * frameBytes);
    FrameToShared(input, map);

    // Sends the full mapped size, which can be more than this frame needs when an earlier one was
    // larger.
    effectwire::Request request {effectwire::kRequest, input.width(), input.height(),
                                 downsample.numerator, downsample.denominator,
                                 uint32_t(values.all().size()), uint64_t(m_mapped)};
    std::vector<effectwire::Value> records;
    for (const auto& [index, value] : values.all()) {
        // The variant's index tells the child which type the record holds, so the order of the
        // types in ControlValue is part of the protocol.
        effectwire::Value v {index, uint32_t(value.index()), 0, 0};
        if (const auto* point = std::get_if<refhost::PointControl>(&value)) {
            v.first  = point->x;
            v.second = point->y;
        } else if (const auto* number = std::get_if<double>(&value)) {
            v.first = *number;
        } else if (const auto* choice = std::get_if<int32_t>(&value)) {
            v.first = *choice;
        } else {
            // Takes whatever is left to be a bool; a new type in ControlValue needs a branch of
            // its own, or std::get throws.
            v.first = std::get<bool>(value) ? 1 : 0;
        }
        records.push_back(v);
    }

    const double megapixels = double(input.width()) * input.height() / 1e6;
    // With 10 seconds and 2 more per megapixel, a 1920 x 1080 frame (2.0736 megapixels) is allowed
    // about 14.1 seconds.
    const double allowed    = m_seconds + m_secondsPerMegapixel * megapixels;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(allowed));
    effectwire::Reply reply {};
    std::string message;
    try {
        if (!SendAll(m_requests, &request, sizeof request)
            || !SendAll(m_requests, records.data(), records.size() * sizeof(effectwire::Value)))
            throw NoReply {Missed::Closed};
        ReadAll(m_replies, &reply, sizeof reply, end);
        if (reply.magic != effectwire::kReply || reply.messageBytes > (1u << 20)) {
            stop();
            throw RenderFailed("the effect's process for " + module + " answered out of turn");
        }
        message.resize(reply.messageBytes);
        ReadAll(m_replies, message.data(), message.size(), end);
    } catch (const NoReply& missed) {
        if (missed.why == Missed::Late) {
            stop();
            throw RenderFailed("the effect module " + module + " did not finish the render within "
                               + SecondsText(allowed) + "; its process was stopped");
        }
        throw RenderFailed("the effect module " + module + " " + ended() + " during the render");
    }
    // A failure the child reports itself leaves it running for the next frame, and `output` has
    // not been touched.
    if (!reply.ok)
        throw RenderFailed(message);
    SharedToFrame(map + frameBytes, output);
}



// The program is looked for beside the installed module, and both ways of missing it end as
// ModuleNotFound with a text that says what the program is for.
fs::path
FindEffectProcess(const fs::path& bridgeFile)
{
    fs::path program;
    try {
        program = InstalledModule(bridgeFile).parent_path() / kEffectProcessName;
    } catch (const ModuleNotFound& e) {
        throw ModuleNotFound(std::string("cannot find ") + kEffectProcessName
                             + ", which renders the effect in a process of its own, beside the "
                               "installed module: " + e.what());
    }
    // With an error code, a path that cannot be examined counts as absent instead of throwing a
    // filesystem error.
    std::error_code ec;
    if (!fs::exists(program, ec))
        throw ModuleNotFound("no " + program.string()
                             + ", which renders the effect in a process of its own; reinstall "
                               "Tintpick");
    return program;
}

}  // namespace tintpick::bridge
