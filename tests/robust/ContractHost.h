// ContractHost.h: the host kit's checking host, holding Tintpick to what
// only Tintpick must do.
//
// The fuzzer, the fault-injection tests and the canary tests drive the
// module through this one host. The host itself is the kit's
// (hostkit/CheckingHost.h): its records between pattern bytes, its
// read-only layer and texts against unreadable pages, its handles, string
// tables, pixel services, trap slots, failure injection and the checks any
// module must pass. This layer replaces the kit's services with its own,
// which check what the Tintpick module in particular must do and then hand
// the call on to the kit's:
//
// - each call is checked against the command that is running: which
//   services that command may call, in which order, with which arguments
//   (the buffers must be the very ones the host handed out, stringClose
//   must get what stringOpen left, addParam the definitions 1 to 5 with
//   their names copied, squareRoot a finite distance inside the disc), and
//   no call at all after a service has failed, except on the start-up
//   failure path;
// - after each command every byte of the host's records the module changed
//   must be one the contract gives Tintpick for that command, and the
//   output pixels may only change through the host's own pixel services;
// - each pixel the module's pixel function makes is the one its mode asks
//   for;
// - the command's result must be the first non-zero code a service
//   returned (ErrOutOfMemory when newHandle gave null), or ErrNone;
// - at the end of a session no handle the module was given and no string
//   table it opened is left.
//
// What each failable call does is asked of `decide`, which the fuzzer draws
// from its input and the fault-injection tests script by call index. A
// contract violation, this layer's or the kit's, is in `violations()`; with
// `abortOnViolation` it is printed and the process aborts, which the fuzzer
// reports as a crash.

#pragma once

#include "HostInterface.h"
#include "HostService.h"
#include "hostkit/CheckingHost.h"
#include "hostkit/GuardedMemory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace robust {

using ::Service;
using ::ServiceName;
using hostkit::FillPattern;
using hostkit::FrameShape;
using hostkit::GuardedFrame;
using hostkit::GuardedPages;
using hostkit::PatternByte;

// What the host does with a failable call: the kit's decision.
using Decision = hostkit::Decision;

using hostkit::IsFailable;

// One call, as the module made it.
struct Call {
    Service service;
    int32_t stringIndex = -1;   // stringGet
    bool failed         = false;
    ErrorCode code      = ErrNone;  // the code returned (newHandle: 4 for null)
};

// What the host is about to do with a failable call.
struct CallInfo {
    Service service;
    size_t index;        // among all calls of the running command, from 0
    int32_t stringIndex;  // stringGet's index, else -1
};

// The form the global data takes when the module holds none: no handle, or
// a handle of the host's whose master pointer is null.
enum class NoGlobals { NullHandle, EmptyHandle };

// The control values of a render, raw as the records hold them.
struct RenderControls {
    Fixed16 x = 50 << 16, y = 50 << 16;
    Fixed16 radius     = 10 << 16;
    int32_t mode       = 1;
    int32_t maintainAlpha = 0;
    Fixed16 blend      = 0;
    int32_t downsampleXNum  = 1;
    uint32_t downsampleXDen = 1;
};

// The disc's radius in pixels that a render with these controls samples:
// the control scaled by the horizontal downsampling factor (a denominator
// of 0 read as full resolution), plus the rim's 0.8, and at least 0.5.
double EffectiveRadius(const RenderControls& controls);

class ContractHost {
public:
    struct Options {
        uint8_t patternSeed = 0xA5;
        // When false, the pixel services (fill, copy, blend, and iterate's
        // writes into the output) and the text services (copyText,
        // formatText) change no byte: with such a host the module's own
        // writes are all that can change host memory.
        bool servicesWrite = true;
        bool abortOnViolation = false;
        // The order in which iterate hands out pixels: rows and columns
        // ascending, or both descending.
        bool iterateBackwards = false;
    };

    ContractHost(FilterMainProc filterMain, FrameShape layer, FrameShape output,
                 Options options);
    ~ContractHost();
    ContractHost(const ContractHost&)            = delete;
    ContractHost& operator=(const ContractHost&) = delete;

    // The input layer's pixels, writable only until the first command.
    Pixel8* layerPixel(int32_t x, int32_t y) const { return m_host->layerPixel(x, y); }
    const GuardedFrame& output() const { return m_host->output(); }
    void setControls(const RenderControls& controls);
    const RenderControls& controls() const { return m_controls; }

    // Decides each failable call; unset, every call succeeds with the
    // table's own texts.
    std::function<Decision(const CallInfo&)> decide;

    // Runs one command as the host would, with the global data it holds,
    // and checks it. `noGlobals` is the form of the global data when the
    // module holds none. A command the host never sends (global
    // initialisation while the module holds global data) is not sent but
    // reported as a violation: it is a fault of the caller.
    ErrorCode run(EffectCommand command, NoGlobals noGlobals = NoGlobals::NullHandle);

    // Ends the session as a host would: releases the module if it holds
    // global data (with every call succeeding), then checks that no handle
    // and no string table is left.
    void finish();

    bool initialised() const { return m_globals != nullptr; }

    // The calls of the last command, in order.
    std::vector<Call> calls;
    // This layer's violations and the kit's, in the order they were found.
    std::vector<std::string> violations() const;

    // Used by the services.
    static ContractHost* Current();
    void violation(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    friend struct Services;

    using Range = hostkit::ByteRange;

    void installServices();
    std::vector<Range> allowedWrites(EffectCommand command, ErrorCode result) const;
    void checkOutcome(EffectCommand command, ErrorCode result);
    void checkSequence(EffectCommand command);
    void checkDefineParamsSequence();
    void checkRenderSequence();
    bool enter(Service s);
    void failed(ErrorCode code);
    hostkit::Decision decideFor(const hostkit::CallInfo& call);

    Options m_options;
    RenderControls m_controls;

    // The kit's host, whose services ours hand each call on to.
    std::unique_ptr<hostkit::CheckingSession> m_session;
    std::unique_ptr<hostkit::CommandHost> m_host;
    HostInput* m_in   = nullptr;
    HostOutput* m_out = nullptr;

    size_t m_layerOpaquePixels = 0;  // pixels whose alpha is not 0
    bool m_layerCounted        = false;

    // The host's side of the session.
    Handle m_globals = nullptr;            // the handle the module stored
    std::unique_ptr<void*> m_emptyHandle;  // a handle whose master is null

    // The running command.
    EffectCommand m_command = 0;
    bool m_commandFailed    = false;
    ErrorCode m_firstCode   = ErrNone;
    void* m_leftByFailedOpen = nullptr;  // what a failed stringOpen left
    bool m_openFailed        = false;
    Handle m_handleMade      = nullptr;
    void* m_tableOpened      = nullptr;
    std::string m_pendingName;            // what copyText put in a name
    char* m_pendingNameField = nullptr;
    bool m_pendingNameSet    = false;
    int32_t m_nextParamId    = 1;
    uint32_t m_oldFlags = 0, m_oldFlags2 = 0;
    const char* m_returned[8] {};         // stringGet's results, by index
    bool m_asked[8] {};
    uint64_t m_squareRoots = 0;
    double m_discLimit     = 0;  // the render's squared radius, with a little room
    bool m_pixelServiceDone = false;  // fill, copy or iterate was called
    bool m_blendDone        = false;
};

}  // namespace robust
