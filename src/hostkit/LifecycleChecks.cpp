// LifecycleChecks.cpp: the checks of a module's loading, registration, setup and release,
// definitions, unknown commands, About, canaries, failable calls and leaks.

#include "CheckSteps.h"

#include <malloc.h>
#include <climits>

namespace hostkit::checks {

// Drives a module through registration and its commands, and turns wrong return codes, broken host
// rules and leftovers into findings on the Reporter it is handed. Each check loads the module
// itself and stops at once if that fails. The checks that run commands build a CheckingSession,
// put a CommandHost on it, and call Step before a command so that a crash or hang can be named.
// CheckUnknownCommands and CheckFailableCalls put each trial through FreshRun, so that one trial
// cannot spoil the next. Lifecycle is the session script that CheckCanaries and CheckFailableCalls
// share.
void
CheckExports(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (Load(c.path, r, loaded))
        r.note(kLoads);
}



// Asks for the registrations twice from one loaded module: the first answer is checked entry by
// entry, the second for its count. No fault ends the check, so one run can give several findings
// for the same effect.
void
CheckRegistration(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    r.progress("PluginDataEntryFunction", kRegistration);
    refhost::RegistrationResult reg = loaded.module->registrations();
    if (reg.result != 0)
        r.finding("PluginDataEntryFunction returned " + std::to_string(reg.result) + ", not 0");
    for (const std::string& p : reg.problems)
        r.finding(p);
    if (reg.entries.empty())
        r.finding("the module registered no effect");
    for (const refhost::Registration& e : reg.entries) {
        std::string label = "effect '" + e.identifierName + "': ";
        if (e.nameKey.empty() || e.identifierName.empty() || e.categoryKey.empty() || e.entryPointName.empty())
            r.finding(label + "a name, category or entry point is empty");
        if (e.fourCharCode != RegCodeEffectKind || e.fixedCodeA != RegCodeFirst || e.fixedCodeB != RegCodeSecond)
            r.finding(label + "registered with codes " + std::to_string(e.fourCharCode) + ", "
                      + std::to_string(e.fixedCodeA) + ", " + std::to_string(e.fixedCodeB)
                      + " where the effect codes are due");
        // commandEntry throws when it cannot give the entry point; caught here, that costs one
        // finding and the loop goes on to the next effect.
        try {
            loaded.module->commandEntry(e.entryPointName);
        } catch (const std::exception& x) {
            r.finding(label + "its entry point is not exported: " + x.what());
        }
    }
    // A module that appends to a static list at each call would give 1 entry and then 2, which the
    // comparison of counts catches.
    refhost::RegistrationResult again = loaded.module->registrations();
    if (again.entries.size() != reg.entries.size())
        r.finding("a second registration call gave " + std::to_string(again.entries.size())
                  + " effects, the first " + std::to_string(reg.entries.size()));
    r.note(std::to_string(reg.entries.size()) + " effect(s) registered");
}



// Both rounds use the same session and host, so the second setup meets whatever the module left in
// its own globals after the first release.
void
CheckSetupRelease(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    FrameShape shape {8, 8};
    CommandHost host(s, shape, shape);
    for (int round = 1; round <= 2; ++round) {
        std::string when = round == 1 ? "" : " (second setup after a release)";
        Step(r, CmdGlobalInit, when);
        ErrorCode code = host.run(CmdGlobalInit);
        // A failed setup is not followed by a release or a second round, but the break still leads
        // to Report, so violations made during the setup are told.
        if (code != ErrNone) {
            r.finding("global setup" + when + " returned " + Code(code));
            break;
        }
        Step(r, CmdGlobalRelease, when);
        code = host.run(CmdGlobalRelease);
        if (code != ErrNone)
            r.finding("global release" + when + " returned " + Code(code));
        ReportLeftovers(s, r, "after global release" + when);
        // Whatever is still live would be counted again after the second release, so the rounds
        // end with one account of it.
        if (s.liveHandles() != 0 || s.openTables() != 0)
            break;
    }
    Report(s, r);
}



// Loads the module once but gives each pass a session of its own, first with ordinary texts and
// then with overlong ones. SetUp makes the first parameter definition; the second is made here.
void
CheckParamDefinitions(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    for (bool longTexts : {false, true}) {
        CheckingSession s(loaded.entry, HostOptions {.watchRecords = false, .longTexts = longTexts});
        FrameShape shape {8, 8};
        CommandHost host(s, shape, shape);
        std::string prefix = longTexts ? "with texts longer than any field: " : "";
        if (SetUp(host, r)) {
            if (!longTexts)
                r.note(std::to_string(s.definitions().size()) + " control(s) defined");
            // A host may ask again (a project reopened): the same controls.
            Step(r, CmdDefineParams, "(a second time)");
            ErrorCode code = host.run(CmdDefineParams);
            if (code != ErrNone)
                r.finding(prefix + "the second parameter definition returned " + Code(code));
            Step(r, CmdGlobalRelease);
            host.run(CmdGlobalRelease);
        }
        Report(s, r, prefix);
    }
}



// Tries each command in a run with its own session, global setup and release. The child sends a
// returned code as a note, which NoteCatcher holds back from the report, so that many codes end up
// as one finding.
void
CheckUnknownCommands(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    // Beside small numbers the list holds large and negative ones and both ends of int32_t, which
    // would go wrong in a module that uses the command as a table index without a range check.
    std::vector<EffectCommand> commands {2, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 64, 100,
                                         1000, -1, INT32_MAX, INT32_MIN};
    if (c.options.quick)
        commands = {2, 5, 6, 7, 8, 9, 10, 12, 20, -1};
    // The codes returned, as "command code", one finding for all of them.
    NoteCatcher codes(r, "code ");
    for (size_t i = 0; i < commands.size(); ++i) {
        EffectCommand command = commands[i];
        Ending ending = FreshRun(c, [&](Reporter& child) {
            CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
            FrameShape shape {8, 8};
            CommandHost host(s, shape, shape);
            if (!QuietGlobalSetUp(host, child))
                return;
            Step(child, command, "with every record unreadable");
            ErrorCode code = host.runUnknown(command);
            if (code != ErrNone)
                child.note("code command " + std::to_string(command) + " returned " + Code(code));
            Step(child, CmdGlobalRelease);
            host.run(CmdGlobalRelease);
        }, codes);
        if (ending.timedOut) {
            // With 34 commands and a hang at i = 3, 34 - 3 - 1 = 30 are told as not run. Going on
            // could cost a full time limit for each of them.
            r.note(std::to_string(commands.size() - i - 1) + " later command(s) not run after a hang");
            break;
        }
    }
    if (!codes.caught.empty()) {
        // The first code is quoted and the rest counted: 5 caught out of 34 reads "and 4 more of
        // the 34 commands tried".
        std::string text = codes.caught.front();
        if (codes.caught.size() > 1)
            text += " (and " + std::to_string(codes.caught.size() - 1) + " more of the "
                    + std::to_string(commands.size()) + " commands tried returned codes)";
        r.finding(text + ": a command the module does not know must return ErrNone and do nothing");
    }
}



// About runs twice in each session, because the second call meets what the first left behind. A
// failed setup ends the whole check, the pass with long texts included.
void
CheckAbout(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    for (bool longTexts : {false, true}) {
        CheckingSession s(loaded.entry, HostOptions {.watchRecords = false, .longTexts = longTexts});
        FrameShape shape {8, 8};
        CommandHost host(s, shape, shape);
        if (!QuietGlobalSetUp(host, r))
            return;
        for (int i = 0; i < 2; ++i) {
            Step(r, CmdAbout);
            ErrorCode code = host.run(CmdAbout);
            if (code != ErrNone)
                r.finding("About returned " + Code(code));
        }
        Step(r, CmdGlobalRelease);
        host.run(CmdGlobalRelease);
        Report(s, r, longTexts ? "with texts longer than any field: " : "");
    }
}



// One session as a host runs it, every step checked: setup, parameter
// definition, renders, About, release; after a failed step the host goes
// straight to release, as it would.
void
Lifecycle(CheckingSession& s, Reporter& r, bool twoRenders)
{
    FrameShape shape {16, 12, 8, true, GuardedPages::Against::End};
    CommandHost host(s, shape, shape);
    PaintLayer(host, shape);
    if (!QuietGlobalSetUp(host, r))
        return;
    Step(r, CmdDefineParams);
    // A code other than ErrNone only decides which step comes next and is no finding here, since a
    // module may rightly return an error when CheckFailableCalls makes one of its calls fail.
    bool ok = host.run(CmdDefineParams) == ErrNone;
    if (ok) {
        Step(r, CmdRender, "with the controls at their defaults");
        ok = host.run(CmdRender) == ErrNone;
    }
    if (ok && twoRenders) {
        host.setControls(s.extremeControls(true, shape.width, shape.height));
        Step(r, CmdRender, "with the controls at the high end");
        ok = host.run(CmdRender) == ErrNone;
    }
    if (ok) {
        Step(r, CmdAbout);
        host.run(CmdAbout);
    }
    // Once setup has succeeded, every path through the sequence ends here, so CheckFailableCalls
    // can treat what is still live afterwards as left over.
    Step(r, CmdGlobalRelease);
    host.run(CmdGlobalRelease);
}



// The one check here that turns watchRecords on. A stray write of 0xA5 over a byte already holding
// 0xA5 changes nothing, but shows on the second pass, where that byte holds 0x5A.
void
CheckCanaries(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    // The pattern and its complement: a write of any value changes a byte
    // under one of the two.
    for (uint8_t seed : {uint8_t {0xA5}, uint8_t {0x5A}}) {
        CheckingSession s(loaded.entry, HostOptions {.seed = seed, .watchRecords = true});
        Lifecycle(s, r, true);
        Report(s, r);
        // The second pass is there to find what the first could not see; after a violation it
        // would mostly repeat it.
        if (!s.violations().empty())
            break;
    }
}



// Counts the failable calls of an undisturbed session, then repeats the session once for each
// number, failing that call. Both phases must pass Lifecycle the same arguments, or call k would
// not be the call that was counted.
void
CheckFailableCalls(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    const ValidateOptions& options = c.options;
    // How many failable calls a clean session makes, counted in a child so
    // that each run below starts from the module as loaded.
    int64_t count = -1;
    // A child process cannot write to the parent's variables, so the count travels as a note:
    // "count 142" gives 142 after the six characters of the prefix. Other notes are dropped;
    // findings, steps and warnings pass through.
    struct Counter : Reporter {
        Reporter& parent;
        int64_t& count;
        Counter(Reporter& p, int64_t& n) : parent(p), count(n) {}
        void finding(const std::string& t, const std::string& replay) override { parent.finding(t, replay); }
        void progress(const std::string& s, const std::string& stage) override { parent.progress(s, stage); }
        void warning(const std::string& t) override { parent.warning(t); }
        void note(const std::string& t) override
        {
            if (t.rfind("count ", 0) == 0)
                count = std::stoll(t.substr(6));
        }
    } counter(r, count);
    Ending counted = FreshRun(c, [&](Reporter& child) {
        CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
        Lifecycle(s, child, !options.quick);
        child.note("count " + std::to_string(s.failableCalls()));
    }, counter);
    // The count is still -1 if the child ended before sending its note; without it there is no
    // range of calls to fail.
    if (count < 0 || counted.timedOut)
        return;
    if (options.failCall >= count) {
        r.finding("not run: --fail-call " + std::to_string(options.failCall) + " is past the last "
                  "failable call; a session makes " + std::to_string(count) + " of them, 0 to "
                  + std::to_string(count - 1));
        return;
    }
    if (options.failCall < 0)
        r.note(std::to_string(count) + " failable calls, each failed in turn");
    // A negative failCall means all calls: with 142 counted, 0 to 141. With --fail-call 7 both
    // ends are 7 and the loop runs once.
    int64_t first = options.failCall >= 0 ? options.failCall : 0;
    int64_t last  = options.failCall >= 0 ? options.failCall : count - 1;
    for (int64_t k = first; k <= last; ++k) {
        std::string replay = "--fail-call " + std::to_string(k);
        Ending ending = FreshRun(c, [&](Reporter& child) {
            CheckingSession s(loaded.entry, HostOptions {.watchRecords = false, .failCall = k});
            Lifecycle(s, child, !options.quick);
            // The session may end before it reaches call k, and then there is no injected call to
            // name, so the number stands in.
            std::string prefix = "when " + (s.failureInjected() ? s.injectedCall() : "call " + std::to_string(k))
                                 + " failed: ";
            Report(s, child, prefix, replay);
            // Cutting the last two characters takes the ": " off the prefix, so that it fits
            // inside the brackets.
            ReportLeftovers(s, child, "after the session ended (" + prefix.substr(0, prefix.size() - 2) + ")",
                            replay);
        }, r, replay);
        // A hang at k = 7 with 141 as the last call leaves 141 - 7 = 134 calls untried.
        if (ending.timedOut) {
            r.note(std::to_string(last - k) + " later call(s) not failed after a hang");
            return;
        }
    }
}



// Compares what is live after a warm-up with what is live after many more renders in the same
// session, so that a cache made once is not taken for a leak.
void
CheckLeaks(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    FrameShape shape {32, 24};
    CommandHost host(s, shape, shape);
    PaintLayer(host, shape);
    if (!SetUp(host, r))
        return;
    // One call makes n renders but a single About and a single parameter definition. Return codes
    // are ignored, as only growth is judged here.
    auto cycle = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Step(r, CmdRender, std::to_string(i + 1));
            host.run(CmdRender);
        }
        Step(r, CmdAbout);
        host.run(CmdAbout);
        Step(r, CmdDefineParams);
        host.run(CmdDefineParams);
    };
    cycle(3);  // warm up: whatever the module keeps for good is made now
    size_t handles  = s.liveHandles();
    uint64_t bytes  = s.liveHandleBytes();
    size_t tables   = s.openTables();
    size_t heap     = mallinfo2().uordblks;
    int rounds      = c.options.quick ? 10 : 40;
    cycle(rounds);
    // The heap may also have shrunk, and these are unsigned, so the test below adds the allowance
    // to the old figure before anything is subtracted: 40 rounds allow 163840 bytes, 10 allow
    // 40960.
    size_t heapAfter = mallinfo2().uordblks;
    // The byte total is looked at only when the number of handles has not grown, since extra
    // handles would bring extra bytes and be told twice.
    if (s.liveHandles() > handles)
        r.finding("the module held " + std::to_string(handles) + " handle(s) after the first renders and "
                  + std::to_string(s.liveHandles()) + " after " + std::to_string(rounds) + " more: it "
                  "makes handles it never disposes of");
    else if (s.liveHandleBytes() > bytes)
        r.finding("the module's handles grew from " + std::to_string(bytes) + " to "
                  + std::to_string(s.liveHandleBytes()) + " bytes over " + std::to_string(rounds) + " renders");
    if (s.openTables() > tables)
        r.finding("string tables open grew from " + std::to_string(tables) + " to "
                  + std::to_string(s.openTables()));
    // The host's own allocations are the same each round; growth beyond
    // a page a render is the module's.
    if (heapAfter > heap + static_cast<size_t>(rounds) * 4096)
        r.finding("the process heap grew by " + std::to_string(heapAfter - heap) + " bytes over "
                  + std::to_string(rounds) + " renders: the module allocates memory it does not free");
    // Handles kept for the whole session are legitimate until this release, so leftovers can be
    // judged only after it.
    Step(r, CmdGlobalRelease);
    host.run(CmdGlobalRelease);
    ReportLeftovers(s, r, "after global release");
    Report(s, r);
}

}  // namespace hostkit::checks
