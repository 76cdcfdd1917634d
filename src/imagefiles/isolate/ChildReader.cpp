// ChildReader.cpp: this thread's reader process, started with posix_spawn
// (safe in a process with threads, unlike fork), and one read through it
// with its deadline, its stop and its memory.

#include "ChildReader.h"

#include "imagefiles/memory/AddressSpace.h"

#include "Wire.h"
#include "imagefiles/memory/MemoryBudget.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

// Runs image decoding in a separate process, so that a decoder which crashes or hangs ends a
// helper and not the program. Each thread keeps one helper between reads, started on its first
// read and replaced once it has been collected or when another program or library is asked for. A
// read sends a request over a socket pair, then answers messages in a loop until a picture or a
// failure arrives. The deadline and the stop flag are looked at while bytes are awaited, and an
// early end is thrown up to the code that kills or reaps the helper. The time limit, the stop flag
// and the helper are all thread-local, so reads on different threads share none of them.
extern char** environ;

namespace tintpick {

namespace {

using Clock = std::chrono::steady_clock;

// Both are set and put back by ReadLimitsScope; DecodeInChild reads them on the thread that calls
// it.
thread_local double tSeconds                 = kDefaultReadSeconds;
thread_local const std::atomic<int>* tStop   = nullptr;

// How long a new reader process may take to load its library.
constexpr double kStartSeconds = 30;

// A time limit on the steady clock, which changes to the system time do not move. Zero or negative
// seconds mean no limit.
class Deadline {
public:
    explicit Deadline(double seconds)
        : m_none(seconds <= 0), m_end(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(seconds)))
    {
    }
    bool passed() const { return !m_none && Clock::now() >= m_end; }
    // Milliseconds to wait at most before looking at the stop flag again.
    int slice() const
    {
        constexpr int kSlice = 100;
        if (m_none)
            return kSlice;
        // The cast cuts off part milliseconds, so one is added: with 0.4 ms left poll waits 1 ms
        // instead of spinning on 0. With 250 ms left the result is capped at 100, which bounds how
        // long a raised stop flag goes unseen.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now());
        return int(std::clamp<int64_t>(left.count() + 1, 0, kSlice));
    }
    void extend(Clock::duration by) { m_end += by; }

private:
    bool m_none;
    Clock::time_point m_end;
};

// Why a wait for the reader ended early.
enum class Ended { Closed, TimedOut, Stopped };

// Thrown by fill() through receive(). It does not derive from std::exception, so callers have to
// catch it by this type.
struct EndedEarly {
    Ended why;
};

// Owns one child process and this end of its socket. m_pid above zero means the child has not been
// collected yet; reap() and kill() both collect it, set m_pid to -1 and close the socket, after
// which the object is not started again but replaced by ReaderFor.
class ReaderProcess {
public:
    ReaderProcess(const std::string& program, const std::string& library)
        : m_program(program), m_library(library)
    {
    }
    ~ReaderProcess() { kill(); }
    // A copy would hold the same pid and socket, and both destructors would kill and close them.
    ReaderProcess(const ReaderProcess&)            = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    // Tells whether the process is still to be collected, not whether it is running: one that died
    // between two reads shows up only at the next send or receive.
    bool alive() const { return m_pid > 0; }
    int socket() const { return m_socket; }
    const std::string& program() const { return m_program; }
    const std::string& library() const { return m_library; }
    uint64_t baseline() const { return m_baseline; }

    // Starts it and waits for its hello; the reason on failure.
    std::string start()
    {
        int fds[2];
        // Close-on-exec keeps these sockets out of other programs this process may start at the
        // same time. The dup2 below gives the child a copy without that flag.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return std::string("no socket for it: ") + std::strerror(errno);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        // Has to follow the dup2: the child's end usually has a number above 3 and would be closed
        // before it was copied. Descriptor 2 is left alone, so the child shares this process's
        // standard error.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A spawned program inherits the calling thread's blocked signals and any ignored ones.
        // Clearing the mask and restoring the defaults lets signals such as SIGTERM act on the
        // child whatever this process has set up.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // Group 0 puts the child in a process group of its own, so a Ctrl-C at the terminal does
        // not reach it directly.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF
                                            | POSIX_SPAWN_SETPGROUP);
        std::string parent = std::to_string(::getpid());
        char* argv[] = {const_cast<char*>(m_program.c_str()), const_cast<char*>(m_library.c_str()),
                        const_cast<char*>(parent.c_str()), nullptr};
        pid_t pid  = -1;
        int failed = ::posix_spawn(&pid, m_program.c_str(), &actions, &attr, argv, environ);
        // Done whether or not the spawn worked. The child's end of the socket is closed here too:
        // while this process held it open, the child's death would not show as end of stream.
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        // posix_spawn returns the error number itself and need not set errno.
        if (failed != 0) {
            ::close(fds[0]);
            return m_program + " cannot be started: " + std::strerror(failed);
        }
        m_pid    = pid;
        m_socket = fds[0];
        try {
            Deadline deadline(kStartSeconds);
            // No stop flag is passed, so a render stopped during the start waits for the hello,
            // the child's end or the 30 seconds.
            auto [kind, payload] = receive(deadline, nullptr);
            wire::Unpacker u(payload.data(), payload.size());
            if (kind == wire::kHello) {
                m_baseline = u.number<uint64_t>();
                return "";
            }
            // A failure message begins with a code byte, which has to be unpacked to get to the
            // text behind it. The comma operator fixes that order.
            std::string why = kind == wire::kFailed ? (u.number<uint8_t>(), u.text())
                                                    : "it said something else than hello";
            kill();
            return why;
        } catch (const EndedEarly& e) {
            // On a timeout the child may still be running and kill() ends it. When the socket
            // closed, reap() has already collected it for the reason, and the kill() below finds
            // nothing left to do.
            std::string why = e.why == Ended::TimedOut
                                  ? "it did not load " + m_library + " within "
                                        + std::to_string(int(kStartSeconds)) + " s"
                                  : "it ended at once: " + reap();
            kill();
            return why;
        } catch (const wire::WireError& e) {
            kill();
            return e.what();
        }
    }

    bool send(wire::Kind kind, const std::vector<std::byte>& payload)
    {
        return wire::Send(m_socket, kind, payload);
    }

    // The next message, waiting at most until `deadline` and while `stop`
    // is zero; throws EndedEarly.
    std::pair<wire::Kind, std::vector<std::byte>> receive(const Deadline& deadline,
                                                          const std::atomic<int>* stop)
    {
        // A message starts with one byte of kind and eight of length, in the machine's own byte
        // order, as both ends run on the same machine. The length is checked before the payload is
        // allocated, so a garbled one cannot ask for a huge buffer.
        std::byte head[9];
        fill(head, sizeof head, deadline, stop);
        uint64_t length = 0;
        std::memcpy(&length, head + 1, sizeof length);
        if (length > wire::kMaxMessage)
            throw wire::WireError("the reader process sent a message of " + FormatBytes(length));
        std::vector<std::byte> payload(length);
        fill(payload.data(), payload.size(), deadline, stop);
        return {wire::Kind(head[0]), std::move(payload)};
    }

    // Exactly `size` bytes into `into`.
    void fill(void* into, size_t size, const Deadline& deadline, const std::atomic<int>* stop)
    {
        auto* p = static_cast<std::byte*>(into);
        // A stream socket may hand over a message in pieces, so this loops until all has come; a
        // size of 0 returns at once. The stop flag is looked at before the deadline, so a read
        // that is both stopped and late counts as stopped.
        while (size > 0) {
            if (stop && stop->load())
                throw EndedEarly {Ended::Stopped};
            if (deadline.passed())
                throw EndedEarly {Ended::TimedOut};
            pollfd fd {m_socket, POLLIN, 0};
            int ready = ::poll(&fd, 1, deadline.slice());
            if (ready < 0 && errno != EINTR)
                throw EndedEarly {Ended::Closed};
            if (ready <= 0)
                continue;
            ssize_t n = ::recv(m_socket, p, size, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero bytes means the other end is closed, also when that happens in the middle of a
            // message.
            if (n <= 0)
                throw EndedEarly {Ended::Closed};
            p += n;
            size -= size_t(n);
        }
    }

    // How the process ended, waiting for it: "crashed (SIGSEGV)", "ended
    // with exit code 3"; it is gone afterwards.
    std::string reap()
    {
        if (m_pid <= 0)
            return "ended";
        // Polls up to 50 times with 10 ms between, about half a second, so that a child which is
        // already ending can leave its own signal or exit code. After that it is killed and waited
        // for without a limit.
        int status = 0;
        pid_t got  = 0;
        // It closed its socket: it is ending, or will end when killed.
        for (int i = 0; i < 50 && (got = ::waitpid(m_pid, &status, WNOHANG)) == 0; ++i)
            ::usleep(10000);
        if (got == 0) {
            ::kill(m_pid, SIGKILL);
            got = ::waitpid(m_pid, &status, 0);
        }
        // Once collected, the pid may be given to another process, so it must not be signalled
        // again.
        m_pid = -1;
        closeSocket();
        if (got <= 0)
            return "ended";
        if (WIFSIGNALED(status))
            return "crashed (" + SignalName(WTERMSIG(status)) + ")";
        return "ended with exit code " + std::to_string(WEXITSTATUS(status));
    }

    // Can be called more than once, and after reap(). Waiting after SIGKILL keeps the child from
    // staying as a zombie, and the loop repeats a wait that a signal interrupted.
    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
        }
        closeSocket();
    }

private:
    void closeSocket()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

    std::string m_program, m_library;
    pid_t m_pid       = -1;
    int m_socket      = -1;
    uint64_t m_baseline = 0;
};

// Destroyed when its thread ends, which kills that thread's reader.
thread_local std::unique_ptr<ReaderProcess> tReader;

// Returns this thread's reader, starting one if needed. The reference holds until a later call on
// the same thread replaces the reader.
ReaderProcess&
ReaderFor(const std::string& program, const std::string& library, const std::string& name)
{
    if (tReader && (!tReader->alive() || tReader->program() != program
                    || tReader->library() != library))
        tReader.reset();
    if (!tReader) {
        // Stored in tReader only after a successful start, so a failed one leaves nothing behind
        // and the next read tries afresh.
        auto reader     = std::make_unique<ReaderProcess>(program, library);
        std::string why = reader->start();
        if (!why.empty()) {
            // Its limits are this process's: say the one that may be why.
            if (std::optional<AddressSpace> space = AddressSpaceLeft())
                why += " (it runs under " + space->name + " of " + FormatBytes(space->limit) + ")";
            throw ImageError(name + ": cannot read: the reader process for it cannot start: " + why);
        }
        tReader = std::move(reader);
    }
    return *tReader;
}

// The memory the reader may use beyond what it holds once loaded: the
// frame's share of the budget, else the byte limit and the file.
uint64_t
Allowance(const SourceFile& source)
{
    // Without a frame share, a limit of 1 GiB and a file of 10 MiB give 1 GiB + 20 MiB +
    // kReaderSlack.
    if (FrameShare* share = CurrentFrameShare::get())
        return share->bytes() + kReaderSlack;
    return source.limits.maxBytes + 2 * uint64_t(source.bytes.size()) + kReaderSlack;
}

std::string
Seconds(double s)
{
    char text[32];
    // Whole values are shown without decimals: 30 gives "30 s", 2.5 gives "2.5 s".
    std::snprintf(text, sizeof text, s == std::floor(s) ? "%.0f s" : "%.1f s", s);
    return text;
}

}  // namespace



// Keeps the values it replaces, so scopes can be nested. It has to be destroyed on the thread that
// made it, since the destructor writes that thread's variables.
ReadLimitsScope::ReadLimitsScope(double seconds, const std::atomic<int>* stop)
    : m_seconds(tSeconds), m_stop(tStop)
{
    tSeconds = seconds;
    tStop    = stop;
}

ReadLimitsScope::~ReadLimitsScope()
{
    tSeconds = m_seconds;
    tStop    = m_stop;
}

bool
ReadersIsolated()
{
    // Readers are isolated unless the variable is exactly "1"; "0", "true" or an empty value leave
    // isolation on.
    const char* in = std::getenv("TINTPICK_READERS_IN_PROCESS");
    return !(in && std::strcmp(in, "1") == 0);
}

std::string
SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGXCPU: return "SIGXCPU";
    case SIGPIPE: return "SIGPIPE";
    }
    // Signals not listed are given by number, so the result is never empty.
    return "signal " + std::to_string(signal);
}



// Throws std::domain_error when the reader declines the file, ReadStopped when the render stops,
// and ImageError for the other failures handled here. A failure the reader reports itself leaves
// it running for the next read; a stop, a timeout, a closed socket or a broken message ends it.
ImageData
DecodeInChild(const std::string& program, const std::string& library, const SourceFile& source,
              unsigned threads, Notes& notes)
{
    const std::string& name = source.name;
    const std::atomic<int>* stop = tStop;
    // Checked before ReaderFor, so that a stopped render does not start a process.
    if (stop && stop->load())
        throw ReadStopped(name + ": not read: the render was stopped");
    ReaderProcess& reader = ReaderFor(program, library, name);
    // What reads the file now, for a message should it crash or hang.
    std::string what = "the reader process";

    // The fields carry no names, so the reader has to unpack them in just this order. A thread
    // count of 0 is sent as 1.
    wire::Packer request;
    request.text(source.path.string()).text(name).number(uint8_t(source.regular));
    request.number(source.limits.maxPixels).number(source.limits.maxBytes).text(source.part);
    request.number(Allowance(source)).number(std::max(1u, threads));
    request.number(uint64_t(source.bytes.size()));
    // Made after ReaderFor, so the time spent starting a reader is not taken from the read.
    Deadline deadline(tSeconds);
    try {
        // A regular file is read again there, from the page cache, rather
        // than sent (its reader opens it by name in any case).
        if (!reader.send(wire::kRequest, request.data())
            || (!source.regular
                && !wire::Send(reader.socket(), wire::kPixels, source.bytes.data(),
                               source.bytes.size())))
            throw EndedEarly {Ended::Closed};
        for (;;) {
            auto [kind, payload] = reader.receive(deadline, stop);
            wire::Unpacker u(payload.data(), payload.size());
            switch (kind) {
            // Replaces the name used in the messages below, so a later crash or timeout is blamed
            // on what was reading then.
            case wire::kReading: what = u.text(); break;
            case wire::kDeclared: {
                uint64_t w = u.number<uint64_t>(), h = u.number<uint64_t>(),
                         bpp = u.number<uint64_t>();
                wire::Packer answer;
                // Waiting for room in the budget is not the reader's time.
                auto waited = Clock::now();
                try {
                    source.checkDeclaredSize(w, h, bpp);
                } catch (const ImageError& e) {
                    // A refusal does not end the read here: the reader is told why, and the loop
                    // goes on to wait for its next message.
                    answer.text(e.what());
                    if (!reader.send(wire::kRefused, answer.data()))
                        throw EndedEarly {Ended::Closed};
                    break;
                }
                deadline.extend(Clock::now() - waited);
                // Worked out again after the size check, not repeated from the request.
                answer.number(Allowance(source));
                if (!reader.send(wire::kGranted, answer.data()))
                    throw EndedEarly {Ended::Closed};
                break;
            }
            case wire::kDecoded: {
                ImageData image = wire::UnpackImage(u);
                Notes said      = u.texts();
                // The samples, straight into the picture: what its data
                // window holds, no more.
                std::byte head[9];
                // The header is read by hand instead of through receive(), which would put the
                // samples in a buffer of its own, to be copied afterwards, and hold them to
                // kMaxMessage.
                reader.fill(head, sizeof head, deadline, stop);
                auto pixelKind = wire::Kind(head[0]);
                uint64_t size = 0;
                std::memcpy(&size, head + 1, sizeof size);
                // A 1920 x 1080 window at 4 bytes a pixel must come with exactly 8,294,400 bytes.
                // A negative side counts as 0. The check stands before the resize, so a wrong size
                // allocates nothing.
                uint64_t most = uint64_t(std::max(0, image.dataWindow.width))
                                * uint64_t(std::max(0, image.dataWindow.height))
                                * image.pixelSize();
                if (pixelKind != wire::kPixels || size != most)
                    throw wire::WireError("the reader process sent " + FormatBytes(size)
                                          + " of samples for a picture of " + FormatBytes(most));
                image.pixels.resize(size_t(size));
                reader.fill(image.pixels.data(), image.pixels.size(), deadline, stop);
                // Added only once all samples have arrived, so a read that fails on the way leaves
                // the caller's notes as they were.
                notes.insert(notes.end(), said.begin(), said.end());
                return image;
            }
            case wire::kFailed: {
                auto failure    = wire::Failure(u.number<uint8_t>());
                std::string why = u.text();
                if (failure == wire::kDeclined)
                    throw std::domain_error(why);
                // The allowance leaves out what the reader held once loaded, so its baseline is
                // added to give the whole figure.
                if (failure == wire::kOutOfMemory)
                    throw ImageError(name + ": cannot read: " + what
                                     + " ran out of the memory it may use ("
                                     + FormatBytes(Allowance(source) + reader.baseline())
                                     + ", the frame's share of the memory limit and what the "
                                       "reader process holds)");
                if (failure == wire::kOther)
                    throw ImageError(name + ": cannot read: " + what + " failed: " + why);
                // The remaining kinds of failure pass on the reader's text as it is, without the
                // file's name in front.
                throw ImageError(why);
            }
            default:
                throw wire::WireError("the reader process said something it should not");
            }
        }
    } catch (const EndedEarly& e) {
        if (e.why == Ended::Stopped) {
            reader.kill();
            throw ReadStopped(name + ": not read: the render was stopped while " + what
                              + " was at work");
        }
        if (e.why == Ended::TimedOut) {
            // A process that is still busy cannot take another request, so it is killed and the
            // thread's next read starts a new one.
            reader.kill();
            throw ImageError(name + ": cannot read: " + what + " took longer than "
                             + Seconds(tSeconds)
                             + ", the time limit of a frame's read (--read-timeout), and was "
                               "stopped");
        }
        // The socket closed or a send failed: the exit status tells whether it crashed or left by
        // itself, as in "crashed (SIGSEGV)".
        std::string how = reader.reap();
        throw ImageError(name + ": cannot read: " + what + " " + how);
    } catch (const wire::WireError& e) {
        // After a malformed message it is unknown where the next one begins, so the connection
        // cannot be used again.
        reader.kill();
        throw ImageError(name + ": cannot read: " + what + " went wrong: " + e.what());
    }
}

}  // namespace tintpick
