// Validator.h: the checks `tintpick validate` makes of a module.
//
// Each check is a scenario run on the checking host (CheckingHost.h) with
// the module loaded afresh in a child process of its own, so a crash, a
// hang or an exit() is a finding of that check and the next check starts
// clean. The steps of a check that must start from a fresh module (each
// injected failure, each unknown command) run in a further child each. A
// check passes when it has no findings; each finding carries what replays
// it.
//
// Time is bounded twice: each check by its own limit, and the whole run by
// another. When a check is killed at its limit, the stage of the module it
// hung in (loading, registration, or a command) is remembered, and later
// checks that pass through that stage are reported as not run instead of
// waiting out their own limits; so are the checks left when the run's limit
// is used up.

#pragma once

#include "Isolation.h"

#include <cstdint>
#include <functional>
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
    // Run the checks in this process, without children (a replay under a
    // debugger). A crash or a hang then ends or stalls the validator.
    bool noFork = false;
    // failable-calls: only this call fails; -1: each in turn.
    int64_t failCall = -1;
    // The longest one check may take, and the whole run; 0: the defaults.
    double checkSeconds = 0;
    double totalSeconds = 0;
};

// The default limits: 60 s a check and 600 s a run; with `quick`, 10 s and
// 30 s.
double DefaultCheckSeconds(bool quick);
double DefaultTotalSeconds(bool quick);

struct CheckResult {
    CheckInfo check;
    std::vector<Finding> findings;
    std::vector<std::string> notes;
    std::vector<std::string> warnings;
    double seconds = 0;
    bool passed() const { return findings.empty(); }
};

// Runs the checks given (some of Checks(), in that order) on the module at
// `path`; `done` is told each result as soon as it is known.
std::vector<CheckResult> RunChecks(const std::vector<CheckInfo>& checks, const std::string& path,
                                   const ValidateOptions& options,
                                   const std::function<void(const CheckResult&)>& done = {});

}  // namespace hostkit
