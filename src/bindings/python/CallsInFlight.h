// CallsInFlight.h: the package's calls while they run, against what may
// end them from outside: Python exiting, a module being closed, a cancel
// event, SIGTERM and SIGHUP.
//
// A call (a render of an array or of files) enters with the GIL held and
// leaves with it held again; in between it runs without it. Python exiting
// while such a call runs in a daemon thread would end that thread the
// moment it asks for the GIL back, in the middle of C++ code, which
// aborts the process ("terminate called without an active exception") and
// leaves the temporary files of the frames it was writing. So:
//   - At exit (Shutdown, run by the package's atexit hook, before Python
//     finalizes), new calls are refused, every call in flight is asked to
//     start no new frame, and Shutdown waits, the GIL released, until each
//     has finished its frames in flight (at most kExitWait; temporaries
//     still registered after that are removed). A call that wants the GIL
//     back once exit has begun never takes it (ReleasedGil): its thread
//     waits for the process to end, its work done and its files whole.
//   - Module::close() stops its own calls the same way (StopAll) and
//     waits for them; new calls on it are refused first, so it returns in
//     the time the frames in flight take.
//   - While any render of files runs, SIGTERM and SIGHUP, when their
//     action is the default one, remove every registered temporary file
//     and then end the process by the same signal, as it would have ended.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <Python.h>

namespace tintpick::python {

// How long Python's exit waits for the frames in flight.
inline constexpr std::chrono::seconds kExitWait {20};

// Why a call was asked to stop (its stop flag's value).
enum StopReason : int { kRunning = 0, kInterrupted = 1, kCancelled = 2, kClosed = 3, kExiting = 4 };

// One call in flight, from entry to its return (constructed and destroyed
// with the GIL held). Throws RuntimeError when Python is exiting. `stop` is asked
// to stop with kExiting at exit; `owner` groups calls for StopAll.
class CallInFlight {
public:
    CallInFlight(const void* owner, std::atomic<int>* stop);
    ~CallInFlight();
    CallInFlight(const CallInFlight&)            = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

    // Asks every call of `owner` to stop with `reason`.
    static void StopAll(const void* owner, int reason);

private:
    const void* m_owner;
    std::atomic<int>* m_stop;
    bool m_files = false;
    friend class FileSignals;
};

// The GIL released for the life of this object, as py::gil_scoped_release,
// but not taken back once Python's exit has begun (see above).
class ReleasedGil {
public:
    ReleasedGil();
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&)            = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    // Runs `f` with the GIL held, unless exit has begun; whether it ran.
    template <typename F>
    bool withGil(F&& f)
    {
        if (!takeBack())
            return false;
        f();
        m_state = PyEval_SaveThread();
        return true;
    }

private:
    bool takeBack();  // false (and the GIL not taken) once exit has begun
    PyThreadState* m_state;
};

// SIGTERM and SIGHUP remove the temporaries while one lives (see above).
class FileSignals {
public:
    FileSignals();
    ~FileSignals();
    FileSignals(const FileSignals&)            = delete;
    FileSignals& operator=(const FileSignals&) = delete;
};

// The package's atexit hook: called with the GIL held.
void Shutdown();

}  // namespace tintpick::python
