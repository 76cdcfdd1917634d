// Validator.cpp: the scenarios of the checks, their time limits, and the
// run that strings them together.

#include "Validator.h"

#include "CheckingHost.h"

#include "refhost/Module.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace hostkit {

namespace {

using Clock = std::chrono::steady_clock;

// Stages of a module, as steps report them.
constexpr char kLoad[]         = "load";
// Stages are compared as text: RunChecks looks them up in the stage lists of Entries(), so a step
// and the list must use the same constant.
constexpr char kRegistration[] = "registration";

// Turns the two stages that are not commands into a phrase for the message about a skipped check.
// A command's stage is its CommandLabel and passes through unchanged.
std::string
StageName(const std::string& stage)
{
    if (stage == kLoad)
        return "loading (its load-time constructors)";
    if (stage == kRegistration)
        return "registration (PluginDataEntryFunction)";
    return stage;
}

// What a check's body gets: the module, the options, and when it must end.
struct Context {
    std::string path;
    ValidateOptions options;
    // Set by RunChecks, counted from the start of the check, using the smaller of the check's own
    // limit and what is left of the whole run.
    Clock::time_point deadline;

    // Goes below zero once the deadline has passed. freshSeconds raises its result to 0.1 then,
    // and the loop that pauses renders gets a bound in the past and is not entered.
    double secondsLeft() const
    {
        return std::chrono::duration<double>(deadline - Clock::now()).count();
    }
    // The limit of a step run in a child of its own: its own default, and
    // short enough that the check can still report it.
    double freshSeconds() const
    {
        double own = options.quick ? 5 : 30;
        // A step gets 5 s in a quick run and 30 s otherwise, but at most nine tenths of the time
        // left, less 0.2 s. With 2 s left that is 1.6 s. The remainder lets the check take in how
        // the step ended and report it before the check itself is killed at its deadline.
        return std::max(0.1, std::min(own, secondsLeft() * 0.9 - 0.2));
    }
};

// The module loaded and its first registration's command entry resolved.
struct Loaded {
    // Owns the module that `entry` belongs to. The checks declare their Loaded ahead of the
    // session, so that destruction in reverse order ends the session while the module is still
    // held.
    std::unique_ptr<refhost::Module> module;
    FilterMainProc entry = nullptr;
};

// Each step is announced before it is taken, so a crash or hang in a load-time constructor is put
// down to the load stage and one in the registration call to the registration stage. An exception
// becomes a finding and a false return; `loaded` may then be half filled and must not be used.
bool
Load(const std::string& path, Reporter& r, Loaded& loaded)
{
    try {
        r.progress("loading the module (its load-time constructors run now)", kLoad);
        loaded.module = std::make_unique<refhost::Module>(path);
        r.progress("PluginDataEntryFunction", kRegistration);
        refhost::RegistrationResult reg = loaded.module->registrations();
        // Takes the first effect's entry point. With no effect registered it tries the name
        // FilterMain, so the module can still be driven, while CheckRegistration reports that the
        // effect is missing.
        std::string name = reg.entries.empty() ? std::string("FilterMain") : reg.entries[0].entryPointName;
        loaded.entry     = loaded.module->commandEntry(name);
        return true;
    } catch (const std::exception& e) {
        r.finding(std::string("the module could not be loaded: ") + e.what());
        return false;
    }
}

// Forwards everything but the notes that start with `prefix`, which it
// keeps: what steps in children of their own tell their check.
class NoteCatcher : public Reporter {
public:
    NoteCatcher(Reporter& to, std::string prefix) : m_to(to), m_prefix(std::move(prefix)) {}
    void finding(const std::string& text, const std::string& replay) override
    {
        m_to.finding(text, replay);
    }
    void progress(const std::string& step, const std::string& stage) override
    {
        m_to.progress(step, stage);
    }
    void note(const std::string& text) override
    {
        // rfind from position 0 can match at the start alone, so this is a starts-with test. With
        // the prefix "code ", the note "code command 5 returned code 3" is kept as "command 5
        // returned code 3".
        if (text.rfind(m_prefix, 0) == 0)
            caught.push_back(text.substr(m_prefix.size()));
        else
            m_to.note(text);
    }
    std::vector<std::string> caught;

private:
    Reporter& m_to;
    std::string m_prefix;
};

// A step of a check that wants a fresh module: in a child process of its
// own, or, replaying with --no-fork, right here.
Ending
FreshRun(const Context& context, const std::function<void(Reporter&)>& body, Reporter& r,
         const std::string& replay = {})
{
    // Run in place, the step has no time limit and works on the caller's own module, so what it
    // changes is still there for the next step. `timedOut` stays false, and the loops that stop
    // after a hang go on.
    if (context.options.noFork) {
        body(r);
        Ending ending;
        ending.completed = true;
        return ending;
    }
    // The fork copies the module as it stands loaded here, so each step starts from the same state
    // whatever earlier steps did in their children.
    return RunIsolated(body, r, context.freshSeconds(), replay);
}

// Call it before host.run, so that a crash is put down to the right command. The detail goes into
// the text alone. The stage stays the bare label, which is what RunChecks compares with the stage
// lists.
void
Step(Reporter& r, EffectCommand command, const std::string& detail = {})
{
    r.progress(CommandLabel(command) + (detail.empty() ? "" : " " + detail), CommandLabel(command));
}

std::string
Code(ErrorCode code)
{
    return code == ErrNone ? "ErrNone" : "code " + std::to_string(code);
}

std::string
PixelText(const Pixel8& p)
{
    return "(" + std::to_string(p.alpha) + ", " + std::to_string(p.red) + ", "
           + std::to_string(p.green) + ", " + std::to_string(p.blue) + ")";
}

// Reports every violation the session recorded, with a prefix, once each.
void
Report(const CheckingSession& s, Reporter& r, const std::string& prefix = {},
       const std::string& replay = {}, std::set<std::string>* seen = nullptr)
{
    // `seen` lets several calls share one memory: insert(v).second is true the first time a text
    // goes in. The text is stored without its prefix. Without `seen`, a second call for the same
    // session reports its violations again.
    for (const std::string& v : s.violations())
        if (seen == nullptr || seen->insert(v).second)
            r.finding(prefix + v, replay);
}

// Reports what the module still holds.
void
ReportLeftovers(const CheckingSession& s, Reporter& r, const std::string& when,
                const std::string& replay = {})
{
    // Counts what the session holds at this moment, so the call belongs after the global release.
    // Any earlier, handles the module keeps between commands would be counted too.
    if (size_t n = s.liveHandles(); n != 0)
        r.finding(std::to_string(n) + " handle(s) of " + std::to_string(s.liveHandleBytes())
                      + " bytes made by newHandle were not disposed of " + when,
                  replay);
    if (size_t n = s.openTables(); n != 0)
        r.finding(std::to_string(n) + " string table(s) were still open " + when, replay);
}

// A little time for calls a module's own threads make after its command
// returned, before the session that would notice them goes.
void
Settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The input layer every render reads: opaque, half-transparent and
// transparent pixels in bands, their colours varying across the frame.
void
PaintLayer(CommandHost& host, const FrameShape& shape, uint32_t salt = 0)
{
    for (int32_t y = 0; y < shape.height; ++y)
        for (int32_t x = 0; x < shape.width; ++x) {
            // The salt shifts the colours, so that frames of one size can be told apart. With salt
            // 0, pixel (1, 0) has v = 37, alpha 128 and the colour bytes 37, 4 and 185.
            uint32_t v = static_cast<uint32_t>(x * 37 + y * 91) + salt;
            uint8_t alpha = (x + y) % 3 == 0 ? 255 : (x + y) % 3 == 1 ? 128 : 0;
            *host.layerPixel(x, y) = Pixel8 {alpha, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 3),
                                             static_cast<uint8_t>(v * 5)};
        }
}

// Names a shape for steps and findings, e.g. "7x5 top-down, 4 bytes of padding a row, against the
// page before".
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
    // Empty layers too: a host hands them over (a layer cropped away, a
    // comp of no width).
    std::vector<FrameShape> shapes {
        {64, 48, 0, false, G::End},
        {64, 48, 12, true, G::Start},
        {7, 5, 4, false, G::Start},
        {1, 1, 0, false, G::End},
        {0, 5, 0, false, G::End},
        {5, 0, 0, false, G::End},
    };
    // The long run adds a frame with neither width nor height, a single column, a frame whose rows
    // start 257 * 4 + 1020 = 2048 bytes apart, and one with an odd width and padding.
    if (!quick) {
        shapes.push_back({0, 0, 0, false, G::End});
        shapes.push_back({1, 33, 0, true, G::End});
        shapes.push_back({257, 3, 1020, true, G::End});
        shapes.push_back({33, 17, 8, false, G::End});
    }
    return shapes;
}

// The output of a render: the layer's size, its rows laid out another way
// (a host lays out each frame on its own).
FrameShape
OutputShapeFor(const FrameShape& layer)
{
    // Width and height carry over, so pixel (x, y) means the same place in both frames. The 7x5
    // layer, top-down with 4 bytes of padding against the page before, gets an unpadded bottom-up
    // output against the page after. A module that walks the output with the layer's rowBytes then
    // goes astray visibly.
    FrameShape out = layer;
    out.padding    = layer.padding == 0 ? 8 : 0;
    out.bottomUp   = !layer.bottomUp;
    out.guard      = layer.guard == GuardedPages::Against::Start ? GuardedPages::Against::End
                                                                 : GuardedPages::Against::Start;
    return out;
}

// Global setup alone, with no finding when it fails: the checks that call
// this leave that to the setup check.
bool
QuietGlobalSetUp(CommandHost& host, Reporter& r)
{
    Step(r, CmdGlobalInit);
    return host.run(CmdGlobalInit) == ErrNone;
}

// Sets up and defines the parameters; false (with the findings) when either
// fails.
bool
SetUp(CommandHost& host, Reporter& r, const std::string& replay = {})
{
    // After true the module is set up and the caller owes it a CmdGlobalRelease. After false
    // nothing is owed: a failed global setup is not followed by a release, and a failed parameter
    // definition has its release made below.
    Step(r, CmdGlobalInit);
    ErrorCode code = host.run(CmdGlobalInit);
    if (code != ErrNone) {
        r.finding("global setup returned " + Code(code), replay);
        return false;
    }
    Step(r, CmdDefineParams);
    code = host.run(CmdDefineParams);
    if (code != ErrNone) {
        r.finding("parameter definition returned " + Code(code), replay);
        Step(r, CmdGlobalRelease);
        host.run(CmdGlobalRelease);
        return false;
    }
    return true;
}

// The output's pixels, row by row.
std::vector<Pixel8>
OutputPixels(const CommandHost& host)
{
    // Reads through at(), so pixels come in picture order whatever the memory layout, and two
    // outputs laid out differently compare equal when their pictures do. A frame without width or
    // height gives an empty vector.
    std::vector<Pixel8> pixels;
    const GuardedFrame& out = host.output();
    for (int32_t y = 0; y < out.buffer.height; ++y)
        for (int32_t x = 0; x < out.buffer.width; ++x)
            pixels.push_back(*out.at(x, y));
    return pixels;
}

// Whether every output pixel was written: none still holds the host's
// pattern.
bool
EveryPixelWritten(const CommandHost& host, const FrameShape& shape, uint8_t seed, std::string& where)
{
    const GuardedFrame& out = host.output();
    for (int32_t y = 0; y < shape.height; ++y)
        for (int32_t x = 0; x < shape.width; ++x) {
            // The pattern runs on from the lowest byte of the span, so the offset is taken from
            // there and not from row 0, which lies highest in a bottom-up frame.
            size_t offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(out.at(x, y)) - out.spanStart());
            // One byte that differs from the pattern is enough for the pixel to count as written.
            // The seed is the session's XOR 0x3C and must agree with the one the output was filled
            // with: for 0xA5 that is 0x99, and the span's first byte is then 0x99 ^ 0x59 = 0xC0.
            bool untouched = true;
            for (size_t k = 0; k < 4; ++k)
                untouched = untouched
                            && reinterpret_cast<const uint8_t*>(out.at(x, y))[k]
                                   == PatternByte(static_cast<uint8_t>(seed ^ 0x3C), offset + k);
            if (untouched) {
                where = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
                return false;
            }
        }
    return true;
}

// The first pixel where two renders of one frame differ, or -1.
int64_t
FirstDifference(const std::vector<Pixel8>& a, const std::vector<Pixel8>& b)
{
    // Compares all four channels at once. If one list is longer, the end of the shorter counts as
    // the first difference.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (std::memcmp(&a[i], &b[i], 4) != 0)
            return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(std::min(a.size(), b.size()));
}

// Index 70 in a frame 64 wide is (6, 1). The width must not be 0, so the callers pass at least 1.
std::string
PixelAt(int64_t i, int32_t width)
{
    return "(" + std::to_string(i % width) + ", " + std::to_string(i / width) + ")";
}

// ---------------------------------------------------------------------------
// The checks

void
CheckExports(const Context& c, Reporter& r)
{
    Loaded loaded;
    // Load makes the findings itself, so its result is not needed here. If this check does not
    // pass, RunChecks skips the ones after it.
    Load(c.path, r, loaded);
}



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
    // Each effect is judged by itself and its findings carry its name, so a fault in one does not
    // hide a fault in the next.
    for (const refhost::Registration& e : reg.entries) {
        std::string label = "effect '" + e.identifierName + "': ";
        if (e.nameKey.empty() || e.identifierName.empty() || e.categoryKey.empty() || e.entryPointName.empty())
            r.finding(label + "a name, category or entry point is empty");
        if (e.fourCharCode != RegCodeEffectKind || e.fixedCodeA != RegCodeFirst || e.fixedCodeB != RegCodeSecond)
            r.finding(label + "registered with codes " + std::to_string(e.fourCharCode) + ", "
                      + std::to_string(e.fixedCodeA) + ", " + std::to_string(e.fixedCodeB)
                      + " where the effect codes are due");
        try {
            // Called for its exception alone: a name that cannot be resolved becomes a finding and
            // the loop goes on to the next effect.
            loaded.module->commandEntry(e.entryPointName);
        } catch (const std::exception& x) {
            r.finding(label + "its entry point is not exported: " + x.what());
        }
    }
    refhost::RegistrationResult again = loaded.module->registrations();
    // Compares the number of effects, not what they contain.
    if (again.entries.size() != reg.entries.size())
        r.finding("a second registration call gave " + std::to_string(again.entries.size())
                  + " effects, the first " + std::to_string(reg.entries.size()));
    r.note(std::to_string(reg.entries.size()) + " effect(s) registered");
}



void
CheckSetupRelease(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    FrameShape shape {8, 8};
    CommandHost host(s, shape, shape);
    // Both rounds use the same module and session, so the second setup meets whatever the first
    // release left in the module's static data.
    for (int round = 1; round <= 2; ++round) {
        std::string when = round == 1 ? "" : " (second setup after a release)";
        Step(r, CmdGlobalInit, when);
        ErrorCode code = host.run(CmdGlobalInit);
        if (code != ErrNone) {
            r.finding("global setup" + when + " returned " + Code(code));
            break;
        }
        Step(r, CmdGlobalRelease, when);
        code = host.run(CmdGlobalRelease);
        if (code != ErrNone)
            r.finding("global release" + when + " returned " + Code(code));
        ReportLeftovers(s, r, "after global release" + when);
        // What the first round left behind would be counted again in the second and reported
        // twice.
        if (s.liveHandles() != 0 || s.openTables() != 0)
            break;
    }
    Report(s, r);
}



void
CheckParamDefinitions(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    // Both rounds share the loaded module, but each has a session of its own with its own text
    // option.
    for (bool longTexts : {false, true}) {
        CheckingSession s(loaded.entry, HostOptions {.watchRecords = false, .longTexts = longTexts});
        FrameShape shape {8, 8};
        CommandHost host(s, shape, shape);
        std::string prefix = longTexts ? "with texts longer than any field: " : "";
        // SetUp has already made the first definition, so the one below is the second in this
        // session.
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
        // Stands outside the `if`, so that violations recorded during a failed setup are still
        // told.
        Report(s, r, prefix);
    }
}



void
CheckUnknownCommands(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    // The long list goes on to values far out, with -1 and both ends of int32_t among them. A
    // module that used the command as an index without a range test would be likely to crash on
    // those.
    std::vector<EffectCommand> commands {2, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 64, 100,
                                         1000, -1, INT32_MAX, INT32_MIN};
    if (c.options.quick)
        commands = {2, 5, 6, 7, 8, 9, 10, 12, 20, -1};
    // The codes returned, as "command code", one finding for all of them.
    NoteCatcher codes(r, "code ");
    // One child for each command, so a crash costs that command alone and the loop goes on.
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
            // The child's memory is lost when it ends, so the code goes back as a note, which
            // `codes` picks out by its prefix.
            if (code != ErrNone)
                child.note("code command " + std::to_string(command) + " returned " + Code(code));
            Step(child, CmdGlobalRelease);
            host.run(CmdGlobalRelease);
        }, codes);
        // Each further command might hang for the full limit too, so the loop ends here. With ten
        // commands and a hang at i = 3, six are reported as not run.
        if (ending.timedOut) {
            r.note(std::to_string(commands.size() - i - 1) + " later command(s) not run after a hang");
            break;
        }
    }
    // The first code serves as the example and the others are counted: three caught out of ten
    // commands add "(and 2 more of the 10 commands tried returned codes)".
    if (!codes.caught.empty()) {
        std::string text = codes.caught.front();
        if (codes.caught.size() > 1)
            text += " (and " + std::to_string(codes.caught.size() - 1) + " more of the "
                    + std::to_string(commands.size()) + " commands tried returned codes)";
        r.finding(text + ": a command the module does not know must return ErrNone and do nothing");
    }
}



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
        // About is run twice in a session, so the second call meets what the first left behind.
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



// One render of the renders check: a layer shape and the controls.
struct RenderCase {
    FrameShape shape;
    std::string label;
    // A function and not a finished list, because the settings are worked out afresh from the
    // session of each pass.
    std::function<std::vector<ControlSetting>(const CheckingSession&, const FrameShape&)> controls;
    // Numerator and denominator for setDownsample: 1 over 2 is half resolution.
    int32_t num  = 1;
    uint32_t den = 1;
};

// How a pass of the renders check sets up the host's memory.
struct RenderPass {
    uint8_t seed;
    IterateOrder order;
};

// Runs the same cases in four passes and compares them at the end. outputs[p][i] is the picture of
// case i in pass p, and pass 0 is the reference for the others. Pass 1 shows a render that does
// not repeat itself, pass 2 one that depends on the host's fill, and pass 3 one that depends on
// the order of iterate's calls.
void
CheckRenders(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    bool quick = c.options.quick;
    // The same renders four times, each in a session of its own: twice
    // alike, once with every byte the host fills the other way, once with
    // iterate's pixels handed out shuffled on several threads.
    const RenderPass passes[] = {
        {0xA5, IterateOrder::Rows},
        {0xA5, IterateOrder::Rows},
        {0x5A, IterateOrder::Rows},
        {0xA5, IterateOrder::Shuffled},
    };
    std::vector<RenderCase> cases;
    std::vector<std::vector<std::vector<Pixel8>>> outputs(std::size(passes));
    std::vector<bool> usable, iterated;
    // Shared by the passes, since a violation would otherwise be told again each time the same
    // render comes round.
    std::set<std::string> seen;
    unsigned threads = 0;
    for (size_t p = 0; p < std::size(passes); ++p) {
        HostOptions options {.seed = passes[p].seed, .watchRecords = false};
        options.iterateOrder = passes[p].order;
        threads              = options.iterateThreads;
        CheckingSession s(loaded.entry, options);
        {
            FrameShape first {8, 8};
            CommandHost setup(s, first, first);
            if (!SetUp(setup, r))
                return;
        }
        // The cases are built once, after the first setup, because the popups are known from the
        // definitions made there. Later passes run the same list in the same order, so that the
        // indexes match. A quick run has 6 shapes times 3 variants, 18 cases; a long one has 10
        // times 4, 40, and 10 more for each popup choice.
        if (p == 0) {
            using Controls = std::vector<ControlSetting>;
            struct Variant {
                std::string name;
                std::function<Controls(const CheckingSession&, const FrameShape&)> controls;
                int32_t num  = 1;
                uint32_t den = 1;
            };
            std::vector<Variant> variants {
                {"controls at their defaults", [](const CheckingSession& s, const FrameShape&) { return s.defaultControls(); }},
                {"controls at the low end", [](const CheckingSession& s, const FrameShape& f) { return s.extremeControls(false, f.width, f.height); }},
                {"controls at the high end", [](const CheckingSession& s, const FrameShape& f) { return s.extremeControls(true, f.width, f.height); }},
            };
            if (!quick)
                variants.push_back({"defaults at half resolution", [](const CheckingSession& s, const FrameShape&) { return s.defaultControls(); }, 1, 2});
            // Every choice of every popup, the other controls at their defaults.
            std::vector<ParamRecord> definitions = s.definitions();
            // controls[i] belongs to definitions[i]. Choices run from 1 to choiceCount, and the
            // message also counts controls from 1, so i = 0 is "control 1".
            for (size_t i = 0; i < definitions.size() && !quick; ++i)
                if (definitions[i].kind == KindPopup)
                    for (int32_t choice = 1; choice <= definitions[i].u.popup.choiceCount; ++choice)
                        variants.push_back({"control " + std::to_string(i + 1) + " at choice " + std::to_string(choice),
                                            [i, choice](const CheckingSession& s, const FrameShape&) {
                                                auto controls     = s.defaultControls();
                                                controls[i].first = choice;
                                                return controls;
                                            }});
            for (const FrameShape& shape : RenderShapes(quick))
                for (const Variant& v : variants)
                    cases.push_back({shape, ShapeName(shape) + ", " + v.name, v.controls, v.num, v.den});
            usable.assign(cases.size(), true);
            iterated.assign(cases.size(), false);
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            const RenderCase& k = cases[i];
            CommandHost host(s, k.shape, OutputShapeFor(k.shape));
            PaintLayer(host, k.shape);
            host.setControls(k.controls(s, k.shape));
            host.setDownsample(k.num, k.den);
            Step(r, CmdRender, k.label);
            ErrorCode code = host.run(CmdRender);
            // Stored for a failed render as well, so that i stands for the same case in each pass.
            outputs[p].push_back(OutputPixels(host));
            // Out now, in case a later render ends the process.
            Report(s, r, {}, {}, &seen);
            // Return code and coverage are judged in the first pass. The later ones supply
            // pictures to compare, and their violations.
            if (p != 0)
                continue;
            // A difference in the shuffled pass is put down to the call order only for a render
            // that called iterate.
            iterated[i] = host.called(Service::Iterate);
            std::string where;
            if (code != ErrNone) {
                r.finding("render " + k.label + ": returned " + Code(code));
                // Keeps the picture out of the comparisons below, where a failed render could give
                // a second finding for the same cause.
                usable[i] = false;
            } else if (!EveryPixelWritten(host, k.shape, s.options().seed, where)) {
                r.finding("render " + k.label + ": output pixel " + where + " was never written");
                usable[i] = false;
            }
        }
        {
            CommandHost last(s, FrameShape {8, 8}, FrameShape {8, 8});
            Step(r, CmdGlobalRelease);
            last.run(CmdGlobalRelease);
        }
        if (p + 1 == std::size(passes))
            Settle();
        Report(s, r, {}, {}, &seen);
    }

    // What told the renders of one frame apart.
    size_t shown[3] {}, more[3] {};
    // Three findings of each kind are told in full and the rest are counted: ten renders alike
    // give three findings and "... and 7 more renders like that".
    auto differ = [&](int kind, const std::string& text) {
        if (shown[kind] < 3) {
            r.finding(text);
            ++shown[kind];
        } else {
            ++more[kind];
        }
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        if (!usable[i])
            continue;
        const std::vector<Pixel8>& a = outputs[0][i];
        // An empty frame has no pixels that could differ, but PixelAt divides by this value, so it
        // is kept above 0.
        int32_t width                = std::max(cases[i].shape.width, 1);
        std::string label            = "render " + cases[i].label + ": output pixel ";
        // The order of the tests matters. A picture that changes between two passes run alike may
        // differ in the others for the same reason, so that is settled first. The comparisons of
        // fill and of call order count only when it repeats.
        if (int64_t d = FirstDifference(a, outputs[1][i]); d >= 0) {
            differ(0, label + PixelAt(d, width) + " is " + PixelText(a[d]) + " in one render and "
                          + PixelText(outputs[1][i][d]) + " in another of the same frame with the "
                          "same host memory: the output must depend only on the input and the "
                          "controls");
        } else if (int64_t d = FirstDifference(a, outputs[2][i]); d >= 0) {
            differ(1, label + PixelAt(d, width) + " reads memory it never wrote: it is "
                          + PixelText(a[d]) + " with the host's memory filled one way and "
                          + PixelText(outputs[2][i][d]) + " with it filled another (the output, "
                          "handle blocks, the heap and the stack are filled with a pattern "
                          "before each render)");
        } else if (int64_t d = FirstDifference(a, outputs[3][i]); d >= 0 && iterated[i]) {
            differ(2, label + PixelAt(d, width) + " depends on the order of the pixel "
                          "function's calls: it is " + PixelText(a[d]) + " when iterate goes "
                          "row by row and " + PixelText(outputs[3][i][d]) + " when it goes in "
                          "a shuffled order on " + std::to_string(threads) + " threads (a "
                          "pixel function may be called in any order, on several threads at "
                          "once)");
        }
    }
    for (int kind = 0; kind < 3; ++kind)
        if (more[kind] != 0)
            r.finding("... and " + std::to_string(more[kind]) + " more renders like that");
    r.note(std::to_string(cases.size()) + " renders, each " + std::to_string(std::size(passes))
           + " times");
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
    // A failed global setup ends the session without a release. Any later failure clears `ok`,
    // skips the commands in between and still reaches the release at the end. Codes are not
    // reported here; the callers read the session's violations.
    if (!QuietGlobalSetUp(host, r))
        return;
    Step(r, CmdDefineParams);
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
    Step(r, CmdGlobalRelease);
    host.run(CmdGlobalRelease);
}



void
CheckCanaries(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    // The pattern and its complement: a write of any value changes a byte
    // under one of the two.
    for (uint8_t seed : {uint8_t {0xA5}, uint8_t {0x5A}}) {
        // Here watchRecords is on, while the other checks switch it off, so a stray write into a
        // record is reported once and not by each of them.
        CheckingSession s(loaded.entry, HostOptions {.seed = seed, .watchRecords = true});
        Lifecycle(s, r, true);
        Report(s, r);
        // A violation under the first seed is enough; the second run would largely repeat it.
        if (!s.violations().empty())
            break;
    }
}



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
    // Picks the count out of the child's notes and drops the other notes. std::stoll reads what
    // follows the six characters of "count ", so "count 42" gives 42.
    struct Counter : Reporter {
        Reporter& parent;
        int64_t& count;
        Counter(Reporter& p, int64_t& n) : parent(p), count(n) {}
        void finding(const std::string& t, const std::string& replay) override { parent.finding(t, replay); }
        void progress(const std::string& s, const std::string& stage) override { parent.progress(s, stage); }
        void note(const std::string& t) override
        {
            if (t.rfind("count ", 0) == 0)
                count = std::stoll(t.substr(6));
        }
    } counter(r, count);
    Ending counted = FreshRun(c, [&](Reporter& child) {
        CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
        // The second argument must be the same as in the failing runs below, or call k would be
        // another call there than the one counted here.
        Lifecycle(s, child, !options.quick);
        child.note("count " + std::to_string(s.failableCalls()));
    }, counter);
    // A count still at -1 means that the note did not arrive. The child then ended early or could
    // not be started, which RunIsolated has already made a finding.
    if (count < 0 || counted.timedOut)
        return;
    // Calls are numbered from 0, so in a session of 142 calls 141 is the last and 142 is refused.
    if (options.failCall >= count) {
        r.finding("not run: --fail-call " + std::to_string(options.failCall) + " is past the last "
                  "failable call; a session makes " + std::to_string(count) + " of them, 0 to "
                  + std::to_string(count - 1));
        return;
    }
    if (options.failCall < 0)
        r.note(std::to_string(count) + " failable calls, each failed in turn");
    // A request for call 7 gives first = last = 7. Without a request the loop covers 0 to count -
    // 1, and with a count of 0 it does not run at all.
    int64_t first = options.failCall >= 0 ? options.failCall : 0;
    int64_t last  = options.failCall >= 0 ? options.failCall : count - 1;
    for (int64_t k = first; k <= last; ++k) {
        std::string replay = "--fail-call " + std::to_string(k);
        Ending ending = FreshRun(c, [&](Reporter& child) {
            CheckingSession s(loaded.entry, HostOptions {.watchRecords = false, .failCall = k});
            Lifecycle(s, child, !options.quick);
            // If the run took another path and did not get as far as call k, there is no injected
            // call to name, so the number stands in for it.
            std::string prefix = "when " + (s.failureInjected() ? s.injectedCall() : "call " + std::to_string(k))
                                 + " failed: ";
            Report(s, child, prefix, replay);
            // substr takes off the closing colon and space, so "when call 7 failed: " reads "when
            // call 7 failed" inside the brackets.
            ReportLeftovers(s, child, "after the session ended (" + prefix.substr(0, prefix.size() - 2) + ")",
                            replay);
        }, r, replay);
        // The calls that follow could each use up the limit in the same way. With k = 3 and last =
        // 9, six are reported as not failed.
        if (ending.timedOut) {
            r.note(std::to_string(last - k) + " later call(s) not failed after a hang");
            return;
        }
    }
}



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
    // About and the parameter definition run once for each call of `cycle`, however many renders
    // go before them.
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
    // uordblks is what malloc counts as in use. This reading and the later one are both taken
    // after a cycle and before any message is built, so the check's own texts stay out of the
    // difference.
    size_t heap     = mallinfo2().uordblks;
    // Also sets the heap growth allowed below: 10 * 4096 = 40960 bytes in a quick run and 40 *
    // 4096 = 163840 in a long one.
    int rounds      = c.options.quick ? 10 : 40;
    cycle(rounds);
    size_t heapAfter = mallinfo2().uordblks;
    // Measured against the state after the warm-up, so what the module keeps for the whole session
    // does not count. The bytes are looked at when the number of handles has not risen, which
    // shows a handle that is made larger time after time.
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
    Step(r, CmdGlobalRelease);
    host.run(CmdGlobalRelease);
    // By now what was kept through the session should be gone as well, so anything left counts
    // here, not just growth.
    ReportLeftovers(s, r, "after global release");
    Report(s, r);
}



// Pausing a thread part-way through a render: a signal whose handler waits,
// on the thread it lands on, until told to go on or until its limit.
std::atomic<bool> g_pauseArmed {false};
// Null outside the attempts; the handler does not pause then.
std::atomic<const CommandHost*> g_pauseHost {nullptr};
// Set by the handler and read by the checking thread, which starts the other frame's render when
// it sees it.
std::atomic<bool> g_paused {false};
std::atomic<bool> g_resume {false};
// Upper bound of one pause. If the other render waits for something the paused thread holds, such
// as a lock, the pause runs out and both can go on, so the check does not block for good.
std::atomic<int64_t> g_pauseLimitNs {0};

// POSIX allows clock_gettime in a signal handler, which PauseHandler relies on.
int64_t
MonotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t {t.tv_sec} * 1000000000 + t.tv_nsec;
}

void
PauseHandler(int)
{
    // nanosleep can change errno, and the code that was interrupted may be about to read it.
    int saved = errno;
    const CommandHost* host = g_pauseHost.load();
    // exchange(false) makes one arming good for at most one pause. A signal that arrives unarmed,
    // or while the host is not in the module's entry, passes without effect.
    if (g_pauseArmed.exchange(false) && host != nullptr && host->inEntry()) {
        g_paused      = true;
        int64_t until = MonotonicNs() + g_pauseLimitNs.load();
        while (!g_resume.load() && MonotonicNs() < until) {
            timespec nap {0, 100000};
            nanosleep(&nap, nullptr);
        }
    }
    errno = saved;
}

// The first pixel where a render differs from the frame rendered alone,
// for a message; empty when none does.
std::string
Mismatch(const CommandHost& host, const std::vector<Pixel8>& alone)
{
    std::vector<Pixel8> now = OutputPixels(host);
    int64_t d               = FirstDifference(now, alone);
    if (d < 0)
        return {};
    return "pixel " + PixelAt(d, std::max(host.output().buffer.width, 1)) + " is " + PixelText(now[d])
           + " where the frame rendered alone gives " + PixelText(alone[d]);
}

constexpr char kShared[] = ": renders of different frames at the same time disturb each other "
                           "(a static buffer, or other state shared between renders?)";

// Works in two parts on one session. First several threads render frames of their own in rounds,
// all at once. Then one thread's render is held part-way by a signal while this thread renders
// another frame. The yardstick in both parts is the same frame rendered alone beforehand.
void
CheckConcurrentRenders(const Context& c, Reporter& r)
{
    Loaded loaded;
    if (!Load(c.path, r, loaded))
        return;
    bool quick = c.options.quick;
    // Stray writes into the records are the canaries' business.
    CheckingSession s(loaded.entry, HostOptions {.watchRecords = false});
    FrameShape shape {48, 32, 4, false, GuardedPages::Against::End};
    {
        CommandHost setup(s, FrameShape {8, 8}, FrameShape {8, 8});
        if (!SetUp(setup, r))
            return;
    }
    // Each thread renders a frame of its own, which it first renders alone.
    unsigned threads = quick ? 3 : 6;
    int renders      = quick ? 4 : 12;
    std::vector<std::unique_ptr<CommandHost>> hosts;
    std::vector<std::vector<Pixel8>> alone;
    for (unsigned t = 0; t < threads; ++t) {
        hosts.push_back(std::make_unique<CommandHost>(s, shape, shape));
        // A different salt for each thread gives each frame its own colours, so that pixels from
        // another frame show up as a mismatch.
        PaintLayer(*hosts.back(), shape, 7919 * (t + 1));
        Step(r, CmdRender, "of frame " + std::to_string(t + 1) + " alone");
        if (hosts.back()->run(CmdRender) != ErrNone) {
            r.finding("the render of frame " + std::to_string(t + 1) + " alone failed");
            return;
        }
        alone.push_back(OutputPixels(*hosts.back()));
    }

    // Rounds of renders on all threads at once, started together.
    std::vector<std::string> mismatches(threads);
    r.progress(std::to_string(threads) + " threads rendering different frames at once",
               CommandLabel(CmdRender));
    {
        // Declared before the workers, so that the jthreads are joined before the counters they
        // use go away.
        std::atomic<unsigned> ready {0};
        std::atomic<int> round {-1};
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < renders; ++i) {
                    // Each worker checks in here, and round i starts when `ready` has reached
                    // threads * (i + 1): with 3 threads at 3, 6, 9 and so on. A failed render uses
                    // `continue` and still checks in for the next round; a worker that left the
                    // loop would keep the main thread waiting for ever.
                    ready.fetch_add(1);
                    while (round.load() < i)
                        std::this_thread::yield();
                    CommandHost& h = *hosts[t];
                    if (h.run(CmdRender) != ErrNone) {
                        if (mismatches[t].empty())
                            mismatches[t] = "a render on thread " + std::to_string(t + 1) + " failed";
                        continue;
                    }
                    std::string m = Mismatch(h, alone[t]);
                    if (!m.empty() && mismatches[t].empty())
                        mismatches[t] = "thread " + std::to_string(t + 1) + ", render "
                                        + std::to_string(i + 1) + ": " + m + kShared;
                }
            });
        for (int i = 0; i < renders; ++i) {
            while (ready.load() < threads * static_cast<unsigned>(i + 1))
                std::this_thread::yield();
            round = i;
        }
    }
    // The workers were joined at the end of the block, so the texts can be read without a lock.
    // Each slot was written by one thread and holds the first thing that went wrong there.
    for (const std::string& m : mismatches)
        if (!m.empty())
            r.finding(m);

    // Renders paused part-way while a render of another frame runs from
    // start to end: sharing is caught whatever the scheduler does. The
    // frames are made large enough for a render to take a while.
    FrameShape big = shape;
    double tookNs  = 0;
    std::unique_ptr<CommandHost> a, b;
    std::vector<Pixel8> aloneA, aloneB;
    bool larger = true;  // frames this large render at all
    for (;;) {
        a = std::make_unique<CommandHost>(s, big, big);
        b = std::make_unique<CommandHost>(s, big, big);
        PaintLayer(*a, big, 104729);
        PaintLayer(*b, big, 1299709);
        Step(r, CmdRender, std::to_string(big.width) + "x" + std::to_string(big.height) + " alone");
        // The first render also touches the frames' pages: the time of the
        // quickest of the next few is the one to go by.
        ErrorCode codeA = a->run(CmdRender);
        tookNs          = 1e18;
        for (int i = 0; i < 3 && codeA == ErrNone; ++i) {
            codeA  = a->run(CmdRender);
            tookNs = std::min(tookNs, a->entrySeconds() * 1e9);
        }
        ErrorCode codeB = b->run(CmdRender);
        if (codeA != ErrNone || codeB != ErrNone) {
            // Large frames are not this check's business: no pausing.
            r.note("renders of " + std::to_string(big.width) + "x" + std::to_string(big.height)
                   + " failed, so none was paused part-way");
            larger = false;
            break;
        }
        aloneA = OutputPixels(*a);
        aloneB = OutputPixels(*b);
        // Doubling ends when a render takes a millisecond or the frame's bytes exceed 2048 * 1536.
        // From 48x32 up, 768x512 has 1572864 bytes and may double once more; 1536x1024 has 6291456
        // and is the largest tried.
        if (tookNs >= 1e6 || int64_t {big.width} * big.height * 4 > 2048 * 1536)
            break;
        big.width *= 2;
        big.height *= 2;
    }
    struct sigaction pause {}, previous {};
    pause.sa_handler = PauseHandler;
    // Lets a system call that can be restarted go on after the pause, instead of failing with
    // EINTR inside the render.
    pause.sa_flags   = SA_RESTART;
    sigemptyset(&pause.sa_mask);
    const int signal = SIGRTMIN + 4;
    sigaction(signal, &pause, &previous);
    g_pauseLimitNs = static_cast<int64_t>(tookNs * 20) + 200000000;
    // A busy machine may run a render to its end before the signal lands:
    // such attempts are tried again, within a bound.
    int wanted       = quick ? 3 : 8;
    int attempts     = 0;
    int paused       = 0;
    int64_t giveUpAt = MonotonicNs() + static_cast<int64_t>(std::min(3.0, c.secondsLeft() / 4) * 1e9);
    std::string found;
    r.progress("renders paused part-way while another frame renders", CommandLabel(CmdRender));
    // Ends with enough pauses, a mismatch, 20 attempts for each pause wanted (60 in a quick run,
    // 160 in a long one) or the time limit. With `larger` false there is no attempt at all.
    while (larger && paused < wanted && found.empty() && attempts < 20 * wanted
           && MonotonicNs() < giveUpAt) {
        ++attempts;
        // Cleared before the thread starts: a g_resume still set from the last attempt would end
        // the new pause at once.
        g_resume    = false;
        g_paused    = false;
        g_pauseHost = a.get();
        // Declared ahead of `first`, whose thread refers to it until it is joined.
        std::atomic<bool> done {false};
        std::jthread first([&] {
            a->run(CmdRender);
            done = true;
        });
        // From the moment the module's render starts: a quarter, a half,
        // three quarters of the way through.
        while (!a->inEntry() && !done.load())
            std::this_thread::yield();
        // `attempts` is already 1 the first time round, so the points come as a half, three
        // quarters, a quarter, and again from there.
        int64_t at = MonotonicNs() + static_cast<int64_t>(tookNs * (1 + attempts % 3) / 4);
        while (MonotonicNs() < at)
            std::this_thread::yield();
        // Armed before the signal goes out, or the handler would find nothing to do. `first` has
        // not been joined, so its handle can still be used even if its render has ended.
        g_pauseArmed = true;
        pthread_kill(first.native_handle(), signal);
        // Waiting for the handler is bounded by twice the render's time plus 50 ms, 52 ms for a
        // render of 1 ms, in case the signal lands too late.
        int64_t wait = MonotonicNs() + static_cast<int64_t>(tookNs * 2) + 50000000;
        while (!g_paused.load() && !done.load() && MonotonicNs() < wait)
            std::this_thread::yield();
        // From here on a signal that is still under way no longer pauses the render.
        g_pauseArmed = false;
        if (g_paused.load()) {
            ++paused;
            // The thread of `a` is held inside the module, so this render runs in the middle of
            // that one as long as the pause lasts. Shared state can spoil either picture, so `b`
            // is compared here and `a` after it has gone on.
            b->run(CmdRender);
            std::string m = Mismatch(*b, aloneB);
            if (!m.empty())
                found = "a render that ran while another was paused part-way: " + m + kShared;
        }
        // Must come before the join, which would otherwise last until the pause runs out.
        g_resume = true;
        first.join();
        // Compared even when the pause was missed, since the picture has to match in either case.
        std::string m = Mismatch(*a, aloneA);
        if (!m.empty() && found.empty())
            found = "a render paused part-way while another frame rendered: " + m + kShared;
    }
    // The earlier action goes back after the last join, when no thread that was sent the signal is
    // still running.
    sigaction(signal, &previous, nullptr);
    g_pauseHost = nullptr;
    if (!found.empty())
        r.finding(found);

    Step(r, CmdGlobalRelease);
    {
        CommandHost last(s, FrameShape {8, 8}, FrameShape {8, 8});
        last.run(CmdGlobalRelease);
    }
    Settle();
    ReportLeftovers(s, r, "after global release");
    Report(s, r);
    r.note(std::to_string(threads) + " threads x " + std::to_string(renders) + " renders; "
           + std::to_string(paused) + " renders paused part-way in " + std::to_string(attempts)
           + " attempts");
}

using CheckBody = void (*)(const Context&, Reporter&);

struct CheckEntry {
    CheckInfo check;
    // Called by RunChecks in a child or in this process; whatever it has to say goes through the
    // Reporter.
    CheckBody body;
    // The stages of the module the check passes through.
    std::vector<std::string> stages;
};

// The table of checks, built on the first call and kept. The stage list of a check has to name
// each stage its steps report: one left out would let RunChecks start the check although the
// module has already hung in that stage, and spend another full limit there.
const std::vector<CheckEntry>&
Entries()
{
    const std::string init = CommandLabel(CmdGlobalInit), release = CommandLabel(CmdGlobalRelease),
                      define = CommandLabel(CmdDefineParams), render = CommandLabel(CmdRender),
                      about = CommandLabel(CmdAbout);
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
        {{"renders", "renders of empty, small and odd sizes, with padded, bottom-up and guard-paged "
                     "layers, each output laid out otherwise than its layer, and the controls at "
                     "their defaults and extremes, succeed, write every "
                     "output pixel and nothing outside the output's pixels, read nothing outside "
                     "the layer, give the same picture whatever the host's memory held before and "
                     "in whatever order iterate calls the pixel function, and call the host only "
                     "on the command's thread"},
         CheckRenders, {kLoad, kRegistration, init, define, render, release}},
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



// Copies the public part of each entry once, in the order of the table, and leaves the bodies and
// stage lists behind.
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



// Eleven checks of 60 s could take 660 s, more than the 600 s a long run gets by default, so slow
// checks can use up the time of later ones.
double
DefaultCheckSeconds(bool quick)
{
    return quick ? 10 : 60;
}



double
DefaultTotalSeconds(bool quick)
{
    return quick ? 30 : 600;
}



// Gives one result for each check asked for, in the order given, whether it ran or not. An unknown
// name, a stage the module hung in, a module that does not load and a used-up total are tested in
// that order, and each puts a finding in place of the run, so that a check left out is not taken
// for one that passed.
std::vector<CheckResult>
RunChecks(const std::vector<CheckInfo>& checks, const std::string& path,
          const ValidateOptions& options, const std::function<void(const CheckResult&)>& done)
{
    // A limit of zero or below selects the default.
    double checkSeconds = options.checkSeconds > 0 ? options.checkSeconds : DefaultCheckSeconds(options.quick);
    double totalSeconds = options.totalSeconds > 0 ? options.totalSeconds : DefaultTotalSeconds(options.quick);
    auto end            = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(totalSeconds));
    // Stages the module hung in, and the check that found it.
    std::vector<std::pair<std::string, std::string>> hung;
    bool loads = true;
    std::vector<CheckResult> results;
    for (const CheckInfo& check : checks) {
        CheckResult result;
        result.check          = check;
        // Points into the static table of Entries(), so it stays valid after the loop.
        const CheckEntry* entry = nullptr;
        for (const CheckEntry& e : Entries())
            if (e.check.name == check.name)
                entry = &e;
        // The first hang that touches one of the check's stages supplies the text; the later ones
        // are passed over once it is filled.
        std::string skipped;
        if (entry != nullptr)
            for (const auto& [stage, where] : hung)
                if (skipped.empty()
                    && std::find(entry->stages.begin(), entry->stages.end(), stage) != entry->stages.end())
                    skipped = "not run: the module hung in " + StageName(stage) + " in the check '"
                              + where + "'";
        double left = std::chrono::duration<double>(end - Clock::now()).count();
        auto start  = Clock::now();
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
            // With 60 s for a check and 25 s left of the run, the check gets 25 s. The same limit
            // sets the deadline in Context, from which the steps work out their own shorter ones.
            double limit = std::min(checkSeconds, left);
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
            // Run in this process, the check is not cut off at its limit and `timedOut` stays
            // false, so it adds nothing to `hung`.
            Ending ending = noFork ? RunDirect(body, collect) : RunIsolated(body, collect, limit);
            // A hang before any stage was reported is put down to loading, which is in the stage
            // list of each check, so the rest are then skipped.
            if (ending.timedOut)
                hung.push_back({ending.lastStage.empty() ? std::string(kLoad) : ending.lastStage,
                                check.name});
            result.findings = std::move(collect.collected.findings);
            result.notes    = std::move(collect.collected.notes);
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Affects the checks that come later in the list. Without exports among them each check
        // runs, and its own Load reports the failure.
        if (check.name == "exports" && !result.passed())
            loads = false;
        // Called as soon as a result is ready and before it is moved into the list, so a caller
        // can show progress during a long run.
        if (done)
            done(result);
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace hostkit
