// StopSignals.cpp: the handlers, which only touch an atomic, unlink() and
// write() and _exit(), all async-signal-safe.

#include "StopSignals.h"

#include "render/StopReport.h"
#include "imagefiles/safewrite/TemporaryFiles.h"

#include <semaphore.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace tintpick {

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> gRequested {0};
// Posted by the first signal, or when the StopSignals goes: wakes the watch.
sem_t gWake;
std::atomic<bool> gGone {false};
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
        sem_post(&gWake);
        return;
    }
    RemoveTemporaryFiles();
    if (const StopReport* report = gReport.load())
        report->write(SignalName(gRequested.load()));
    Say("\ntintpick: stopped at once; frames in flight were not written\n");
    ::_exit(128 + signal);
}

double
Seconds(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// After the first signal: the frames in flight finish, or the process ends
// once it has stopped doing anything (a module that hangs) or at the limit.
void
Watch()
{
    while (sem_wait(&gWake) != 0) {
    }
    if (gGone.load())
        return;
    double start = Seconds(CLOCK_MONOTONIC);
    double cpu   = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    double at    = start;
    for (;;) {
        timespec nap {0, 250'000'000};
        nanosleep(&nap, nullptr);
        if (gGone.load() || gFinishing.load())
            return;
        double now = Seconds(CLOCK_MONOTONIC);
        if (now - at >= 1) {
            double used = Seconds(CLOCK_PROCESS_CPUTIME_ID);
            bool idle   = used - cpu < 0.05 * (now - at);
            cpu         = used;
            at          = now;
            if ((idle && now - start >= StopWait) || now - start >= StopLimit)
                break;
        }
    }
    RemoveTemporaryFiles();
    int signal = gRequested.load();
    if (const StopReport* report = gReport.load())
        report->write(SignalName(signal));
    Say("\ntintpick: the frames in flight did not finish after the stop and the process had "
        "stopped working (a module that hangs?): stopped at once; frames in flight were not "
        "written\n");
    ::_exit(128 + signal);
}

}  // namespace

StopSignals::StopSignals()
{
    sem_init(&gWake, 0, 0);
    gGone.store(false);
    m_watch = std::thread(Watch);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &action, &m_previous[i]);
}

StopSignals::~StopSignals()
{
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &m_previous[i], nullptr);
    gGone.store(true);
    sem_post(&gWake);
    m_watch.join();
    sem_destroy(&gWake);
}

const std::atomic<int>&
StopSignals::requested()
{
    return gRequested;
}

int
StopSignals::exitCode()
{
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
