// ProcessState.cpp: taking, comparing and putting back the process state a
// module shares with its host.

#include "ProcessState.h"

#include <fenv.h>
#include <locale.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace hostkit {

namespace {

// A failed getcwd, for instance in a deleted directory, gives a fixed text, so two failed readings
// compare as equal.
std::string
WorkingDirectory()
{
    char path[4096];
    return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string("(unknown)");
}

// The umask, read without setting it (another thread may be writing a file).
mode_t
CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel writes the value in octal after a tab, which stoul skips: "0022" becomes 022.
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    // Reached only when no such line was found. umask can be read only by setting it, so the
    // second call puts the old value straight back.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

const char*
RoundingName(int mode)
{
    switch (mode) {
    case FE_TONEAREST: return "to nearest";
    case FE_DOWNWARD: return "downward";
    case FE_UPWARD: return "upward";
    case FE_TOWARDZERO: return "toward zero";
    default: return "unknown";
    }
}

std::string
ExceptionNames(int set)
{
    std::string names;
    auto add = [&](int bit, const char* name) {
        if (set & bit)
            names += (names.empty() ? "" : ", ") + std::string(name);
    };
    add(FE_DIVBYZERO, "division by zero");
    add(FE_INVALID, "invalid");
    add(FE_OVERFLOW, "overflow");
    add(FE_UNDERFLOW, "underflow");
    add(FE_INEXACT, "inexact");
    return names.empty() ? "none" : names;
}

std::string
Hex(unsigned v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

std::string
SignalName(int sig)
{
    // Gives the name without its prefix, such as "INT", and null for signals that have none, such
    // as the real-time ones, which are then shown by number.
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

bool
SameAction(const struct sigaction& a, const struct sigaction& b)
{
    // On Linux sa_handler and sa_sigaction share storage, so this one comparison covers both kinds
    // of handler.
    return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

}  // namespace



ProcessState
CaptureProcessState()
{
    ProcessState s;
    s.workingDirectory = WorkingDirectory();
    s.roundingMode     = fegetround();
    s.trappedFloating  = fegetexcept();
#if defined(__x86_64__)
    // The low six bits are sticky flags that ordinary arithmetic sets. Masked out, 0x1FA0 and
    // 0x1F80 both become 0x1F80 and do not count as a change.
    s.sseControl = __builtin_ia32_stmxcsr() & ~0x3Fu;
    unsigned short word = 0;
    asm volatile("fnstcw %0" : "=m"(word));
    s.x87Control = word;
#endif
    // These two signals cannot be given a handler. Where sigaction refuses a number, as for those
    // glibc keeps for its threads, the entry stays zeroed in each snapshot and so compares equal.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, nullptr, &s.actions[sig]);
    // With a null new set this only reads the mask. The setlocale and uselocale calls below are
    // queries in the same way. The locale's name is copied because a later setlocale may overwrite
    // the returned string.
    pthread_sigmask(SIG_BLOCK, nullptr, &s.blocked);
    const char* locale = setlocale(LC_ALL, nullptr);
    s.locale       = locale != nullptr ? locale : "";
    s.threadLocale = uselocale(static_cast<locale_t>(nullptr));
    s.umask        = CurrentUmask();
    return s;
}



std::vector<std::string>
Difference(const ProcessState& a, const ProcessState& b)
{
    std::vector<std::string> found;
    if (a.workingDirectory != b.workingDirectory)
        found.push_back("the working directory (it was " + a.workingDirectory + ", it is now "
                        + b.workingDirectory + ")");
    // On x86-64 fesetround alters both MXCSR and the x87 control word, so one changed rounding
    // mode can also show up in the two register texts below.
    if (a.roundingMode != b.roundingMode)
        found.push_back(std::string("the floating-point rounding mode (from ") + RoundingName(a.roundingMode)
                        + " to " + RoundingName(b.roundingMode) + ")");
    if (a.trappedFloating != b.trappedFloating)
        found.push_back("the floating-point exceptions that trap (from " + ExceptionNames(a.trappedFloating)
                        + " to " + ExceptionNames(b.trappedFloating) + ")");
    if (a.sseControl != b.sseControl) {
        std::string what;
        // Only bits that differ are spelled out: 0x1f80 against 0x9f80 differs in 0x8000, which
        // reads as flush-to-zero turned on. Other changes show in the hex values alone.
        unsigned changed = a.sseControl ^ b.sseControl;
        if (changed & 0x8000)
            what += (b.sseControl & 0x8000) ? ", flush-to-zero turned on" : ", flush-to-zero turned off";
        if (changed & 0x40)
            what += (b.sseControl & 0x40) ? ", denormals-are-zero turned on" : ", denormals-are-zero turned off";
        found.push_back("the SSE control register (MXCSR " + Hex(a.sseControl) + ", now "
                        + Hex(b.sseControl) + what + ")");
    }
    if (a.x87Control != b.x87Control)
        found.push_back("the x87 control word (" + Hex(a.x87Control) + ", now " + Hex(b.x87Control)
                        + ": its precision, rounding or traps)");
    std::string signals;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && !SameAction(a.actions[sig], b.actions[sig]))
            signals += (signals.empty() ? "" : ", ") + SignalName(sig);
    if (!signals.empty())
        found.push_back("the handling of " + signals);
    std::string blocked;
    // sigset_t has no comparison operator, so the masks are compared signal by signal.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a.blocked, sig) != sigismember(&b.blocked, sig))
            blocked += (blocked.empty() ? "" : ", ") + SignalName(sig);
    if (!blocked.empty())
        found.push_back("the signals the host's thread blocks (" + blocked + ")");
    if (a.locale != b.locale)
        found.push_back("the process's locale (it was \"" + a.locale + "\", it is now \"" + b.locale + "\")");
    // Compares handles, not contents: another locale object with the same settings still counts as
    // a change.
    if (a.threadLocale != b.threadLocale)
        found.push_back("the locale of the host's thread (uselocale)");
    if (a.umask != b.umask) {
        char text[64];
        std::snprintf(text, sizeof text, "the umask (from %03o to %03o)", a.umask, b.umask);
        found.push_back(text);
    }
    return found;
}



// Puts back the state of a snapshot. The rounding mode, trap mask, signal mask and thread locale
// belong to a thread, so this has to run on the thread that took the snapshot.
void
Restore(const ProcessState& s)
{
    if (WorkingDirectory() != s.workingDirectory && chdir(s.workingDirectory.c_str()) != 0) {
        // Gone or unreachable: nothing better to go back to.
    }
    fesetround(s.roundingMode);
    // feenableexcept only adds traps, so the extra ones are removed first. If invalid was saved
    // and overflow has been added since, this line drops overflow and the next keeps invalid.
    fedisableexcept(FE_ALL_EXCEPT & ~s.trappedFloating);
    feenableexcept(s.trappedFloating);
#if defined(__x86_64__)
    // The snapshot holds no status bits, so the current ones are merged in; loading the saved
    // value alone would clear flags already raised.
    unsigned status = __builtin_ia32_stmxcsr() & 0x3Fu;
    __builtin_ia32_ldmxcsr(s.sseControl | status);
    unsigned short word = static_cast<unsigned short>(s.x87Control);
    asm volatile("fldcw %0" : : "m"(word));
#endif
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        if (!SameAction(now, s.actions[sig]))
            sigaction(sig, &s.actions[sig], nullptr);
    }
    // Comes after the handlers are back: a signal left pending while blocked is delivered as soon
    // as it is unblocked, and must then meet the host's handler. SIG_SETMASK replaces the whole
    // mask, so signals blocked since are released too.
    pthread_sigmask(SIG_SETMASK, &s.blocked, nullptr);
    setlocale(LC_ALL, s.locale.c_str());
    // Only the handle was saved, not a copy of the locale, so the object must still exist at this
    // point.
    uselocale(static_cast<locale_t>(s.threadLocale));
    ::umask(s.umask);
}

}  // namespace hostkit
