// Isolation.h: running a piece of a check in a child process.
//
// A module under test may crash, hang or corrupt its own state; none of it
// may end the check or leak into the next one. `RunIsolated` forks, runs the
// body in the child with a Reporter that sends what it finds down a pipe,
// and collects it in the parent, with how the child ended: a signal or an
// unexpected exit code becomes a finding naming the last progress step the
// child reported, and a child that outlives its time is killed and
// reported. `DirectReporter` runs the same body in this process (for
// replaying a finding under a debugger).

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
    // What the check is doing now, named if the process dies during it.
    virtual void progress(const std::string& step) = 0;
    // Facts for the report that are not faults ("142 failable calls").
    virtual void note(const std::string& text) = 0;
};

struct Collected {
    std::vector<Finding> findings;
    std::vector<std::string> notes;
    std::string lastStep;
};

class DirectReporter : public Reporter {
public:
    void finding(const std::string& text, const std::string& replay = {}) override
    {
        collected.findings.push_back({text, replay});
    }
    void progress(const std::string& step) override { collected.lastStep = step; }
    void note(const std::string& text) override { collected.notes.push_back(text); }

    Collected collected;
};

// Runs `body` in a child process; what it reports, and how it ended, is
// forwarded to `parent`. `crashReplay` is the replay of a crash or hang.
// Returns false when the child did not end normally.
bool RunIsolated(const std::function<void(Reporter&)>& body, Reporter& parent,
                 unsigned timeoutSeconds, const std::string& crashReplay = {});

}  // namespace hostkit
