// FileRender.cpp: spawning the command, reading its two streams, waiting.

#include "FileRender.h"

#include "Engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Runs one child process at a time and follows it from a background thread. start() spawns the
// child with its two output streams on pipes, resets the counts and texts of the run before, and
// hands the read ends to collect(), which drains both until they close, then reaps the child and
// publishes the result. status(), stop() and wait() may be called from other threads meanwhile:
// they see progress only through the members guarded by m_mutex, and collect() wakes wait()
// through m_ended.
extern char** environ;

namespace tintpick::studio {

namespace {

// Lines of the command's output kept for the page.
constexpr size_t kLinesKept = 200;

bool
Contains(const std::string& s, const char* part)
{
    return s.find(part) != std::string::npos;
}

}  // namespace

// wait() has to follow stop(): it joins the thread, and destroying a std::thread that is still
// joinable ends the program. With no render running, stop() does nothing and wait() returns at
// once.
FileRender::~FileRender()
{
    stop(SIGINT);
    wait();
}

std::string
FileRender::start(std::vector<std::string> arguments, size_t frames)
{
    std::unique_lock lock(m_mutex);
    if (m_running)
        return "a render is running already; wait for it or stop it";
    // The thread of a finished render stays joinable until someone joins it, and assigning a new
    // thread over it would end the program.
    if (m_thread.joinable()) {
        lock.unlock();
        m_thread.join();
        lock.lock();
    }
    // Before any "--" that ends the options.
    arguments.insert(arguments.begin() + std::min<size_t>(2, arguments.size()), "--json");
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::string("cannot start tintpick render: ") + std::strerror(errno);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, since close() may change errno.
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return std::string("cannot start tintpick render: ") + std::strerror(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec, but the copies dup2 makes are not, so the child keeps only
    // its standard streams.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Nothing else of the studio's: every descriptor it holds is
    // close-on-exec, and any opened without it (by a library, in the
    // moment before it is marked) is closed here all the same.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, and the signals the studio blocks
    // unblocked and at their defaults again.
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&stops, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    posix_spawnattr_setpgroup(&attributes, 0);
    // Each attribute set above takes effect only when its flag is named here.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // These pointers lead into the strings of `arguments`, which must stay unmoved until
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    int failed  = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself. The parent's write ends are closed by now,
    // whatever the outcome: while one stayed open, collect() would never see the end of that
    // stream.
    if (failed != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return "cannot start " + arguments.front() + ": " + std::strerror(failed);
    }
    m_child     = child;
    m_running   = true;
    m_finished  = false;
    m_arguments = std::move(arguments);
    m_frames    = frames;
    m_done = m_failed = 0;
    m_lines.clear();
    m_report.clear();
    m_error.clear();
    m_exitCode = -1;
    // Started last, with the lock still held, so collect() finds m_child set and cannot publish an
    // end before this setup is complete.
    m_thread   = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
    return "";
}

void
FileRender::collect(int outFd, int errFd)
{
    std::string report, partial;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Both pipes are served on each turn; reading one to its end first could leave the child
        // blocked on the other when that fills up.
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(p.fd);
                // poll() skips a negative descriptor, so the other stream can go on alone.
                p.fd = -1;
                --open;
                continue;
            }
            if (p.fd == outFd) {
                report.append(buffer, size_t(n));
                continue;
            }
            partial.append(buffer, size_t(n));
            size_t end;
            // Locked only after the read, so status() and stop() are not held up while poll()
            // waits for output.
            std::lock_guard lock(m_mutex);
            // A read may end mid-line: "f1: wr" then "ote x\nf2" gives the line "f1: wrote x" and
            // leaves "f2" for the next read.
            while ((end = partial.find('\n')) != std::string::npos) {
                std::string line = partial.substr(0, end);
                partial.erase(0, end + 1);
                if (line.empty())
                    continue;
                // The command's line for each frame done (Progress.h).
                if (Contains(line, ": wrote ") || Contains(line, ": skipped, "))
                    ++m_done;
                else if (Contains(line, " failed: ")) {
                    // A failed frame counts as done too: two written and one failed give done 3,
                    // failed 1.
                    ++m_done;
                    ++m_failed;
                }
                m_lines.push_back(std::move(line));
                if (m_lines.size() > kLinesKept)
                    m_lines.pop_front();
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    int status = 0;
    // Reached once both streams are finished with, so the report is complete before the exit code
    // is known.
    while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(m_mutex);
    if (!partial.empty())
        m_lines.push_back(partial);
    m_report   = std::move(report);
    // A child ended by a signal gets the shell's form of exit code: SIGINT, which is 2, gives 130.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFSIGNALED(status))
        m_error = std::string("tintpick render ended by ") + strsignal(WTERMSIG(status));
    m_running  = false;
    m_finished = true;
    m_child    = -1;
    m_ended.notify_all();
}

std::string
FileRender::status()
{
    std::lock_guard lock(m_mutex);
    JsonWriter j;
    j.beginObject();
    j.key("state").value(m_running ? "running" : m_finished ? "finished" : "idle");
    j.key("frames").value(int64_t(m_frames));
    j.key("done").value(int64_t(m_done));
    j.key("failed").value(int64_t(m_failed));
    j.key("lines").beginArray();
    for (const std::string& l : m_lines)
        j.value(l);
    j.endArray();
    if (m_finished) {
        j.key("exitCode").value(int64_t(m_exitCode));
        j.key("report").value(m_report);
        if (!m_error.empty())
            j.key("error").value(m_error);
    }
    j.endObject();
    return j.str();
}

bool
FileRender::stop(int signal)
{
    std::lock_guard lock(m_mutex);
    if (!m_running || m_child <= 0)
        return false;
    ::kill(m_child, signal);
    return true;
}

int
FileRender::wait()
{
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [&] { return !m_running; });
    lock.unlock();
    if (m_thread.joinable())
        m_thread.join();
    lock.lock();
    // The last finished render's code, the same on repeated calls until another starts.
    return m_finished ? m_exitCode : -1;
}

}  // namespace tintpick::studio
