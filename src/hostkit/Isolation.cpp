// Isolation.cpp: fork, a pipe of tagged lines, a deadline the parent keeps,
// and the child's end.

#include "Isolation.h"

#include "FaultMap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hostkit {

namespace {

using Clock = std::chrono::steady_clock;

// The CPU time a process has used, all its threads, in seconds; -1 when
// the system does not say.
double
CpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return -1;
    char text[1024];
    size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    // Past the command's name, which may hold blanks: utime and stime are
    // the 12th and 13th fields after it.
    const char* p = std::strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (p == nullptr
        || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One line per message: a tag, a field (the replay of a finding, the stage
// of a step), a tab, the text. 'D' alone marks a complete report.
void
SendLine(int fd, char tag, const std::string& field, const std::string& text)
{
    // A finding with the replay "--fail-call 7" goes out as "F--fail-call 7", a tab, the text and
    // a newline. Newlines inside become spaces because a newline ends the message. Dispatch splits
    // at the first tab, so a tab in the text survives, but the field must hold none.
    std::string line = std::string(1, tag) + field + "\t" + text;
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    line += '\n';
    const char* p = line.data();
    size_t left   = line.size();
    // write may take part of the line, so the rest is sent again. After a failure other than
    // EINTR, say on a descriptor the module has closed, the rest of the line is dropped.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

class PipeReporter : public Reporter {
public:
    explicit PipeReporter(int fd) : m_fd(fd) {}
    void finding(const std::string& text, const std::string& replay) override
    {
        send('F', replay, text);
    }
    void progress(const std::string& step, const std::string& stage) override
    {
        send('P', stage, step);
    }
    void note(const std::string& text) override { send('N', {}, text); }
    void warning(const std::string& text) override { send('W', {}, text); }
    void done() { send('D', {}, {}); }

private:
    // Lines from several threads of the body stay whole.
    void send(char tag, const std::string& field, const std::string& text)
    {
        std::lock_guard lock(m_mutex);
        SendLine(m_fd, tag, field, text);
    }
    int m_fd;
    std::mutex m_mutex;
};

struct ChildState {
    std::string lastStep;
    std::string lastStage;
    std::string crash;  // what the crash handler told
    bool done = false;
    // When steps began, for telling a slow module from a hung one.
    Clock::time_point lastStepAt = Clock::now();
    double longestStep = 0;  // between the starts of two steps
    int steps          = 0;
};

void
Dispatch(const std::string& line, Reporter& to, ChildState& state)
{
    size_t tab = line.find('\t');
    if (line.empty() || tab == std::string::npos)
        return;
    std::string field = line.substr(1, tab - 1);
    std::string text  = line.substr(tab + 1);
    switch (line[0]) {
    case 'F': to.finding(text, field); break;
    case 'P': {
        auto now = Clock::now();
        if (state.steps++ > 0)
            state.longestStep = std::max(
                state.longestStep, std::chrono::duration<double>(now - state.lastStepAt).count());
        state.lastStepAt = now;
        state.lastStep   = text;
        state.lastStage  = field;
        to.progress(text, field);
        break;
    }
    case 'N': to.note(text); break;
    case 'W': to.warning(text); break;
    case 'D': state.done = true; break;
    case 'C': state.crash = text; break;
    default: break;
    }
}

std::string
SignalName(int sig)
{
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

// The descriptor becomes readable in poll when the process ends. Where the headers or the kernel
// lack it the result is -1, and RunIsolated asks waitid at short intervals instead.
int
OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Reads what is in the pipe now, without waiting; false at its end.
bool
ReadAvailable(int fd, std::string& buffer, Reporter& parent, ChildState& state, bool wait)
{
    for (;;) {
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means that the pipe is empty but still open, which counts as true. Any other
        // error is treated like its end.
        if (n < 0)
            return errno == EAGAIN;
        if (n == 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t end;
        // Whole lines are dispatched and a part of one stays in `buffer` until the next read
        // completes it, so the caller must pass the same buffer each time.
        while ((end = buffer.find('\n')) != std::string::npos) {
            Dispatch(buffer.substr(0, end), parent, state);
            buffer.erase(0, end + 1);
        }
        // One read for each poll: a child that writes without a pause would otherwise hold the
        // parent in this loop beyond the deadline. The last call, made after the child's end,
        // passes false to empty the pipe.
        if (wait)
            return true;
    }
}

// The step an exit() from inside a body run in this process was taken in.
std::atomic<bool> g_directRunning {false};
// A plain array has no destructor, so DirectExitGuard can still read it while exit() is tearing
// objects down.
char g_directStep[512];

// Registered with atexit by RunDirect, and acts just while a body is running. _exit(1) replaces
// the module's exit code and skips the exit handlers that have not run yet.
void
DirectExitGuard()
{
    if (!g_directRunning.load())
        return;
    const char text[] = "tintpick validate: the module ended the process with exit() during: ";
    ssize_t ignored   = write(STDERR_FILENO, text, sizeof text - 1);
    ignored           = write(STDERR_FILENO, g_directStep, strnlen(g_directStep, sizeof g_directStep));
    ignored           = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    _exit(1);
}

// Forwards to the caller's reporter and keeps the step for the guard.
class GuardedReporter : public Reporter {
public:
    explicit GuardedReporter(Reporter& to) : m_to(to) {}
    void finding(const std::string& text, const std::string& replay) override
    {
        m_to.finding(text, replay);
    }
    void progress(const std::string& step, const std::string& stage) override
    {
        std::snprintf(g_directStep, sizeof g_directStep, "%s", step.c_str());
        lastStage = stage;
        m_to.progress(step, stage);
    }
    void note(const std::string& text) override { m_to.note(text); }
    void warning(const std::string& text) override { m_to.warning(text); }
    std::string lastStage;

private:
    Reporter& m_to;
};

}  // namespace



void
DirectReporter::finding(const std::string& text, const std::string& replay)
{
    collected.findings.push_back({text, replay});
}



void
DirectReporter::progress(const std::string& step, const std::string& stage)
{
    collected.lastStep  = step;
    collected.lastStage = stage;
    if (m_echo)
        std::fprintf(stderr, "      step:     %s\n", step.c_str());
}



std::string
SecondsText(double seconds)
{
    char text[32];
    if (seconds == std::floor(seconds))
        std::snprintf(text, sizeof text, "%.0f s", seconds);
    else
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}



Ending
RunIsolated(const std::function<void(Reporter&)>& body, Reporter& parent, double seconds,
            const std::string& crashReplay, double grace)
{
    Ending ending;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        parent.finding(std::string("the validator could not make a pipe: ") + std::strerror(errno));
        return ending;
    }
    std::fflush(nullptr);
    pid_t self = getpid();
    pid_t pid  = fork();
    if (pid < 0) {
        parent.finding(std::string("the validator could not fork: ") + std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return ending;
    }
    if (pid == 0) {
        // A group of its own, so that nothing the module does to its
        // process group reaches the validator; and no life beyond the
        // validator's.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self)
            _exit(1);
        close(fds[0]);
        // A crash is told down the pipe as a line of its own, with what the
        // faulting address was.
        InstallCrashReport(fds[1], "C\t");
        PipeReporter reporter(fds[1]);
        try {
            body(reporter);
        } catch (const std::exception& e) {
            // A check that stops itself says why.
            reporter.finding(e.what(), {});
        }
        reporter.done();
        std::fflush(nullptr);
        _exit(0);
    }
    setpgid(pid, pid);  // also here: whichever runs first
    close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    int pidfd = OpenPidFd(pid);

    std::string buffer;
    ChildState state;
    bool pipeOpen = true;
    bool exited   = false;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(seconds, 0.0)));
    // A step that began within this long of the deadline shows a module
    // that still answers.
    double answering = std::min(5.0, std::max(0.5, seconds / 5));
    double cpuAtStep = 0;
    int stepsSeen    = 0;
    while (!exited) {
        if (state.steps != stepsSeen) {
            stepsSeen = state.steps;
            cpuAtStep = CpuSeconds(pid);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
        if (left <= 0) {
            double sinceStep = std::chrono::duration<double>(Clock::now() - state.lastStepAt).count();
            if (grace > 0 && state.steps > 0 && sinceStep < answering) {
                // Slow, not hung: the longer limit, once.
                deadline += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace));
                seconds += grace;
                grace = 0;
                continue;
            }
            ending.timedOut = true;
            break;
        }
        pollfd p[2];
        nfds_t n = 0;
        if (pipeOpen)
            p[n++] = {fds[0], POLLIN, 0};
        if (pidfd >= 0)
            p[n++] = {pidfd, POLLIN, 0};
        // Without a process descriptor the child's end is looked for at
        // short intervals.
        int wait = pidfd >= 0 ? static_cast<int>(std::min<long long>(left, 1000))
                              : static_cast<int>(std::min<long long>(left, 20));
        int ready = poll(p, n, wait);
        if (ready < 0 && errno != EINTR)
            break;
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            if (p[i].revents == 0)
                continue;
            if (p[i].fd == fds[0])
                pipeOpen = ReadAvailable(fds[0], buffer, parent, state, true);
            else
                exited = true;
        }
        if (pidfd < 0) {
            siginfo_t info {};
            exited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                     && info.si_pid == pid;
        }
    }
    double sinceStep = std::chrono::duration<double>(Clock::now() - state.lastStepAt).count();
    double stepCpu   = -1;
    if (ending.timedOut) {
        double cpu = CpuSeconds(pid);
        stepCpu    = cpu >= 0 && cpuAtStep >= 0 ? cpu - cpuAtStep : -1;
        kill(pid, SIGKILL);
    }
    // Whatever the child started in its group goes with it; the child is
    // not reaped yet, so its group cannot be anyone else's.
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pipeOpen)
        ReadAvailable(fds[0], buffer, parent, state, false);
    close(fds[0]);
    if (pidfd >= 0)
        close(pidfd);
    ending.lastStage = state.lastStage;

    std::string during = state.lastStep.empty() ? std::string() : " during: " + state.lastStep;
    if (ending.timedOut) {
        ending.hung = state.steps == 0 || sinceStep >= answering;
        char how[320];
        if (!ending.hung)
            std::snprintf(how, sizeof how,
                          ": the module was still answering (%d steps, the last begun %.1f s "
                          "before, the longest %.1f s), so it is slow rather than hung; "
                          "--check-timeout gives it more time",
                          state.steps, sinceStep, std::max(state.longestStep, sinceStep));
        else if (stepCpu >= 0)
            std::snprintf(how, sizeof how, ": that step had run for %.1f s, using %.1f s of CPU (%s)",
                          sinceStep, stepCpu,
                          stepCpu > sinceStep * 0.1 ? "a loop?" : "waiting: a deadlock, or a sleep?");
        else
            how[0] = '\0';
        parent.finding("did not finish within " + SecondsText(seconds) + during + " (killed)" + how,
                       crashReplay);
        return ending;
    }
    if (WIFSIGNALED(status)) {
        std::string told = state.crash.empty() ? "" : ": " + state.crash;
        parent.finding("the process crashed with " + SignalName(WTERMSIG(status)) + during + told,
                       crashReplay);
        return ending;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!state.done) {
        std::string why = code == 0 ? "" : " (an exit() in the module, or a sanitizer's report)";
        parent.finding("the module ended the process with exit code " + std::to_string(code)
                           + during + why,
                       crashReplay);
        return ending;
    }
    if (code != 0) {
        parent.finding("the process ended with exit code " + std::to_string(code)
                           + " after its report (a sanitizer's report at exit?)",
                       crashReplay);
        return ending;
    }
    ending.completed = true;
    return ending;
}



Ending
RunDirect(const std::function<void(Reporter&)>& body, Reporter& parent)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        std::atexit(DirectExitGuard);
        InstallCrashReport(STDERR_FILENO, "tintpick validate: the process crashed: ");
    });
    GuardedReporter guarded(parent);
    g_directStep[0] = '\0';
    bool nested     = g_directRunning.exchange(true);
    try {
        body(guarded);
    } catch (const std::exception& e) {
        guarded.finding(e.what(), {});
    }
    g_directRunning = nested;
    Ending ending;
    ending.completed = true;
    ending.lastStage = guarded.lastStage;
    return ending;
}

}  // namespace hostkit
