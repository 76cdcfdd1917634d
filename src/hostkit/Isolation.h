// Isolation.h: running a piece of a check in a child process.
//
// A module under test may crash, hang, end the process, close every
// descriptor or corrupt its own state; none of it may end the check, stall
// the validator or leak into the next check. `RunIsolated` forks, runs the
// body in the child with a Reporter that sends what it finds down a pipe,
// and collects it in the parent with how the child ended. The child runs in
// a process group of its own and dies with the process that started it;
// the parent keeps the deadline itself, watching the child's exit apart
// from the pipe, so a child that closes its end of the pipe and loops is
// killed on time like any other. A child that ends before it has sent the
// mark of a complete report (a signal, or an exit() inside the module,
// whatever its exit code) is a finding naming the last step it reported.
//
// `RunDirect` runs the same body in this process, for replaying a finding
// under a debugger: each step is echoed to standard error as it starts,
// and an exit() from inside the module is reported instead of ending the
// validator with the module's exit code.
//
// Steps carry a stage as well as a text: where in the module the step runs
// ("load", "registration", "render", ...). A hang is reported with its
// stage, so that the caller can leave out later work that would hit the
// same stage.

#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hostkit {

struct Finding {
    std::string text;
    // Options that replay this finding alone, e.g. "--fail-call 7".
    std::string replay;
};

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void finding(const std::string& text, const std::string& replay = {}) = 0;
    // What the check is doing now, named if the process dies or hangs
    // during it, and the stage of the module it runs in.
    virtual void progress(const std::string& step, const std::string& stage = {}) = 0;
    // Facts for the report that are not faults ("142 failable calls").
    virtual void note(const std::string& text) = 0;
    // What may be a fault, where the check cannot be sure; not a failure.
    virtual void warning(const std::string& text) = 0;
};

struct Collected {
    std::vector<Finding> findings;
    std::vector<std::string> notes;
    std::vector<std::string> warnings;
    std::string lastStep;
    std::string lastStage;
};

// Keeps what it is told. Not safe to call from several threads at once.
class DirectReporter : public Reporter {
public:
    // With `echo`, each step is printed to standard error as it starts.
    explicit DirectReporter(bool echo = false) : m_echo(echo) {}
    void finding(const std::string& text, const std::string& replay = {}) override;
    void progress(const std::string& step, const std::string& stage = {}) override;
    void note(const std::string& text) override { collected.notes.push_back(text); }
    void warning(const std::string& text) override { collected.warnings.push_back(text); }

    Collected collected;

private:
    bool m_echo;
};

// How a piece of work ended.
struct Ending {
    bool completed = false;  // the body returned and its report is whole
    bool timedOut  = false;  // killed at the deadline
    // Killed at the deadline while a step had gone on without an end for
    // long (a hang), rather than while steps were still coming (slow).
    bool hung = false;
    std::string lastStage;   // the stage of the last step reported
};

// Runs `body` in a child process for at most `seconds`; what it reports,
// and how it ended, is forwarded to `parent`. `crashReplay` is the replay
// of a crash or hang. A child that is still making steps when `seconds`
// are up, a module that is slow rather than hung, is given `grace`
// seconds more; a child killed at its deadline is told as slow or as hung
// (with the CPU time its last step used: a loop, or a wait).
Ending RunIsolated(const std::function<void(Reporter&)>& body, Reporter& parent, double seconds,
                   const std::string& crashReplay = {}, double grace = 0);

// Runs `body` in this process, reporting to `parent`, with an exit() from
// inside it reported on standard error and turned into exit code 1.
Ending RunDirect(const std::function<void(Reporter&)>& body, Reporter& parent);

// "3 s", "0.5 s": a time limit for messages.
std::string SecondsText(double seconds);

}  // namespace hostkit
