// CheckSteps.h: what the checks of `tintpick validate` share: the module
// loaded in a check's process, the steps a check reports, the sessions set
// up, the layers painted and the outputs compared. The checks themselves
// are declared at the end; each group of them has a file of its own.

#pragma once

#include "CheckingHost.h"
#include "Isolation.h"
#include "Validator.h"

#include "refhost/Module.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace hostkit::checks {

using Clock = std::chrono::steady_clock;

// Stages of a module, as steps report them.
inline constexpr char kLoad[]         = "load";
inline constexpr char kRegistration[] = "registration";
// The note of the exports check when the module loads: the other checks
// can run.
inline constexpr char kLoads[] = "the module loads and its entry points resolve";

// What a check's body gets: the module, the options, and when it must end.
struct Context {
    std::string path;
    ValidateOptions options;
    Clock::time_point deadline;

    double secondsLeft() const
    {
        return std::chrono::duration<double>(deadline - Clock::now()).count();
    }
    // The limit of a step run in a child of its own: its own default, and
    // short enough that the check can still report it.
    double freshSeconds() const
    {
        double own = options.quick ? 5 : 30;
        return std::max(0.1, std::min(own, secondsLeft() * 0.9 - 0.2));
    }
};

// The module loaded and its first registration's command entry resolved.
struct Loaded {
    std::unique_ptr<refhost::Module> module;
    FilterMainProc entry = nullptr;
};

bool Load(const std::string& path, Reporter& r, Loaded& loaded);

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
        if (text.rfind(m_prefix, 0) == 0)
            caught.push_back(text.substr(m_prefix.size()));
        else
            m_to.note(text);
    }
    void warning(const std::string& text) override { m_to.warning(text); }
    std::vector<std::string> caught;

private:
    Reporter& m_to;
    std::string m_prefix;
};

// A step of a check that wants a fresh module: in a child process of its
// own, or, replaying with --no-fork, right here.
Ending FreshRun(const Context& context, const std::function<void(Reporter&)>& body, Reporter& r,
                const std::string& replay = {});

void Step(Reporter& r, EffectCommand command, const std::string& detail = {});
std::string Code(ErrorCode code);
std::string PixelText(const Pixel8& p);

// Reports every violation the session recorded, with a prefix, once each.
void Report(const CheckingSession& s, Reporter& r, const std::string& prefix = {},
            const std::string& replay = {}, std::set<std::string>* seen = nullptr);
// Reports what the module still holds.
void ReportLeftovers(const CheckingSession& s, Reporter& r, const std::string& when,
                     const std::string& replay = {});
// A little time for calls a module's own threads make after its command
// returned, before the session that would notice them goes.
void Settle();

// The input layer every render reads: opaque, half-transparent and
// transparent pixels in bands, their colours varying across the frame.
void PaintLayer(CommandHost& host, const FrameShape& shape, uint32_t salt = 0);
std::string ShapeName(const FrameShape& s);

// Global setup alone, with no finding when it fails: the checks that call
// this leave that to the setup check.
bool QuietGlobalSetUp(CommandHost& host, Reporter& r);
// Sets up and defines the parameters; false (with the findings) when either
// fails.
bool SetUp(CommandHost& host, Reporter& r, const std::string& replay = {});
// The same on a small host of its own, for a session whose renders each
// have a host of their own; and global release the same way.
bool SetUpSession(CheckingSession& s, Reporter& r);
void ReleaseSession(CheckingSession& s, Reporter& r);
// A 16.16 value for a message: "37.625".
std::string Fixed(int32_t raw);

// The output's pixels, row by row.
std::vector<Pixel8> OutputPixels(const CommandHost& host);
// Whether every output pixel was written: none still holds the host's
// pattern.
bool EveryPixelWritten(const CommandHost& host, const FrameShape& shape, uint8_t seed,
                       std::string& where);
// The first pixel where two renders of one frame differ, or -1.
int64_t FirstDifference(const std::vector<Pixel8>& a, const std::vector<Pixel8>& b);
std::string PixelAt(int64_t i, int32_t width);

// What one render cost: its time in the module, and the memory it used at
// its peak beyond what was resident before it (-1 when not measured).
struct RenderCost {
    double seconds = 0;
    int64_t bytes  = -1;
};

// Runs a render as a host's render thread does (FaultMap.h's stack of
// HostRenderStack bytes); with `cost`, tells what it cost. A render past
// its memory budget throws CheckStopped here, on the caller's thread.
ErrorCode RunRender(CommandHost& host, RenderCost* cost = nullptr);

std::string MiB(int64_t bytes);
// "0.3 ms", "2.1 s".
std::string Duration(double seconds);

// ---------------------------------------------------------------------------
// The checks

void CheckExports(const Context& c, Reporter& r);
void CheckRegistration(const Context& c, Reporter& r);
void CheckSetupRelease(const Context& c, Reporter& r);
void CheckParamDefinitions(const Context& c, Reporter& r);
void CheckUnknownCommands(const Context& c, Reporter& r);
void CheckAbout(const Context& c, Reporter& r);
void CheckRenders(const Context& c, Reporter& r);
void CheckResolution(const Context& c, Reporter& r);
void CheckSequence(const Context& c, Reporter& r);
void CheckCanaries(const Context& c, Reporter& r);
void CheckFailableCalls(const Context& c, Reporter& r);
void CheckLeaks(const Context& c, Reporter& r);
void CheckConcurrentRenders(const Context& c, Reporter& r);

}  // namespace hostkit::checks
