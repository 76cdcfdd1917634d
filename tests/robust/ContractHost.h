// ContractHost.h: a host that checks the module against the host contract
// at every call.
//
// The fuzzer, the fault-injection tests and the canary tests drive the
// module through this one host. It plays the host's side of the contract
// as a host would (global initialisation before the commands that need it,
// the global-data handle handed back with every command, records that live
// only for one call) and checks the module's side as it goes:
//
// - every service call is logged, and each is checked against the command
//   that is running: which services that command may call, in which order,
//   with which arguments (the buffers must be the very ones the host handed
//   out, stringClose must get what stringOpen left, addParam a terminated
//   name, squareRoot a finite distance inside the disc), and no call at all
//   after a service has failed, except on the start-up failure path;
// - every host record (HostInput, HostOutput, each ParamRecord with the
//   input layer's ImageBuffer, the output ImageBuffer, the params array, the
//   UtilityTable) lies in an arena between pattern bytes, its own unset
//   bytes filled with the pattern too; after each command every byte the
//   module changed must be one the contract gives it for that command, and
//   the output pixels may only change through the host's own pixel
//   services;
// - the input layer's pixels and every text the host hands out are
//   read-only and end against an unreadable page, so a write to them or a
//   read past them faults;
// - the command's result must be the first non-zero code a service
//   returned (ErrOutOfMemory when newHandle gave null), or ErrNone;
// - at the end of a session no handle the module was given and no string
//   table it opened is left.
//
// What each failable call does is asked of `decide`, which the fuzzer draws
// from its input and the fault-injection tests script by call index. A
// contract violation is recorded in `violations`; with `abortOnViolation`
// it is printed and the process aborts, which the fuzzer reports as a
// crash.
//
// Services that carry no host argument (squareRoot, newHandle, formatText,
// ...) find their host through a thread-local pointer set for the length of
// each command, so hosts on different threads run side by side.

#pragma once

#include "HostInterface.h"
#include "HostService.h"
#include "hostkit/GuardedMemory.h"
#include "hostkit/RecordArena.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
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

// Whether a call of the service can be made to fail: a code (addParam,
// stringOpen and the pixel services), a null handle (newHandle) or a null
// text (stringGet). The others return nothing the module could test.
bool IsFailable(Service s);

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

struct Decision {
    // Non-zero: the call fails with this code. newHandle then returns null
    // and stringGet a null text, whatever the value.
    ErrorCode code = ErrNone;

    // stringGet, when not failing: the table's own default text, or this
    // text when `useText` is set.
    bool useText = false;
    std::string text;

    // stringOpen: on success, whether the host puts a reference of its own
    // in place of the descriptor's address; on failure, what it leaves in
    // the reference.
    enum class Ref { Keep, HostToken, Null };
    Ref ref = Ref::Keep;

    // fill, copy, blend, iterate failing: how many pixels the host writes
    // (iterate: hands to the pixel function) before it gives up.
    uint32_t pixelsBeforeFailure = 0;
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
    Pixel8* layerPixel(int32_t x, int32_t y) const { return m_layer.at(x, y); }
    const GuardedFrame& output() const { return m_output; }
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
    std::vector<std::string> violations;

    // Used by the services.
    static ContractHost* Current();
    void violation(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    friend struct Services;

    using Range = hostkit::ByteRange;
    struct HandleBlock {
        void* master;
        uint64_t bytes;  // the 8-byte block
    };

    uint8_t* place(const char* name, size_t size) { return m_arena.place(name, size); }
    void setHostFields();
    void hostWrote(const void* start, size_t size) { m_arena.hostWrote(start, size); }
    void checkWrites(EffectCommand command, const std::vector<Range>& allowed);
    std::vector<Range> allowedWrites(EffectCommand command, ErrorCode result) const;
    void checkOutcome(EffectCommand command, ErrorCode result);
    void checkSequence(EffectCommand command);
    void checkDefineParamsSequence();
    void checkRenderSequence();
    Decision decideFor(Service s, int32_t stringIndex);
    bool enter(Service s);
    void failed(ErrorCode code);
    const char* handOutText(const std::string& text);
    std::string defaultText(int32_t index) const;

    FilterMainProc m_filterMain;
    Options m_options;
    RenderControls m_controls;

    // The arena of host records, with the pattern around and inside them.
    hostkit::RecordArena m_arena;
    HostInput* m_in    = nullptr;
    HostOutput* m_out  = nullptr;
    UtilityTable* m_utilities = nullptr;
    ParamRecord* m_records[6] {};
    ParamRecord** m_params = nullptr;
    ImageBuffer* m_outputBuffer = nullptr;

    GuardedFrame m_layer;
    GuardedFrame m_output;
    size_t m_layerOpaquePixels = 0;  // pixels whose alpha is not 0
    bool m_layerSealed = false;      // read-only from the first command on

    // The host's side of the session.
    Handle m_globals = nullptr;             // the handle the module stored
    std::unique_ptr<void*> m_emptyHandle;   // a handle whose master is null
    std::vector<std::unique_ptr<HandleBlock>> m_handles;  // live, made by newHandle
    std::set<void*> m_openTables;
    std::vector<std::unique_ptr<int>> m_tableTokens;
    std::vector<std::unique_ptr<GuardedPages>> m_texts;
    const StringTableDescriptor* m_descriptor = nullptr;

    // The running command.
    EffectCommand m_command = 0;
    bool m_running          = false;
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
    bool m_pixelServiceDone = false;  // fill, copy or iterate was called
    bool m_blendDone        = false;
};

}  // namespace robust
