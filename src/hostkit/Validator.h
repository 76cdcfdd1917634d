// Validator.h: the checks `tintpick validate` makes of a module.
//
// Each check is a scenario run on the checking host (CheckingHost.h) with
// the module loaded afresh in a child process of its own, so a crash or a
// hang is a finding of that check and the next check starts clean. The steps
// of a check that must start from a fresh module (each injected failure,
// each unknown command) run in a further child each. A check passes when it
// has no findings; each finding carries what replays it.

#pragma once

#include "Isolation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hostkit {

struct CheckInfo {
    std::string name;      // "canaries"
    std::string expected;  // what a module built to the contract does
};

// Every check, in the order they run.
const std::vector<CheckInfo>& Checks();

struct ValidateOptions {
    bool quick = false;
    // Run the check in this process, without children (a replay under a
    // debugger). A crash then ends the validator.
    bool noFork = false;
    // failable-calls: only this call fails; -1: each in turn.
    int64_t failCall = -1;
};

struct CheckResult {
    CheckInfo check;
    std::vector<Finding> findings;
    std::vector<std::string> notes;
    double seconds = 0;
    bool passed() const { return findings.empty(); }
};

// Runs the check named `name` (one of Checks()) on the module at `path`.
CheckResult RunCheck(const CheckInfo& check, const std::string& path, const ValidateOptions& options);

}  // namespace hostkit
