// ModuleCrash.h: a module that crashes or exits does not take the render's
// files or its report with it.
//
// The module runs in the render's process: a fault in it (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, an abort) ends the process. While a
// CrashReport lives, such a signal first says, on standard error, which
// module crashed, of which signal, in which command and for which frame
// (refhost's ModuleCall.h tells, on the faulting thread and on the threads
// that run its pixel functions), and whether the faulting instruction lies
// in the module or in the host; removes every temporary file
// (TemporaryFiles.h), so that frames finished before stay whole and none in
// flight is left half-written; writes the --json report kept for a stop
// (StopReport.h) with what crashed; and lets the signal end the process as
// it would have, with its exit status.
//
// Render threads (RunOnRenderThreads) have a stack of RenderThreadStack
// bytes, the stack the host documents for a module's render, and an
// alternate stack for the handler, so that even a stack overflow is told.
//
// RefuseModuleExit makes an exit() from inside the module (its load-time
// constructors, or a command) end the process with a failure and a message
// instead of the module's exit code: a render that ends before its work is
// done is never a success.

#pragma once

#include <cstddef>
#include <functional>

namespace tintpick {

class StopReport;

class CrashReport {
public:
    // `report`: the --json report to write, or null.
    explicit CrashReport(const StopReport* report = nullptr);
    ~CrashReport();
    CrashReport(const CrashReport&)            = delete;
    CrashReport& operator=(const CrashReport&) = delete;
};

// The stack of a thread that renders: what a module's render may use.
inline constexpr size_t RenderThreadStack = size_t {8} << 20;

// The address space a render thread maps: its stack, guard page and
// alternate signal stack.
size_t RenderThreadBytes();

// Calls `work(t)` for t = 0 .. threads-1, each on a thread of its own with
// RenderThreadStack bytes of stack and an alternate signal stack, and waits
// for all of them.
void RunOnRenderThreads(unsigned threads, const std::function<void(unsigned)>& work);

// From now on an exit() from inside a module call says so on standard
// error, removes the temporary files and ends the process with exit code
// 3 (the module did not load or start) or 1 (a frame failed).
void RefuseModuleExit();

}  // namespace tintpick
