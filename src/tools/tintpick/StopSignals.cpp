// StopSignals.cpp: the handlers, which only touch an atomic, unlink() and
// write() and _exit(), all async-signal-safe.

#include "StopSignals.h"

#include "render/StopReport.h"
#include "imagefiles/safewrite/TemporaryFiles.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace tintpick {

namespace {

// The order pairs each signal with its slot in m_previous, so the constructor and destructor must
// walk this array alike.
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> gRequested {0};
// The watch after the first signal (SIGALRM each second): when it began,
// and the clock and CPU time of its last look, in nanoseconds.
std::atomic<int64_t> gWatchStart {0}, gWatchAt {0}, gWatchCpu {0};
std::atomic<bool> gWatching {false};
static_assert(std::atomic<int64_t>::is_always_lock_free);
std::atomic<const StopReport*> gReport {nullptr};
std::atomic<bool> gFinishing {false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const StopReport*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

const char*
SignalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    }
    return "a signal";
}

void
Say(const char* text)
{
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void StartWatch();

void
OnSignal(int signal)
{
    // Every frame is done and the report is on its way: nothing is left
    // to stop, and cutting the report off would only lose it.
    if (gFinishing.load())
        return;
    int none = 0;
    if (gRequested.compare_exchange_strong(none, signal)) {
        Say("\ntintpick: stopping: the frames in flight finish, no new frame starts "
            "(once more to stop at once)\n");
        StartWatch();
        return;
    }
    // Once the outputs being put in place are in the report, and no new
    // one can be.
    EndWriting();
    if (const StopReport* report = gReport.load())
        report->write(SignalName(gRequested.load()));
    Say("\ntintpick: stopped at once; frames in flight were not written\n");
    ::_exit(128 + signal);
}

// The signal's own action, once nothing is left behind.
void
EndAsTheSignalWould(int signal)
{
    EndWriting();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
}

int64_t
Nanoseconds(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return int64_t {t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// After the first signal the frames in flight finish, or the process ends
// once it has stopped doing anything (a module that hangs) or at the limit.
// The look is a SIGALRM each second rather than a thread, so that a render
// that is never stopped runs no thread of this.
void
OnAlarm(int)
{
    if (!gWatching.load() || gFinishing.load())
        return;
    int64_t now   = Nanoseconds(CLOCK_MONOTONIC);
    int64_t used  = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    int64_t start = gWatchStart.load(), at = gWatchAt.load();
    bool idle     = double(used - gWatchCpu.load()) < 0.05 * double(now - at);
    gWatchAt.store(now);
    gWatchCpu.store(used);
    double waited = double(now - start) / 1e9;
    if (!(idle && waited >= StopWait) && waited < StopLimit) {
        alarm(1);
        return;
    }
    EndWriting();
    int signal = gRequested.load();
    if (const StopReport* report = gReport.load())
        report->write(SignalName(signal));
    Say("\ntintpick: the frames in flight did not finish after the stop and the process had "
        "stopped working (a module that hangs?): stopped at once; frames in flight were not "
        "written\n");
    ::_exit(128 + signal);
}

void
StartWatch()
{
    int64_t now = Nanoseconds(CLOCK_MONOTONIC);
    gWatchStart.store(now);
    gWatchAt.store(now);
    gWatchCpu.store(Nanoseconds(CLOCK_PROCESS_CPUTIME_ID));
    gWatching.store(true);
    alarm(1);
}

}  // namespace

void
EndCleanlyOnSignals()
{
    struct sigaction action {};
    action.sa_handler = EndAsTheSignalWould;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int s : kSignals) {
        struct sigaction now {};
        sigaction(s, nullptr, &now);
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL)
            sigaction(s, &action, nullptr);
    }
}

StopSignals::StopSignals()
{
    gWatching.store(false);
    struct sigaction alarmAction {};
    alarmAction.sa_handler = OnAlarm;
    sigemptyset(&alarmAction.sa_mask);
    alarmAction.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &alarmAction, &m_previousAlarm);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        sigaction(kSignals[i], nullptr, &m_previous[i]);
        // A signal the caller ignores stays ignored: nohup's SIGHUP, a
        // shell's SIGINT for a background job.
        m_kept[i] = !(m_previous[i].sa_flags & SA_SIGINFO) && m_previous[i].sa_handler == SIG_IGN;
        if (!m_kept[i])
            sigaction(kSignals[i], &action, nullptr);
    }
}

StopSignals::~StopSignals()
{
    for (int i = 0; i < 3; ++i)
        if (!m_kept[i])
            sigaction(kSignals[i], &m_previous[i], nullptr);
    gWatching.store(false);
    alarm(0);
    sigaction(SIGALRM, &m_previousAlarm, nullptr);
}

const std::atomic<int>&
StopSignals::requested()
{
    return gRequested;
}

int
StopSignals::exitCode()
{
    // SIGINT is 2, giving 130.
    int s = gRequested.load();
    return s ? 128 + s : 0;
}

void
StopSignals::setStopReport(const StopReport* report)
{
    gReport.store(report);
}

void
StopSignals::finishing()
{
    // A first signal arriving after this is not recorded either, so exitCode() stays 0.
    gFinishing.store(true);
}

std::string
StopSignals::name()
{
    switch (gRequested.load()) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case 0: return "";
    }
    return "signal " + std::to_string(gRequested.load());
}

}  // namespace tintpick
