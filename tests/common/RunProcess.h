// RunProcess.h: a program run as a user runs it, for the tests of the
// command-line tools.
//
// The program runs in a child process with the arguments given, in the
// working directory and with the environment changes asked for; both its
// output streams are captured through files of this test process (ctest
// runs tests side by side), and its exit code, or 128 + the signal that
// ended it, comes back with them. RunProcess waits for it; StartProcess and
// FinishProcess leave the test free to act on it while it runs (to send it
// a signal, say).
//
// A child never outlives its test. It leads a process group of its own,
// which takes in whatever it starts; a wait has a deadline, past which the
// group is killed and the test fails naming the program; a started process
// not waited for (the test returned early on a failed assertion) is killed
// with its group when its handle goes; whatever of the group is left once
// the child has ended is killed then; and the child is killed should the
// test process die first (PR_SET_PDEATHSIG, which fires when the thread
// that started the child ends: start and finish a process on one thread).

#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    int code = -1;  // the exit code, or 128 + the signal that ended the process
    std::string out, err;
    bool signaled = false;  // ended by a signal rather than exiting
    bool timedOut = false;  // killed at its deadline (the test has failed)
    long peakKb   = 0;      // the process's maximum resident set size
};

// Under the thread sanitizer every byte a process touches has shadow bytes
// of the sanitizer's beside it, several times its size, so a peak measured
// there says nothing of the program's own use: checks of peakKb are left
// out of that build (the address sanitizer's allocator only adds a little).
// The build says so (TINTPICK_THREAD_SANITIZER), since a test process that
// only runs programs is itself not instrumented.
#if defined(__SANITIZE_THREAD__) || TINTPICK_THREAD_SANITIZER
inline constexpr bool kPeakMemoryMeasured = false;
#else
inline constexpr bool kPeakMemoryMeasured = true;
#endif

// How long a program run by a test may take before it counts as hung: far
// beyond any run of the suite's, even instrumented on a loaded machine, and
// far below CTest's own timeout, so that a hang fails with the program's
// name and output rather than a killed test binary.
inline constexpr std::chrono::seconds kProcessDeadline {240};

struct ProcessOptions {
    std::filesystem::path directory;  // empty: this process's
    // Variables to set (a value) or unset (no value).
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Run in the child just before the program starts (to narrow its CPUs,
    // say); async-signal-safe calls only, as after any fork.
    std::function<void()> prepare;
    std::chrono::seconds deadline = kProcessDeadline;
    // False: a process past its deadline is killed (with its group) and
    // comes back timedOut for the caller to judge, without failing the test.
    bool hangFails = true;
};

ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// A program started and not yet waited for; its streams go to the files.
// Owns the process: moved, not copied; killed with its group if it goes
// unfinished.
class StartedProcess {
public:
    StartedProcess() = default;
    StartedProcess(StartedProcess&& other) noexcept;
    StartedProcess& operator=(StartedProcess&& other) noexcept;
    ~StartedProcess();

    pid_t pid = -1;
    std::filesystem::path outFile, errFile;

private:
    friend StartedProcess StartProcess(const std::filesystem::path&, const std::vector<std::string>&,
                                       const ProcessOptions&);
    friend ProcessResult FinishProcess(StartedProcess&);
    void abandon();

    std::string m_program;
    std::chrono::steady_clock::time_point m_deadline {};
    std::chrono::seconds m_allowed {};
    bool m_hangFails = true;
};

StartedProcess StartProcess(const std::filesystem::path& program,
                            const std::vector<std::string>& args,
                            const ProcessOptions& options = {});

// Waits for `process` until its deadline (then kills it and fails the
// test), collects what it printed and removes the files.
ProcessResult FinishProcess(StartedProcess& process);

// Where `name` is on PATH, as a shell finds it; empty when it is not.
std::filesystem::path FindProgram(const std::string& name);

// The whole file, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);
