// RunProcess.cpp: fork, redirect, exec; wait with a deadline and collect;
// end whatever the child left.

#include "RunProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

// Kills what is left of the process group `pid` led; the group's number is
// not given to another process while any member lives, so this reaches
// only our own.
void
KillGroup(pid_t pid)
{
    kill(-pid, SIGKILL);
}

// Waits for `pid` to end, up to `deadline`; true when it has (and can be
// reaped without blocking).
bool
AwaitEnd(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        siginfo_t info {};
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) {
            if (fd >= 0)
                close(fd);
            return true;  // ended, or not ours to wait for
        }
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        if (fd >= 0) {
            // Readable once the process has ended.
            pollfd p {fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        } else {
            // A kernel without pidfd_open (before 5.3).
            std::this_thread::sleep_for(milliseconds(std::min<long long>(left, 5)));
        }
    }
}

}  // namespace



std::filesystem::path
FindProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        size_t end = dirs.find(':');
        std::filesystem::path dir(dirs.substr(0, end));
        dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
        std::filesystem::path candidate = (dir.empty() ? "." : dir) / name;
        if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
            return candidate;
    }
    return {};
}



std::string
ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}



StartedProcess::StartedProcess(StartedProcess&& other) noexcept
{
    *this = std::move(other);
}

StartedProcess&
StartedProcess::operator=(StartedProcess&& other) noexcept
{
    if (this != &other) {
        abandon();
        pid        = std::exchange(other.pid, -1);
        outFile    = std::move(other.outFile);
        errFile    = std::move(other.errFile);
        m_program   = std::move(other.m_program);
        m_deadline  = other.m_deadline;
        m_allowed   = other.m_allowed;
        m_hangFails = other.m_hangFails;
    }
    return *this;
}

StartedProcess::~StartedProcess()
{
    abandon();
}

// Never waited for: the test ended early. The process and all it started
// end with it.
void
StartedProcess::abandon()
{
    if (pid <= 0)
        return;
    KillGroup(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    KillGroup(pid);
    std::error_code ignored;
    std::filesystem::remove(outFile, ignored);
    std::filesystem::remove(errFile, ignored);
    pid = -1;
}



StartedProcess
StartProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
             const ProcessOptions& options)
{
    // Per test process and run: ctest runs the tests side by side, and a
    // test may have several processes going at once.
    static std::atomic<int> runs = 0;
    std::string base = testing::TempDir() + "/process." + std::to_string(getpid()) + "."
                       + std::to_string(runs++);
    StartedProcess process;
    process.outFile   = base + ".stdout";
    process.errFile   = base + ".stderr";
    process.m_program = program.string();
    process.m_allowed   = options.deadline;
    process.m_hangFails = options.hangFails;

    // Everything the child needs is made here, before the fork: in a
    // process with other threads (the image library's, say) the child may
    // make only async-signal-safe calls, since another thread may have held
    // the allocator's lock at the fork.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool changed          = false;
        for (const auto& [n, value] : options.environment)
            changed = changed || n == name;
        if (!changed)
            environment.emplace_back(entry);
    }
    for (const auto& [name, value] : options.environment)
        if (value)
            environment.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv {const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out = open(process.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(process.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_TRUE(out >= 0 && err >= 0) << "cannot open " << base << ".*: " << std::strerror(errno);

    std::fflush(nullptr);
    const pid_t parent = getpid();
    process.pid        = fork();
    if (process.pid == 0) {
        // A group of its own, so that what it starts ends with it; and the
        // end of this process if the test's ends first (checked once more
        // after asking, since the test may already have gone).
        setpgid(0, 0);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(126);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        if (options.prepare)
            options.prepare();
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Also here, so that the group exists before anything signals it.
    if (process.pid > 0)
        setpgid(process.pid, process.pid);
    EXPECT_GT(process.pid, 0) << "cannot start " << program << ": " << std::strerror(errno);
    process.m_deadline = std::chrono::steady_clock::now() + options.deadline;
    if (out >= 0)
        close(out);
    if (err >= 0)
        close(err);
    return process;
}



ProcessResult
FinishProcess(StartedProcess& process)
{
    ProcessResult r;
    if (process.pid <= 0)
        return r;
    if (!AwaitEnd(process.pid, process.m_deadline)) {
        r.timedOut = true;
        KillGroup(process.pid);
        kill(process.pid, SIGKILL);
        if (process.m_hangFails)
            ADD_FAILURE() << process.m_program << " had not ended " << process.m_allowed.count()
                          << " s after it started: killed, with all it started";
    }
    int status = 0;
    struct rusage usage {};
    wait4(process.pid, &status, 0, &usage);
    // Whatever it started and left running.
    KillGroup(process.pid);
    r.code     = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out      = ReadFile(process.outFile);
    r.err      = ReadFile(process.errFile);
    r.signaled = WIFSIGNALED(status);
    r.peakKb   = usage.ru_maxrss;
    std::filesystem::remove(process.outFile);
    std::filesystem::remove(process.errFile);
    process.pid = -1;
    return r;
}



ProcessResult
RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
           const ProcessOptions& options)
{
    StartedProcess process = StartProcess(program, args, options);
    return FinishProcess(process);
}
