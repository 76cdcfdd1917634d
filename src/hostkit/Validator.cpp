// Validator.cpp: the checks in the order they run, their time limits, and
// the run that strings them together. The checks themselves are in
// LifecycleChecks.cpp, RenderChecks.cpp and ConcurrencyCheck.cpp.

#include "Validator.h"

#include "CheckSteps.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace hostkit {

namespace {

using namespace checks;

// Holds the table of checks and runs a chosen list of them against one module. Entries ties each
// check's name and description to its body and the stages it passes through, and Checks hands out
// the names and descriptions alone. RunChecks finds each entry by name, runs its body in this
// process or through RunIsolated, and gathers what it reported. What one check shows steers those
// after it: a stage that hung, or a module that did not load, keeps later checks from running, so
// the order of the list matters. StageName words the stages for those messages.
std::string
StageName(const std::string& stage)
{
    if (stage == kLoad)
        return "loading (its load-time constructors)";
    if (stage == kRegistration)
        return "registration (PluginDataEntryFunction)";
    // Other stages are command labels, which can be shown as they are.
    return stage;
}



using CheckBody = void (*)(const Context&, Reporter&);

// One row of the table. The stages are compared as text with the last stage a hung run reached, so
// they must be spelled as the steps report them. A stage left out here means the check still runs
// after that stage has hung, and may spend its whole time limit there.
struct CheckEntry {
    CheckInfo check;
    CheckBody body;
    // The stages of the module the check passes through.
    std::vector<std::string> stages;
};

const std::vector<CheckEntry>&
Entries()
{
    // The labels come from CommandLabel, not from literals, so the table follows any change in how
    // commands are named.
    const std::string init = CommandLabel(CmdGlobalInit), release = CommandLabel(CmdGlobalRelease),
                      define = CommandLabel(CmdDefineParams), render = CommandLabel(CmdRender),
                      about = CommandLabel(CmdAbout);
    // Built on the first call and kept for the whole run, so pointers to its rows stay valid. The
    // order of the rows is the order Checks gives. exports stands first because its result decides
    // whether the others run at all.
    static const std::vector<CheckEntry> entries {
        {{"exports", "the module loads with every symbol resolved and exports FilterMain and "
                     "PluginDataEntryFunction"},
         CheckExports, {kLoad}},
        {{"registration", "PluginDataEntryFunction registers at least one effect with the effect "
                          "codes, terminated texts and an exported entry point, and returns 0"},
         CheckRegistration, {kLoad, kRegistration}},
        {{"global-setup-release", "global setup and release succeed, twice in a row, and release "
                                  "leaves no handle and no string table behind"},
         CheckSetupRelease, {kLoad, kRegistration, init, release}},
        {{"param-definitions", "each definition has a known kind, a name within its 32-byte field, "
                               "consistent ranges and defaults, and paramCount counts them and the "
                               "input layer; a second definition gives the same controls; also when "
                               "the host's texts are longer than any field"},
         CheckParamDefinitions, {kLoad, kRegistration, init, define, release}},
        {{"unknown-commands", "a command the module does not know returns ErrNone without touching "
                              "any record (all of them unreadable here)"},
         CheckUnknownCommands, {kLoad, kRegistration, init, release}},
        {{"about", "About leaves a terminated, non-empty text within the message area and writes "
                   "nothing else"},
         CheckAbout, {kLoad, kRegistration, init, about, release}},
        {{"renders", "renders of empty, small, odd and production sizes (on a thread with the "
                     "host's 8 MiB stack), with padded, bottom-up and guard-paged layers whose rows "
                     "need not start at multiples of 4, each output laid out otherwise than its "
                     "layer, every control at its ends and in the middle, points outside the "
                     "layer, every popup choice, at full and half resolution, succeed, write every "
                     "output pixel and nothing outside the output's pixels, read nothing outside "
                     "the layer, give the same picture in every layout, whatever the host's memory "
                     "held and in whatever order iterate calls the pixel function, each render "
                     "alike with its twin, stay within a render's memory budget, draw over a "
                     "transparent layer only when setup says so, and call the host only on the "
                     "command's thread"},
         CheckRenders, {kLoad, kRegistration, init, define, render, release}},
        {{"resolution", "at half resolution (the layer at half size, points halved, downsampleX "
                        "1/2) a render of a smooth picture is close to the full-resolution render "
                        "scaled down, with each slider and point moved in turn: sliders that are "
                        "distances are scaled by the factor, points are not scaled again"},
         CheckResolution, {kLoad, kRegistration, init, define, render, release}},
        {{"sequence", "frame after frame of new pixels in the same buffers, with the same controls "
                      "and records placed anew, gives each frame's own picture, the same as in "
                      "buffers of its own, over more renders than any counter of a byte"},
         CheckSequence, {kLoad, kRegistration, init, define, render, release}},
        {{"canaries", "through a whole session the module writes only the bytes of the host's "
                      "records that the contract gives it for each command"},
         CheckCanaries, {kLoad, kRegistration, init, define, render, about, release}},
        {{"failable-calls", "whichever host call fails, the module neither crashes nor reports "
                            "success for the command, and leaves nothing behind after release"},
         CheckFailableCalls, {kLoad, kRegistration, init, define, render, about, release}},
        {{"leaks", "repeated renders, About and parameter definitions hold no more handles, string "
                   "tables or memory than the first ones"},
         CheckLeaks, {kLoad, kRegistration, init, define, render, about, release}},
        {{"concurrent-renders", "renders of different frames on several threads at once, and renders "
                                "paused part-way while another runs, each give the picture of their "
                                "frame rendered alone"},
         CheckConcurrentRenders, {kLoad, kRegistration, init, define, render, release}},
    };
    return entries;
}


}  // namespace



const std::vector<CheckInfo>&
Checks()
{
    // Copied from Entries once, on first use; the reference returned stays valid afterwards, and
    // an added row shows up here without further work.
    static const std::vector<CheckInfo> checks = [] {
        std::vector<CheckInfo> v;
        for (const CheckEntry& e : Entries())
            v.push_back(e.check);
        return v;
    }();
    return checks;
}



double
DefaultCheckSeconds(bool quick)
{
    // The limit for a single check, in seconds.
    return quick ? 10 : 60;
}



double
DefaultTotalSeconds(bool quick)
{
    // The limit for the whole run. It is less than the sum of the checks' limits: in a quick run
    // three checks that use their full 10 seconds exhaust it, otherwise ten checks of 60 seconds.
    return quick ? 30 : 600;
}



// Returns one result for each check asked for, in the order given. A check that could not run
// still gets a result, with a finding that says why.
std::vector<CheckResult>
RunChecks(const std::vector<CheckInfo>& checks, const std::string& path,
          const ValidateOptions& options, const std::function<void(const CheckResult&)>& done)
{
    // Zero or a negative number in the options stands for the default.
    double checkSeconds = options.checkSeconds > 0 ? options.checkSeconds : DefaultCheckSeconds(options.quick);
    double totalSeconds = options.totalSeconds > 0 ? options.totalSeconds : DefaultTotalSeconds(options.quick);
    auto end            = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(totalSeconds));
    // Stages the module hung in, and the check that found it.
    std::vector<std::pair<std::string, std::string>> hung;
    // Starts as true so that a list without the exports check is still run.
    bool loads = true;
    std::vector<CheckResult> results;
    for (const CheckInfo& check : checks) {
        CheckResult result;
        result.check          = check;
        const CheckEntry* entry = nullptr;
        // A name not in the table leaves entry null, which becomes a finding below.
        for (const CheckEntry& e : Entries())
            if (e.check.name == check.name)
                entry = &e;
        std::string skipped;
        // The first hung stage that this check shares gives the message. A hang in About, for
        // example, keeps canaries, failable-calls and leaks from running, while renders and
        // sequence, which do not pass through About, still run.
        if (entry != nullptr)
            for (const auto& [stage, where] : hung)
                if (skipped.empty()
                    && std::find(entry->stages.begin(), entry->stages.end(), stage) != entry->stages.end())
                    skipped = "not run: the module hung in " + StageName(stage) + " in the check '"
                              + where + "'";
        // Measured afresh for each check, so time that earlier checks did not use remains for
        // later ones.
        double left = std::chrono::duration<double>(end - Clock::now()).count();
        auto start  = Clock::now();
        // The reasons are tried in this order and only the first is reported. The null test has to
        // come first, as the last branch uses entry.
        if (entry == nullptr) {
            result.findings.push_back({"no check is named '" + check.name + "'", {}});
        } else if (!skipped.empty()) {
            result.findings.push_back({skipped, {}});
        } else if (!loads) {
            result.findings.push_back({"not run: the module does not load (see exports)", {}});
        } else if (left <= 0) {
            result.findings.push_back({"not run: the run's time limit of " + SecondsText(totalSeconds)
                                           + " (--timeout) was used up",
                                       {}});
        } else {
            // The last checks of a run may get less than their share: with 10 seconds a check and
            // 4 left in the run, the limit is 4.
            double limit = std::min(checkSeconds, left);
            // The body receives its deadline too, counted from start, so that it can cut its work
            // short; the sequence check renders fewer frames this way.
            Context context {path, options, start + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(limit))};
            DirectReporter collect(options.noFork);
            bool noFork = options.noFork;
#if defined(__SANITIZE_THREAD__)
            // ThreadSanitizer cannot start threads in a forked child: in a
            // build under it the threads run in the validator's own process.
            if (check.name == "concurrent-renders" && !noFork) {
                noFork = true;
                collect.note("run in the validator's own process (ThreadSanitizer build)");
            }
#endif
            auto body = [&](Reporter& r) { entry->body(context, r); };
            // A module that still answers at the check's limit gets as long
            // again, within the run's.
            double grace  = std::max(0.0, std::min(checkSeconds, left - limit));
            // RunDirect is given neither limit nor grace, so in this process the deadline in the
            // context is the only one the body sees.
            Ending ending = noFork ? RunDirect(body, collect) : RunIsolated(body, collect, limit, {}, grace);
            // Only a run marked as hung is listed, not one that was merely out of time. Without a
            // last stage the hang is put down to loading, and as every row of the table contains
            // that stage, all later checks are then skipped.
            if (ending.timedOut && ending.hung)
                hung.push_back({ending.lastStage.empty() ? std::string(kLoad) : ending.lastStage,
                                check.name});
            result.findings = std::move(collect.collected.findings);
            result.notes    = std::move(collect.collected.notes);
            result.warnings = std::move(collect.collected.warnings);
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The exports check tells that the module loaded by leaving the note kLoads. Its absence
        // counts as not loaded however the check ended, including when it was cut off before it
        // could leave the note.
        if (check.name == "exports"
            && std::find(result.notes.begin(), result.notes.end(), kLoads) == result.notes.end())
            loads = false;
        // Must come before the move below, which empties result. An empty function is allowed and
        // means that nobody is told as the run goes on.
        if (done)
            done(result);
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace hostkit
