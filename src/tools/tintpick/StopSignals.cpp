// StopSignals.cpp: the handlers, which only touch an atomic, unlink() and
// write() and _exit(), all async-signal-safe.

#include "StopSignals.h"

#include "imagefiles/TemporaryFiles.h"

#include <unistd.h>

#include <cstring>

namespace tintpick {

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> gRequested {0};
static_assert(std::atomic<int>::is_always_lock_free);

void
Say(const char* text)
{
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void
OnSignal(int signal)
{
    int none = 0;
    if (gRequested.compare_exchange_strong(none, signal)) {
        Say("\ntintpick: stopping: the frames in flight finish, no new frame starts "
            "(once more to stop at once)\n");
        return;
    }
    RemoveTemporaryFiles();
    Say("\ntintpick: stopped at once; frames in flight were not written\n");
    ::_exit(128 + signal);
}

}  // namespace

StopSignals::StopSignals()
{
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
