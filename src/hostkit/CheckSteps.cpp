// CheckSteps.cpp: the pieces the checks share.

#include "CheckSteps.h"

#include "FaultMap.h"
#include "ProcessState.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace hostkit::checks {

bool
Load(const std::string& path, Reporter& r, Loaded& loaded)
{
    // What loading and registering change of the process is a finding, as
    // it is of any command.
    auto unchanged = [&r](const ProcessState& before, const char* what) {
        ProcessState after = CaptureProcessState();
        for (const std::string& changed : Difference(before, after))
            r.finding(std::string(what) + " changed " + changed + " and did not put it back: the "
                      "process is the host's, and a module leaves its state as it found it (the "
                      "host put it back)");
        Restore(before);
    };
    try {
        r.progress("loading the module (its load-time constructors run now)", kLoad);
        ProcessState before = CaptureProcessState();
        loaded.module = std::make_unique<refhost::Module>(path);
        unchanged(before, "loading the module (its load-time constructors)");
        r.progress("PluginDataEntryFunction", kRegistration);
        before = CaptureProcessState();
        refhost::RegistrationResult reg = loaded.module->registrations();
        unchanged(before, "PluginDataEntryFunction");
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
Ending
FreshRun(const Context& context, const std::function<void(Reporter&)>& body, Reporter& r,
         const std::string& replay)
{
    if (context.options.noFork) {
        body(r);
        Ending ending;
        ending.completed = true;
        return ending;
    }
    return RunIsolated(body, r, context.freshSeconds(), replay);
}



void
Step(Reporter& r, EffectCommand command, const std::string& detail)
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
Report(const CheckingSession& s, Reporter& r, const std::string& prefix,
       const std::string& replay, std::set<std::string>* seen)
{
    for (const std::string& v : s.violations())
        if (seen == nullptr || seen->insert(v).second)
            r.finding(prefix + v, replay);
}

// Reports what the module still holds.
void
ReportLeftovers(const CheckingSession& s, Reporter& r, const std::string& when,
                const std::string& replay)
{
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
PaintLayer(CommandHost& host, const FrameShape& shape, uint32_t salt)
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
SetUp(CommandHost& host, Reporter& r, const std::string& replay)
{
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
            size_t offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(out.at(x, y)) - out.spanStart());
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
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (std::memcmp(&a[i], &b[i], 4) != 0)
            return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(std::min(a.size(), b.size()));
}

std::string
PixelAt(int64_t i, int32_t width)
{
    return "(" + std::to_string(i % width) + ", " + std::to_string(i / width) + ")";
}

bool
SetUpSession(CheckingSession& s, Reporter& r)
{
    CommandHost setup(s, FrameShape {8, 8}, FrameShape {8, 8});
    return SetUp(setup, r);
}



void
ReleaseSession(CheckingSession& s, Reporter& r)
{
    CommandHost last(s, FrameShape {8, 8}, FrameShape {8, 8});
    Step(r, CmdGlobalRelease);
    last.run(CmdGlobalRelease);
}



std::string
Fixed(int32_t raw)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", raw / 65536.0);
    return text;
}



namespace {

struct RenderJob {
    CommandHost* host;
    ErrorCode code = ErrNone;
    std::exception_ptr stopped;  // handed on to the caller's thread
};

void
RenderOnThread(void* p)
{
    auto* job = static_cast<RenderJob*>(p);
    try {
        job->code = job->host->run(CmdRender);
    } catch (...) {
        job->stopped = std::current_exception();
    }
}

}  // namespace



ErrorCode
RunRender(CommandHost& host, RenderCost* cost)
{
    RenderJob job {&host};
    RunOnRenderThread(RenderOnThread, &job);
    if (job.stopped)
        std::rethrow_exception(job.stopped);
    if (cost != nullptr) {
        cost->seconds = host.entrySeconds();
        cost->bytes   = host.entryBytes();
    }
    return job.code;
}



std::string
MiB(int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}



std::string
Duration(double seconds)
{
    char text[32];
    if (seconds < 1)
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

}  // namespace hostkit::checks
