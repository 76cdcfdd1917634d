// CheckingHost.h: a hostile host for any module built to the host contract.
//
// It plays the host's side of the contract as a host would and checks the
// module's side at every call, for modules it knows nothing about:
//
// - every host record lies in a RecordArena between pattern bytes; after
//   each command every byte the module changed must be one the contract
//   lets it write for that command (`watchRecords`), and at render the
//   output frame's padding, and the bytes before and after it, must be
//   untouched;
// - the input layer's pixels and every text the host hands out are
//   read-only and end against an unreadable page; handle blocks end against
//   one too; effectRef and string-table references are addresses of
//   unreadable pages, so a module that reads through them faults;
// - the unnamed slots of the utility table are traps;
// - each service checks its arguments (the buffers must be the host's own,
//   texts terminated and within the field they go to, areas inside the
//   frame, handles live, tables open) and does the host's work;
// - the failable calls (addParam, stringOpen, stringGet, newHandle, blend,
//   copy, fill, iterate) are counted across the session, and the one whose
//   index is `failCall` fails: a code, a null handle or a null text; the
//   command must then not report success;
// - the session keeps every handle and string table the module holds, so a
//   scenario can tell what is left after release.
//
// A `CheckingSession` is what the commands on every thread share; a
// `CommandHost` is one thread's set of records and frames. Renders on
// several CommandHosts of one session may run at once. Violations are
// collected as text, each starting with the command's name.

#pragma once

#include "GuardedMemory.h"
#include "HostInterface.h"
#include "HostService.h"
#include "RecordArena.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hostkit {

struct HostOptions {
    uint8_t seed      = 0xA5;
    bool watchRecords = true;
    // stringGet hands out texts longer than any field they could go to.
    bool longTexts = false;
    // The failable call, counted from 0 across the session, that fails; -1:
    // none.
    int64_t failCall = -1;
};

// A command's name for messages: "global setup", "render", "command 12".
std::string CommandLabel(EffectCommand command);

// The value of one control, raw as its record holds it: a slider's value,
// a point's x and y, a popup's choice (from 1), a checkbox's 0 or 1.
struct ControlSetting {
    int32_t first  = 0;
    int32_t second = 0;
};

class CheckingSession {
public:
    CheckingSession(FilterMainProc entry, HostOptions options);
    ~CheckingSession();
    CheckingSession(const CheckingSession&)            = delete;
    CheckingSession& operator=(const CheckingSession&) = delete;

    FilterMainProc entry() const { return m_entry; }
    const HostOptions& options() const { return m_options; }

    void violation(std::string text);
    std::vector<std::string> violations() const;

    // What the module holds now.
    size_t liveHandles() const;
    uint64_t liveHandleBytes() const;
    size_t openTables() const;

    // Failable calls made so far, and the failure injected, if it was.
    int64_t failableCalls() const { return m_failableCalls.load(); }
    bool failureInjected() const { return m_injected.load(); }
    const std::string& injectedCall() const { return m_injectedCall; }

    // The definitions of the last successful parameter definition.
    std::vector<ParamRecord> definitions() const;
    bool initialised() const { return m_initialised; }

    // Controls at their defaults, at the low or high end of their ranges
    // (popups: the first or last choice; checkboxes off or on; points at
    // the layer's top-left or bottom-right corner), for a layer of the size
    // given.
    std::vector<ControlSetting> defaultControls() const;
    std::vector<ControlSetting> extremeControls(bool high, int32_t width, int32_t height) const;

private:
    friend class CommandHost;
    friend struct CheckedServices;

    struct HandleBlock {
        void* master;
        std::unique_ptr<GuardedPages> pages;
        uint64_t size;
    };
    struct Table {
        const StringTableDescriptor* descriptor;
        std::unique_ptr<GuardedPages> token;
    };

    // Whether this failable call fails; counts it.
    bool failNow(Service s);

    FilterMainProc m_entry;
    HostOptions m_options;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_violations;
    std::map<Handle, std::unique_ptr<HandleBlock>> m_handles;
    std::map<void*, Table> m_tables;
    std::set<void*> m_leftByFailedOpen;  // what a failed stringOpen left
    std::vector<std::unique_ptr<GuardedPages>> m_texts;
    std::vector<ParamRecord> m_definitions;

    std::atomic<int64_t> m_failableCalls {0};
    std::atomic<bool> m_injected {false};
    std::string m_injectedCall;

    Handle m_globals   = nullptr;
    bool m_initialised = false;
};

class CommandHost {
public:
    CommandHost(CheckingSession& session, FrameShape layer, FrameShape output);
    ~CommandHost();
    CommandHost(const CommandHost&)            = delete;
    CommandHost& operator=(const CommandHost&) = delete;

    // The input layer's pixels, writable until the first command.
    Pixel8* layerPixel(int32_t x, int32_t y) const { return m_layer.at(x, y); }
    const GuardedFrame& output() const { return m_output; }

    // The controls of the next render, one per definition; unset: their
    // defaults.
    void setControls(std::vector<ControlSetting> controls) { m_controls = std::move(controls); }
    void setDownsample(int32_t numerator, uint32_t denominator);

    // Runs one command as the host would, and checks it.
    ErrorCode run(EffectCommand command);
    // Runs a command the contract does not define, with every record
    // pointer aimed at an unreadable page.
    ErrorCode runUnknown(EffectCommand command);

    // Whether the last command called the service at all.
    bool called(Service s) const;

private:
    friend struct CheckedServices;

    void setHostFields();
    void buildRenderRecords();
    // Calls the module with this host current on the thread.
    ErrorCode callEntry(EffectCommand command, HostInput* in, HostOutput* out,
                        ParamRecord** params, ImageBuffer* output);
    std::vector<ByteRange> allowedWrites(EffectCommand command) const;
    void checkOutcome(EffectCommand command, ErrorCode result);
    bool enter(Service s);
    bool isHostBuffer(const ImageBuffer* b) const;
    const GuardedFrame* frameOf(const ImageBuffer* b) const;
    bool areaInside(const HostArea* area, const ImageBuffer* b, const char* service);
    void violation(const std::string& text);

    CheckingSession& m_session;
    RecordArena m_arena;
    HostInput* m_in         = nullptr;
    HostOutput* m_out       = nullptr;
    UtilityTable* m_utilities = nullptr;
    ImageBuffer* m_outputBuffer = nullptr;
    std::vector<ParamRecord*> m_records;  // index 0: the input layer
    ParamRecord** m_params = nullptr;
    size_t m_recordCapacity = 0;

    GuardedFrame m_layer;
    GuardedFrame m_output;
    bool m_layerSealed = false;
    std::unique_ptr<GuardedPages> m_effectRef;  // unreadable: its address is the token
    std::unique_ptr<GuardedPages> m_noAccess;   // for unknown commands

    std::vector<ControlSetting> m_controls;
    int32_t m_downsampleNum  = 1;
    uint32_t m_downsampleDen = 1;

    // The running command.
    EffectCommand m_command = 0;
    bool m_running          = false;
    std::vector<Service> m_calls;
    std::string m_failedService;  // the failable call that failed in it
    std::vector<ParamRecord> m_newDefinitions;
};

}  // namespace hostkit
