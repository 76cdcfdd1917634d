// ValidateCommand.cpp: `tintpick validate`, the host kit's checks on any
// module built to the host contract.
//
// Each check runs in a child process of its own on the checking host
// (src/hostkit); the report gives, per check, what was expected, what
// happened and the command that replays a finding on its own. Exit 0 only
// when every check passes.

#include "Command.h"

#include "render/Json.h"

#include "hostkit/FilledMemory.h"
#include "hostkit/Validator.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tintpick {

namespace {

std::string
ReplayOf(const std::string& module, const std::string& check, const hostkit::Finding& f)
{
    std::string line = "tintpick validate " + module + " --check " + check;
    if (!f.replay.empty())
        line += " " + f.replay;
    return line + " --no-fork";
}

void
PrintCheck(const hostkit::CheckResult& r, const std::string& module)
{
    std::printf("%s  %-20s %5.1f s", r.passed() ? "PASS" : "FAIL", r.check.name.c_str(), r.seconds);
    if (!r.notes.empty() && r.passed())
        std::printf("  (%s)", r.notes.front().c_str());
    std::printf("\n");
    for (const std::string& w : r.warnings)
        std::printf("      warning:  %s\n", w.c_str());
    if (r.passed())
        return;
    std::printf("      expected: %s\n", r.check.expected.c_str());
    size_t shown = 0;
    for (const hostkit::Finding& f : r.findings) {
        if (++shown > 8) {
            std::printf("      ... and %zu more findings (--json lists them all)\n",
                        r.findings.size() - 8);
            break;
        }
        std::printf("      happened: %s\n", f.text.c_str());
    }
    std::printf("      replay:   %s\n", ReplayOf(module, r.check.name, r.findings.front()).c_str());
}

}  // namespace



int
RunValidate(const CommonOptions& common, const ValidateOptions& options)
{
    std::string module = FindModule(options.module).string();

    std::vector<hostkit::CheckInfo> chosen;
    for (const std::string& name : options.checks) {
        bool known = false;
        for (const hostkit::CheckInfo& c : hostkit::Checks())
            if (c.name == name) {
                chosen.push_back(c);
                known = true;
            }
        if (!known) {
            std::string names;
            for (const hostkit::CheckInfo& c : hostkit::Checks())
                names += (names.empty() ? "" : ", ") + c.name;
            throw UsageError("--check '" + name + "' is no check; the checks are " + names);
        }
    }
    if (chosen.empty())
        chosen = hostkit::Checks();
    if (options.failCall >= 0 && !(chosen.size() == 1 && chosen[0].name == "failable-calls"))
        throw UsageError("--fail-call goes with --check failable-calls alone");

    // Memory the module allocates is to hold the host's pattern: the C
    // library's cache of freed blocks, which would hand them back unfilled,
    // is turned off by starting again without it (this returns when that is
    // done or cannot be).
    hostkit::RestartWithFilledHeap();

    hostkit::ValidateOptions run;
    run.quick        = options.quick;
    run.noFork       = options.noFork;
    run.failCall     = options.failCall;
    run.checkSeconds = options.checkTimeout;
    run.totalSeconds = options.timeout;

    if (!common.json)
        std::printf("tintpick validate %s%s\n", module.c_str(), options.quick ? " (quick)" : "");
    // Everything so far is out before a check that may end the process.
    std::fflush(stdout);
    std::vector<hostkit::CheckResult> results =
        hostkit::RunChecks(chosen, module, run, [&](const hostkit::CheckResult& r) {
            if (!common.json) {
                PrintCheck(r, module);
                std::fflush(stdout);
            }
        });

    size_t failed = 0;
    for (const hostkit::CheckResult& r : results)
        failed += !r.passed();
    if (common.json) {
        JsonWriter j;
        j.beginObject();
        j.key("module").value(module);
        j.key("quick").value(options.quick);
        j.key("passed").value(failed == 0);
        j.key("checks").beginArray();
        for (const hostkit::CheckResult& r : results) {
            j.beginObject();
            j.key("name").value(r.check.name);
            j.key("passed").value(r.passed());
            j.key("expected").value(r.check.expected);
            j.key("seconds").value(r.seconds);
            j.key("findings").beginArray();
            for (const hostkit::Finding& f : r.findings) {
                j.beginObject();
                j.key("happened").value(f.text);
                j.key("replay").value(ReplayOf(module, r.check.name, f));
                j.endObject();
            }
            j.endArray();
            j.key("notes").beginArray();
            for (const std::string& n : r.notes)
                j.value(n);
            j.endArray();
            j.key("warnings").beginArray();
            for (const std::string& w : r.warnings)
                j.value(w);
            j.endArray();
            j.endObject();
        }
        j.endArray();
        j.key("summary").beginObject();
        j.key("checks").value(int64_t(results.size()));
        j.key("passed").value(int64_t(results.size() - failed));
        j.key("failed").value(int64_t(failed));
        j.endObject();
        j.endObject();
        std::fputs(j.str().c_str(), stdout);
    } else {
        std::printf("%zu checks: %zu passed, %zu failed\n", results.size(), results.size() - failed,
                    failed);
    }
    return failed == 0 ? ExitOk : ExitFailure;
}

}  // namespace tintpick
