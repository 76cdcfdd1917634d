// Validator.cpp: the scenarios of the checks.

#include "Validator.h"

#include "CheckingHost.h"

#include "refhost/Module.h"

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace hostkit {

namespace {

constexpr unsigned kCheckSeconds    = 120;
constexpr unsigned kFreshRunSeconds = 30;

// The module loaded and its first registration's command entry resolved.
struct Loaded {
    std::unique_ptr<refhost::Module> module;
    FilterMainProc entry = nullptr;
};

bool
Load(const std::string& path, Reporter& r, Loaded& loaded)
{
    try {
        loaded.module = std::make_unique<refhost::Module>(path);
        refhost::RegistrationResult reg = loaded.module->registrations();
        std::string name = reg.entries.empty() ? std::string("FilterMain") : reg.entries[0].entryPointName;
        loaded.entry     = loaded.module->commandEntry(name);
        return true;
    } catch (const std::exception& e) {
        r.finding(std::string("the module could not be loaded: ") + e.what());
        return false;
    }
}

// A step of a check that wants a fresh module: in a child process of its
// own, or, replaying with --no-fork, right here.
void
FreshRun(const ValidateOptions& options, const std::function<void(Reporter&)>& body,
         Reporter& r, const std::string& replay = {})
{
    if (options.noFork)
        body(r);
    else
        RunIsolated(body, r, kFreshRunSeconds, replay);
}

std::string
Code(ErrorCode code)
{
    return code == ErrNone ? "ErrNone" : "code " + std::to_string(code);
}

// Reports every violation the session recorded, with a prefix.
void
Report(const CheckingSession& s, Reporter& r, const std::string& prefix = {},
       const std::string& replay = {})
{
    for (const std::string& v : s.violations())
        r.finding(prefix + v, replay);
}

// Reports what the module still holds.
void
ReportLeftovers(const CheckingSession& s, Reporter& r, const std::string& when,
                const std::string& replay = {})
{
    if (size_t n = s.liveHandles(); n != 0)
        r.finding(std::to_string(n) + " handle(s) of " + std::to_string(s.liveHandleBytes())
                      + " bytes made by newHandle were not disposed of " + when,
                  replay);
    if (size_t n = s.openTables(); n != 0)
        r.finding(std::to_string(n) + " string table(s) were still open " + when, replay);
}

// The input layer every render reads: opaque, half-transparent and
// transparent pixels in bands, their colours varying across the frame.
void
PaintLayer(CommandHost& host, const FrameShape& shape, uint32_t salt = 0)
{
    for (int32_t y = 0; y < shape.height; ++y)
        for (int32_t x = 0; x < shape.width; ++x) {
            uint32_t v = static_cast<uint32_t>(x * 37 + y * 91) + salt;
            uint8_t alpha = (x + y) % 3 == 0 ? 255 : (x + y) % 3 == 1 ? 128 : 0;
            *host.layerPixel(x, y) = Pixel8 {alpha, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 3),
                                             static_cast<uint8_t>(v * 5)};
        }
}

std::string
ShapeName(const FrameShape& s)
{
    std::string name = std::to_string(s.width) + "x" + std::to_string(s.height);
    name += s.bottomUp ? " bottom-up" : " top-down";
    if (s.padding != 0)
        name += ", " + std::to_string(s.padding) + " bytes of padding a row";
    name += s.guard == GuardedPages::Against::Start ? ", against the page before"
                                                    : ", against the page after";
    return name;
}

std::vector<FrameShape>
RenderShapes(bool quick)
{
    using G = GuardedPages::Against;
    std::vector<FrameShape> shapes {
        {64, 48, 0, false, G::End},
        {64, 48, 12, true, G::Start},
        {7, 5, 4, false, G::Start},
        {1, 1, 0, false, G::End},
    };
    if (!quick) {
        shapes.push_back({1, 33, 0, true, G::End});
        shapes.push_back({257, 3, 1020, true, G::End});
        shapes.push_back({33, 17, 8, false, G::End});
    }
    return shapes;
}

// Global setup alone, with no finding when it fails: the checks that call
// this leave that to the setup check.
bool
QuietGlobalSetUp(CommandHost& host, Reporter& r)
{
    r.progress("global setup");
    return host.run(CmdGlobalInit) == ErrNone;
}

// Sets up and defines the parameters; false (with the findings) when either
// fails.
bool
SetUp(CommandHost& host, Reporter& r, const std::string& replay = {})
{
    r.progress("global setup");
    ErrorCode code = host.run(CmdGlobalInit);
    if (code != ErrNone) {
        r.finding("global setup returned " + Code(code), replay);
        return false;
    }
    r.progress("parameter definition");
    code = host.run(CmdDefineParams);
    if (code != ErrNone) {
        r.finding("parameter definition returned " + Code(code), replay);
        host.run(CmdGlobalRelease);
        return false;
    }
    return true;
}

// Whether every output pixel was written: none still holds the host's
// pattern.
bool
EveryPixelWritten(const CommandHost& host, const FrameShape& shape, uint8_t seed, std::string& where)
{
    const GuardedFrame& out = host.output();
    for (int32_t y = 0; y < shape.height; ++y)
        for (int32_t x = 0; x < shape.width; ++x) {
            size_t offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(out.at(x, y)) - out.spanStart());
            bool untouched = true;
            for (size_t k = 0; k < 4; ++k)
                untouched = untouched && out.at(x, y) != nullptr
                            && reinterpret_cast<const uint8_t*>(out.at(x, y))[k]
                                   == PatternByte(static_cast<uint8_t>(seed ^ 0x3C), offset + k);
            if (untouched) {
                where = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
                return false;
            }
        }
    return true;
}

// ---------------------------------------------------------------------------
// The checks

void
CheckExports(const std::string& path, Reporter& r, const ValidateOptions&)
{
    Loaded loaded;
    Load(path, r, loaded);
}



void
CheckRegistration(const std::string& path, Reporter& r, const ValidateOptions&)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    r.progress("PluginDataEntryFunction");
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
        try {
            loaded.module->commandEntry(e.entryPointName);
        } catch (const std::exception& x) {
            r.finding(label + "its entry point is not exported: " + x.what());
        }
    }
    refhost::RegistrationResult again = loaded.module->registrations();
    if (again.entries.size() != reg.entries.size())
        r.finding("a second registration call gave " + std::to_string(again.entries.size())
                  + " effects, the first " + std::to_string(reg.entries.size()));
    r.note(std::to_string(reg.entries.size()) + " effect(s) registered");
}



void
CheckSetupRelease(const std::string& path, Reporter& r, const ValidateOptions&)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    FrameShape shape {8, 8};
    CommandHost host(s, shape, shape);
    for (int round = 1; round <= 2; ++round) {
        std::string when = round == 1 ? "" : " (second setup after a release)";
        r.progress("global setup" + when);
        ErrorCode code = host.run(CmdGlobalInit);
        if (code != ErrNone) {
            r.finding("global setup" + when + " returned " + Code(code));
            break;
        }
        r.progress("global release" + when);
        code = host.run(CmdGlobalRelease);
        if (code != ErrNone)
            r.finding("global release" + when + " returned " + Code(code));
        ReportLeftovers(s, r, "after global release" + when);
        if (s.liveHandles() != 0 || s.openTables() != 0)
            break;
    }
    Report(s, r);
}



void
CheckParamDefinitions(const std::string& path, Reporter& r, const ValidateOptions&)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    for (bool longTexts : {false, true}) {
        CheckingSession s(loaded.entry, HostOptions {.watchRecords = false, .longTexts = longTexts});
        FrameShape shape {8, 8};
        CommandHost host(s, shape, shape);
        std::string prefix = longTexts ? "with texts longer than any field: " : "";
        if (SetUp(host, r)) {
            if (!longTexts)
                r.note(std::to_string(s.definitions().size()) + " control(s) defined");
            host.run(CmdGlobalRelease);
        }
        Report(s, r, prefix);
    }
}



void
CheckUnknownCommands(const std::string& path, Reporter& r, const ValidateOptions& options)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    std::vector<EffectCommand> commands {2, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 64, 100,
                                         1000, -1, INT32_MAX, INT32_MIN};
    if (options.quick)
        commands = {2, 5, 6, 7, 8, 9, 10, 12, 20, -1};
    for (EffectCommand c : commands) {
        FreshRun(options, [&](Reporter& child) {
            CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
            FrameShape shape {8, 8};
            CommandHost host(s, shape, shape);
            if (!QuietGlobalSetUp(host, child))
                return;
            child.progress("command " + std::to_string(c) + " with every record unreadable");
            ErrorCode code = host.runUnknown(c);
            if (code != ErrNone)
                child.note("command " + std::to_string(c) + " returned " + Code(code));
            child.progress("global release");
            host.run(CmdGlobalRelease);
        }, r);
    }
}



void
CheckAbout(const std::string& path, Reporter& r, const ValidateOptions&)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    for (bool longTexts : {false, true}) {
        CheckingSession s(loaded.entry, HostOptions {.watchRecords = false, .longTexts = longTexts});
        FrameShape shape {8, 8};
        CommandHost host(s, shape, shape);
        if (!QuietGlobalSetUp(host, r))
            return;
        for (int i = 0; i < 2; ++i) {
            r.progress("about");
            ErrorCode code = host.run(CmdAbout);
            if (code != ErrNone)
                r.finding("About returned " + Code(code));
        }
        host.run(CmdGlobalRelease);
        Report(s, r, longTexts ? "with texts longer than any field: " : "");
    }
}



void
CheckRenders(const std::string& path, Reporter& r, const ValidateOptions& options)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    {
        FrameShape first {8, 8};
        CommandHost setup(s, first, first);
        if (!SetUp(setup, r))
            return;
    }
    struct Variant {
        std::string name;
        std::function<std::vector<ControlSetting>(const FrameShape&)> controls;
        int32_t num = 1;
        uint32_t den = 1;
    };
    std::vector<Variant> variants {
        {"controls at their defaults", [&](const FrameShape&) { return s.defaultControls(); }},
        {"controls at the low end", [&](const FrameShape& f) { return s.extremeControls(false, f.width, f.height); }},
        {"controls at the high end", [&](const FrameShape& f) { return s.extremeControls(true, f.width, f.height); }},
    };
    if (!options.quick)
        variants.push_back({"defaults at half resolution", [&](const FrameShape&) { return s.defaultControls(); }, 1, 2});
    // Every choice of every popup, the other controls at their defaults.
    std::vector<ParamRecord> definitions = s.definitions();
    for (size_t i = 0; i < definitions.size() && !options.quick; ++i)
        if (definitions[i].kind == KindPopup)
            for (int32_t choice = 1; choice <= definitions[i].u.popup.choiceCount; ++choice)
                variants.push_back({"control " + std::to_string(i + 1) + " at choice " + std::to_string(choice),
                                    [&, i, choice](const FrameShape&) {
                                        auto c     = s.defaultControls();
                                        c[i].first = choice;
                                        return c;
                                    }});
    size_t renders = 0;
    for (const FrameShape& shape : RenderShapes(options.quick))
        for (const Variant& v : variants) {
            std::string label = ShapeName(shape) + ", " + v.name;
            CommandHost host(s, shape, shape);
            PaintLayer(host, shape);
            host.setControls(v.controls(shape));
            host.setDownsample(v.num, v.den);
            r.progress("render " + label);
            ErrorCode code = host.run(CmdRender);
            ++renders;
            if (code != ErrNone) {
                r.finding("render " + label + ": returned " + Code(code));
                continue;
            }
            std::string where;
            if (!EveryPixelWritten(host, shape, s.options().seed, where))
                r.finding("render " + label + ": output pixel " + where + " was never written");
        }
    CommandHost last(s, FrameShape {8, 8}, FrameShape {8, 8});
    last.run(CmdGlobalRelease);
    r.note(std::to_string(renders) + " renders");
    Report(s, r);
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
    r.progress("parameter definition");
    bool ok = host.run(CmdDefineParams) == ErrNone;
    if (ok) {
        r.progress("render with the controls at their defaults");
        ok = host.run(CmdRender) == ErrNone;
    }
    if (ok && twoRenders) {
        host.setControls(s.extremeControls(true, shape.width, shape.height));
        r.progress("render with the controls at the high end");
        ok = host.run(CmdRender) == ErrNone;
    }
    if (ok) {
        r.progress("about");
        host.run(CmdAbout);
    }
    r.progress("global release");
    host.run(CmdGlobalRelease);
}



void
CheckCanaries(const std::string& path, Reporter& r, const ValidateOptions&)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    // The pattern and its complement: a write of any value changes a byte
    // under one of the two.
    for (uint8_t seed : {uint8_t {0xA5}, uint8_t {0x5A}}) {
        CheckingSession s(loaded.entry, HostOptions {.seed = seed, .watchRecords = true});
        Lifecycle(s, r, true);
        Report(s, r);
        if (!s.violations().empty())
            break;
    }
}



void
CheckFailableCalls(const std::string& path, Reporter& r, const ValidateOptions& options)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    // How many failable calls a clean session makes, counted in a child so
    // that each run below starts from the module as loaded.
    int64_t count = -1;
    struct Counter : Reporter {
        Reporter& parent;
        int64_t& count;
        Counter(Reporter& p, int64_t& c) : parent(p), count(c) {}
        void finding(const std::string& t, const std::string& replay) override { parent.finding(t, replay); }
        void progress(const std::string& s) override { parent.progress(s); }
        void note(const std::string& t) override
        {
            if (t.rfind("count ", 0) == 0)
                count = std::stoll(t.substr(6));
        }
    } counter(r, count);
    if (options.failCall < 0) {
        FreshRun(options, [&](Reporter& child) {
            CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
            Lifecycle(s, child, !options.quick);
            child.note("count " + std::to_string(s.failableCalls()));
        }, counter);
        if (count < 0)
            return;
        r.note(std::to_string(count) + " failable calls, each failed in turn");
    }
    int64_t first = options.failCall >= 0 ? options.failCall : 0;
    int64_t last  = options.failCall >= 0 ? options.failCall : count - 1;
    for (int64_t k = first; k <= last; ++k) {
        std::string replay = "--fail-call " + std::to_string(k);
        FreshRun(options, [&](Reporter& child) {
            CheckingSession s(loaded.entry, HostOptions {.watchRecords = false, .failCall = k});
            Lifecycle(s, child, !options.quick);
            std::string prefix = "when " + (s.failureInjected() ? s.injectedCall() : "call " + std::to_string(k))
                                 + " failed: ";
            Report(s, child, prefix, replay);
            ReportLeftovers(s, child, "after the session ended (" + prefix.substr(0, prefix.size() - 2) + ")",
                            replay);
        }, r, replay);
    }
}



void
CheckLeaks(const std::string& path, Reporter& r, const ValidateOptions& options)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    FrameShape shape {32, 24};
    CommandHost host(s, shape, shape);
    PaintLayer(host, shape);
    if (!SetUp(host, r))
        return;
    auto cycle = [&](int n) {
        for (int i = 0; i < n; ++i) {
            r.progress("render " + std::to_string(i + 1));
            host.run(CmdRender);
        }
        r.progress("about");
        host.run(CmdAbout);
        r.progress("parameter definition");
        host.run(CmdDefineParams);
    };
    cycle(3);  // warm up: whatever the module keeps for good is made now
    size_t handles  = s.liveHandles();
    uint64_t bytes  = s.liveHandleBytes();
    size_t tables   = s.openTables();
    size_t heap     = mallinfo2().uordblks;
    int rounds      = options.quick ? 10 : 40;
    cycle(rounds);
    size_t heapAfter = mallinfo2().uordblks;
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
    r.progress("global release");
    host.run(CmdGlobalRelease);
    ReportLeftovers(s, r, "after global release");
    Report(s, r);
}



void
CheckConcurrentRenders(const std::string& path, Reporter& r, const ValidateOptions& options)
{
    Loaded loaded;
    if (!Load(path, r, loaded))
        return;
    // Stray writes into the records are the canaries' business.
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    FrameShape shape {48, 32, 4, false, GuardedPages::Against::End};
    CommandHost main(s, shape, shape);
    PaintLayer(main, shape);
    if (!SetUp(main, r))
        return;
    r.progress("the single-threaded render");
    if (main.run(CmdRender) != ErrNone) {
        r.finding("the single-threaded render failed");
        main.run(CmdGlobalRelease);
        return;
    }
    std::vector<Pixel8> want;
    for (int32_t y = 0; y < shape.height; ++y)
        for (int32_t x = 0; x < shape.width; ++x)
            want.push_back(*main.output().at(x, y));

    unsigned threads = options.quick ? 3 : 6;
    int renders      = options.quick ? 4 : 12;
    std::vector<std::unique_ptr<CommandHost>> hosts;
    for (unsigned t = 0; t < threads; ++t) {
        hosts.push_back(std::make_unique<CommandHost>(s, shape, shape));
        PaintLayer(*hosts.back(), shape);
    }
    std::vector<std::string> mismatches(threads);
    r.progress(std::to_string(threads) + " threads rendering at once");
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < renders && mismatches[t].empty(); ++i) {
                    CommandHost& h = *hosts[t];
                    if (h.run(CmdRender) != ErrNone) {
                        mismatches[t] = "a render on thread " + std::to_string(t) + " failed";
                        return;
                    }
                    for (int32_t y = 0; y < shape.height && mismatches[t].empty(); ++y)
                        for (int32_t x = 0; x < shape.width; ++x)
                            if (std::memcmp(h.output().at(x, y), &want[static_cast<size_t>(y * shape.width + x)], 4) != 0) {
                                mismatches[t] = "thread " + std::to_string(t) + ", render " + std::to_string(i + 1)
                                                + ": pixel (" + std::to_string(x) + ", " + std::to_string(y)
                                                + ") differs from the single-threaded render";
                                break;
                            }
                }
            });
    }
    for (const std::string& m : mismatches)
        if (!m.empty())
            r.finding(m);
    r.progress("global release");
    main.run(CmdGlobalRelease);
    ReportLeftovers(s, r, "after global release");
    Report(s, r);
    r.note(std::to_string(threads) + " threads x " + std::to_string(renders) + " renders");
}

using CheckBody = void (*)(const std::string&, Reporter&, const ValidateOptions&);

struct CheckEntry {
    CheckInfo check;
    CheckBody body;
};

const std::vector<CheckEntry>&
Entries()
{
    static const std::vector<CheckEntry> entries {
        {{"exports", "the module loads with every symbol resolved and exports FilterMain and "
                     "PluginDataEntryFunction"},
         CheckExports},
        {{"registration", "PluginDataEntryFunction registers at least one effect with the effect "
                          "codes, terminated texts and an exported entry point, and returns 0"},
         CheckRegistration},
        {{"global-setup-release", "global setup and release succeed, twice in a row, and release "
                                  "leaves no handle and no string table behind"},
         CheckSetupRelease},
        {{"param-definitions", "each definition has a known kind, a name within its 32-byte field, "
                               "consistent ranges and defaults, and paramCount counts them and the "
                               "input layer; also when the host's texts are longer than any field"},
         CheckParamDefinitions},
        {{"unknown-commands", "a command the module does not know returns without touching any "
                              "record (all of them unreadable here)"},
         CheckUnknownCommands},
        {{"about", "About leaves a terminated, non-empty text within the message area and writes "
                   "nothing else"},
         CheckAbout},
        {{"renders", "renders at several sizes, with padded, bottom-up and guard-paged layers and "
                     "the controls at their defaults and extremes, succeed, write every output pixel "
                     "and nothing outside the output's pixels, and read nothing outside the layer"},
         CheckRenders},
        {{"canaries", "through a whole session the module writes only the bytes of the host's "
                      "records that the contract gives it for each command"},
         CheckCanaries},
        {{"failable-calls", "whichever host call fails, the module neither crashes nor reports "
                            "success for the command, and leaves nothing behind after release"},
         CheckFailableCalls},
        {{"leaks", "repeated renders, About and parameter definitions hold no more handles, string "
                   "tables or memory than the first ones"},
         CheckLeaks},
        {{"concurrent-renders", "renders on several threads at once each give the single-threaded "
                                "result, with every host call's arguments still checked"},
         CheckConcurrentRenders},
    };
    return entries;
}

}  // namespace



const std::vector<CheckInfo>&
Checks()
{
    static const std::vector<CheckInfo> checks = [] {
        std::vector<CheckInfo> v;
        for (const CheckEntry& e : Entries())
            v.push_back(e.check);
        return v;
    }();
    return checks;
}



CheckResult
RunCheck(const CheckInfo& check, const std::string& path, const ValidateOptions& options)
{
    CheckResult result;
    result.check = check;
    CheckBody body = nullptr;
    for (const CheckEntry& e : Entries())
        if (e.check.name == check.name)
            body = e.body;
    auto start = std::chrono::steady_clock::now();
    DirectReporter collect;
    bool noFork = options.noFork;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot start threads in a forked child: in a build
    // under it the threads run in the validator's own process.
    if (check.name == "concurrent-renders" && !noFork) {
        noFork = true;
        collect.note("run in the validator's own process (ThreadSanitizer build)");
    }
#endif
    if (body == nullptr) {
        collect.finding("no check is named '" + check.name + "'");
    } else if (noFork) {
        body(path, collect, options);
    } else {
        RunIsolated([&](Reporter& r) { body(path, r, options); }, collect, kCheckSeconds);
    }
    result.findings = std::move(collect.collected.findings);
    result.notes    = std::move(collect.collected.notes);
    result.seconds  = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace hostkit
