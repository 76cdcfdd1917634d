// ModuleCall.h: what the host keeps of itself around every call into a
// module.
//
// A module runs in the host's process and can change what is the host's.
// Each call into it (loading, registration, every command) is a ModuleCall
// for its length:
//
// - a module that moves the working directory during the call has it put
//   back when the call returns, and the move is noted, so that files the
//   host opens by relative names are where the user meant;
// - a module that calls exit() during the call does not end the process as
//   a success: a host that asks (RefuseExitFromModules) has its handler
//   run, which says what happened and ends the process with a failure;
// - a crash handler asks CurrentModuleCall() which call was running on the
//   faulting thread (also on the threads iterate runs pixel functions on)
//   and what the host called the work (ModuleCallTag: "frame 12").
//
// The module's C++ exceptions are the session's business: a command that
// lets one escape fails with a message naming it (Session.h).

#pragma once

#include <string>

namespace refhost {

// Which call into which module, as a signal handler may read it.
struct ModuleCallInfo {
    const char* module = "";  // the module file's path
    const char* what   = "";  // "loading", "registration", "render", ...
    const char* tag    = nullptr;  // the host's name for the work, or null
};

// The call running on this thread, or null. Async-signal-safe.
const ModuleCallInfo* CurrentModuleCall();

// The name the host gives the commands this thread starts while the scope
// lives ("frame 12 (in.0012.png)"); the text must outlive the scope.
class ModuleCallTag {
public:
    explicit ModuleCallTag(const char* tag);
    ~ModuleCallTag();
    ModuleCallTag(const ModuleCallTag&)            = delete;
    ModuleCallTag& operator=(const ModuleCallTag&) = delete;

private:
    const char* m_previous;
};

// Called when the module calls exit() during a call, in place of the
// process's own exit; it is to end the process itself (_exit).
using ModuleExitHandler = void (*)(const ModuleCallInfo& call);
// From now on an exit() from inside a module call runs `handler`.
void RefuseExitFromModules(ModuleExitHandler handler);

// The exception being handled, for a message: its type and what() says.
// Called inside a catch block.
std::string DescribeCurrentException();

namespace detail {

// One call into a module, for its length. Not copyable; calls do not
// nest on one thread but for a command a pixel function's thread runs.
class ModuleCall {
public:
    ModuleCall(const char* module, const char* what);
    ~ModuleCall();
    ModuleCall(const ModuleCall&)            = delete;
    ModuleCall& operator=(const ModuleCall&) = delete;

    const ModuleCallInfo* info() const { return &m_info; }
    // Set when the module moved the working directory during the call:
    // where to, and that the host went back (read after the call ends).
    const std::string& movedDirectory() const { return m_moved; }
    // Ends the call now (the destructor then does nothing more).
    void end();

private:
    ModuleCallInfo m_info;
    const ModuleCallInfo* m_previous;
    int m_directory = -1;  // the working directory, held open
    bool m_ended    = false;
    std::string m_moved;
};

// Makes `info` the module call of this thread while it lives (a pixel
// function's thread, working for a command of another).
class ModuleCallScope {
public:
    explicit ModuleCallScope(const ModuleCallInfo* info);
    ~ModuleCallScope();
    ModuleCallScope(const ModuleCallScope&)            = delete;
    ModuleCallScope& operator=(const ModuleCallScope&) = delete;

private:
    const ModuleCallInfo* m_previous;
};

}  // namespace detail

}  // namespace refhost
