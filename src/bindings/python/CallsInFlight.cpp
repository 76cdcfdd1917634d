// CallsInFlight.cpp: exit, close and signals against the calls in flight.

#include "CallsInFlight.h"

#include "imagefiles/safewrite/TemporaryFiles.h"

#include <pybind11/pybind11.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tintpick::python {

namespace {

struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    bool exiting = false;
    int inside   = 0;  // calls between entry and return
    int parked   = 0;  // of them, those whose thread waits for the end
    int files    = 0;  // FileSignals alive
    std::vector<std::pair<const void*, std::atomic<int>*>> stops;
    struct sigaction previous[2] {};
    bool handling = false;
};

// Never destroyed: parked threads may outlive every static destructor.
Calls& TheCalls()
{
    static Calls* calls = new Calls;
    return *calls;
}

constexpr int kSignals[2] = {SIGTERM, SIGHUP};

void
RemoveAndEnd(int signal)
{
    EndWriting();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

[[noreturn]] void
Park()
{
    for (;;)
        pause();
}

}  // namespace



CallInFlight::CallInFlight(const void* owner, std::atomic<int>* stop)
    : m_owner(owner), m_stop(stop)
{
    Calls& calls = TheCalls();
    std::lock_guard lock(calls.mutex);
    if (calls.exiting)
        throw std::runtime_error("Python is exiting: no new render starts");
    ++calls.inside;
    if (stop)
        calls.stops.emplace_back(owner, stop);
}



CallInFlight::~CallInFlight()
{
    Calls& calls = TheCalls();
    std::lock_guard lock(calls.mutex);
    --calls.inside;
    if (m_stop)
        std::erase(calls.stops, std::pair<const void*, std::atomic<int>*>(m_owner, m_stop));
    calls.changed.notify_all();
}



void
CallInFlight::StopAll(const void* owner, int reason)
{
    Calls& calls = TheCalls();
    std::lock_guard lock(calls.mutex);
    for (auto& [who, stop] : calls.stops)
        if (who == owner || owner == nullptr) {
            int running = kRunning;
            stop->compare_exchange_strong(running, reason);
        }
}



ReleasedGil::ReleasedGil() : m_state(PyEval_SaveThread()) {}



bool
ReleasedGil::takeBack()
{
    Calls& calls = TheCalls();
    {
        std::lock_guard lock(calls.mutex);
        if (calls.exiting)
            return false;
    }
    // Should exit begin now, it cannot get past Shutdown's wait before this
    // thread has had the GIL: Shutdown waits for this call with it released.
    PyEval_RestoreThread(m_state);
    return true;
}



ReleasedGil::~ReleasedGil()
{
    if (takeBack())
        return;
    Calls& calls = TheCalls();
    {
        std::lock_guard lock(calls.mutex);
        ++calls.parked;
        calls.changed.notify_all();
    }
    Park();
}



FileSignals::FileSignals()
{
    Calls& calls = TheCalls();
    std::lock_guard lock(calls.mutex);
    if (calls.files++ > 0)
        return;
    calls.handling = true;
    for (int i = 0; i < 2; ++i) {
        struct sigaction now {};
        sigaction(kSignals[i], nullptr, &now);
        calls.previous[i] = now;
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL) {
            struct sigaction mine {};
            mine.sa_handler = RemoveAndEnd;
            sigemptyset(&mine.sa_mask);
            mine.sa_flags = SA_RESETHAND;
            sigaction(kSignals[i], &mine, nullptr);
        }
    }
}



FileSignals::~FileSignals()
{
    Calls& calls = TheCalls();
    std::lock_guard lock(calls.mutex);
    if (--calls.files > 0)
        return;
    // Put back what was there, unless someone has set another action since.
    for (int i = 0; i < 2; ++i) {
        struct sigaction now {};
        sigaction(kSignals[i], nullptr, &now);
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == RemoveAndEnd)
            sigaction(kSignals[i], &calls.previous[i], nullptr);
    }
}



void
Shutdown()
{
    Calls& calls = TheCalls();
    {
        std::lock_guard lock(calls.mutex);
        calls.exiting = true;
    }
    CallInFlight::StopAll(nullptr, kExiting);
    bool finished;
    {
        py::gil_scoped_release release;
        std::unique_lock lock(calls.mutex);
        finished = calls.changed.wait_for(lock, kExitWait,
                                          [&] { return calls.inside == calls.parked; });
    }
    // A frame still being written when the process ends leaves nothing.
    if (!finished)
        EndWriting();
}

}  // namespace tintpick::python
