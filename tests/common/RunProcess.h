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

#pragma once

#include <sys/types.h>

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
    long peakKb   = 0;      // the process's maximum resident set size
};

// Under the thread sanitizer every byte a process touches has shadow bytes
// of the sanitizer's beside it, several times its size, so a peak measured
// there says nothing of the program's own use: checks of peakKb are left
// out of that build (the address sanitizer's allocator only adds a little).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kPeakMemoryMeasured = false;
#else
inline constexpr bool kPeakMemoryMeasured = true;
#endif

struct ProcessOptions {
    std::filesystem::path directory;  // empty: this process's
    // Variables to set (a value) or unset (no value).
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Run in the child just before the program starts (to narrow its CPUs,
    // say); async-signal-safe calls only, as after any fork.
    std::function<void()> prepare;
};

ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// A program started and not yet waited for; its streams go to the files.
struct StartedProcess {
    pid_t pid = -1;
    std::filesystem::path outFile, errFile;
};

StartedProcess StartProcess(const std::filesystem::path& program,
                            const std::vector<std::string>& args,
                            const ProcessOptions& options = {});

// Waits for `process`, collects what it printed and removes the files.
ProcessResult FinishProcess(const StartedProcess& process);
