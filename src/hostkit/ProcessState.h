// ProcessState.h: the state of the process a module shares with its host,
// taken before a command and compared after it.
//
// A module runs inside the host's process. Whatever it changes there that
// outlives its call changes the host: a working directory moved makes the
// host read and write files elsewhere, a changed rounding mode or
// flush-to-zero bit changes the host's arithmetic, a signal handler or a
// blocked signal takes the host's stop and crash handling, a locale changes
// how the host prints and parses numbers, a umask the permissions of the
// files it writes. `Difference` names each of these that changed between
// two snapshots; `Restore` puts the first back.

#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostkit {

struct ProcessState {
    std::string workingDirectory;
    int roundingMode    = 0;
    int trappedFloating = 0;  // floating-point exceptions that trap
    unsigned sseControl = 0;  // MXCSR without its status bits (x86-64)
    unsigned x87Control = 0;  // the x87 control word (x86-64)
    struct sigaction actions[NSIG] {};
    sigset_t blocked {};      // of the calling thread
    std::string locale;       // LC_ALL of the process
    void* threadLocale = nullptr;
    mode_t umask = 0;
};

ProcessState CaptureProcessState();

// One text per thing that differs: "the working directory (from /a to /)".
std::vector<std::string> Difference(const ProcessState& before, const ProcessState& after);

void Restore(const ProcessState& state);

}  // namespace hostkit
