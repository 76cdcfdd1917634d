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
// - memory the module may read before it writes it holds a pattern of the
//   session's seed: the output's pixels, every handle block, the heap it
//   allocates from (FilledMemory.h) and the stack below each command; two
//   sessions of different seeds that render the same frame differently
//   show a module that reads memory it never wrote;
// - the unnamed slots of the utility table are traps;
// - each service checks its arguments (the buffers must be the host's own,
//   texts terminated and within the field they go to, areas inside the
//   frame, handles live, tables open) and does the host's work; `iterate`
//   calls the pixel function in rows, or in a shuffled order from several
//   threads, as a host running rows in parallel would;
// - a service called on a thread the host gave no command (a thread of the
//   module's own) is a violation of every live session, whether a command
//   is running elsewhere or not;
// - the failable calls (addParam, stringOpen, stringGet, newHandle, blend,
//   copy, fill, iterate) are counted across the session, and the one whose
//   index is `failCall` fails (or whichever `decide` says): a code, a null
//   handle or a null text; the command must then not report success;
// - each parameter definition must give the same controls as the first;
// - the session keeps every handle and string table the module holds, so a
//   scenario can tell what is left after release.
//
// A `CheckingSession` is what the commands on every thread share; a
// `CommandHost` is one thread's set of records and frames. Renders on
// several CommandHosts of one session may run at once. Violations are
// collected as text, each starting with the command's name.
//
// A host of a known module (the robustness tests' host of Tintpick) builds
// on this one: it replaces the table's slots with its own services, which
// check what only its module must do and then call the ones they replaced,
// and it reads the records and the arena through the accessors below.

#pragma once

#include "GuardedMemory.h"
#include "HostInterface.h"
#include "HostService.h"
#include "RecordArena.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace hostkit {

// The order in which iterate hands out pixels.
enum class IterateOrder {
    Rows,       // rows and columns ascending, on the calling thread
    Backwards,  // both descending, on the calling thread
    Shuffled,   // a shuffled order of the session's seed, on several threads
};

// A failable call about to be answered.
struct CallInfo {
    Service service;
    int64_t sessionIndex;  // among the failable calls of the session, from 0
    size_t commandIndex;   // among all calls of the running command, from 0
    int32_t stringIndex;   // stringGet's index, else -1
};

// What the host does with a failable call.
struct Decision {
    // Non-zero: the call fails with this code. newHandle then returns null
    // and stringGet a null text, whatever the value.
    ErrorCode code = ErrNone;

    // stringGet, when not failing: the table's own default text, or this
    // text when `useText` is set.
    bool useText = false;
    std::string text;

    // stringOpen: on success, whether the host keeps the descriptor's
    // address as the reference or puts one of its own in its place; on
    // failure, what it leaves in the reference.
    enum class Ref { Keep, HostToken, Null };
    Ref ref = Ref::Keep;

    // fill, copy, blend, iterate failing: how many pixels the host writes
    // (iterate: hands to the pixel function) before it gives up.
    uint32_t pixelsBeforeFailure = 0;
};

struct HostOptions {
    // The pattern of the records, the output's pixels, the handle blocks,
    // the heap and the stack.
    uint8_t seed      = 0xA5;
    bool watchRecords = true;
    // stringGet hands out texts longer than any field they could go to.
    bool longTexts = false;
    // The failable call, counted from 0 across the session, that fails; -1:
    // none. Ignored when `decide` is set.
    int64_t failCall = -1;
    // Decides each failable call. Unset: the call `failCall` names fails
    // with a code, every other succeeds, and stringOpen hands back a
    // reference of the host's own.
    std::function<Decision(const CallInfo&)> decide = nullptr;
    IterateOrder iterateOrder = IterateOrder::Rows;
    unsigned iterateThreads   = 4;  // with IterateOrder::Shuffled
    // When false, the pixel and text services change no byte: the module's
    // own writes are then all that can change host memory.
    bool servicesWrite = true;
    // A violation is printed and the process aborts (for a fuzzer).
    bool abortOnViolation = false;
    // Every command gets its records placed anew (HostInput, HostOutput,
    // the utility table, the output's ImageBuffer, the parameter records
    // and effectRef) and the ones before are retired unreadable; a command
    // host's frames are retired with it. A module that keeps a pointer to
    // any of them past the command that brought it faults, and the fault
    // is told as that. A host built on this one that keeps the records'
    // addresses turns it off.
    bool freshRecords = true;
    // The process state a module shares with the host (FaultMap's and
    // ProcessState.h's: working directory, floating-point environment,
    // signal handling, locale, umask) is compared before and after every
    // command, and put back.
    bool watchProcess = true;
    // Every render measures the memory the module used and stops the check
    // past a render's budget (CommandHost::measureMemory).
    bool measureRenders = true;
};

// Bits of HostOutput's flags and flags2 that the host holds before every
// command, none of them the contract's: a module adds its own by OR and
// leaves these.
inline constexpr uint32_t HostFlagBits  = 0x40000002;
inline constexpr uint32_t HostFlag2Bits = 0x20000004;

// A command's name for messages: "global setup", "render", "command 12".
std::string CommandLabel(EffectCommand command);

// Thrown by a render that used more memory than a render may (see
// CommandHost::renderBudget): the check that made it ends, with this as
// its finding, before more such renders take the machine's memory.
class CheckStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    // Whether `ref` is the reference of a string table open now.
    bool isOpenTable(const void* ref) const;
    // Whether `handle` is one newHandle made and nobody disposed of.
    bool isLiveHandle(Handle handle) const;
    // Whether `p` is the start of a live handle's block.
    bool isHandleBlock(const void* p) const;
    // The handle the module keeps as its global data, or null.
    Handle globals() const { return m_globals; }

    // Failable calls made so far, and the failure injected, if it was.
    int64_t failableCalls() const { return m_failableCalls.load(); }
    bool failureInjected() const { return m_injected.load(); }
    const std::string& injectedCall() const { return m_injectedCall; }

    // The definitions of the first successful parameter definition.
    std::vector<ParamRecord> definitions() const;
    // Definitions a host knows without asking the module: renders then
    // need no parameter definition first, and the module's first one is
    // not compared with these.
    void setDefinitions(std::vector<ParamRecord> definitions);
    bool initialised() const { return m_initialised; }

    // Controls at their defaults, at the low or high end of their ranges
    // (popups: the first or last choice; checkboxes off or on; points at
    // the layer's top-left or bottom-right corner), for a layer of the size
    // given.
    std::vector<ControlSetting> defaultControls() const;
    std::vector<ControlSetting> extremeControls(bool high, int32_t width, int32_t height) const;

    // Whether a command is running on any thread of this session.
    bool running() const { return m_running.load() > 0; }

    // Records a call of a service on a thread with no command of any
    // session; the services call it for every live session.
    void strayCall(Service s);

    // What the module added to flags2 at its last successful global setup.
    uint32_t setupFlags2() const { return m_setupFlags2; }

    // Keeps retired records and frames mapped and unreadable, so that no
    // later record or frame takes their addresses; the oldest go when too
    // many are kept.
    void bury(std::unique_ptr<RecordArena> arena);
    void bury(std::unique_ptr<GuardedPages> pages);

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
        std::unique_ptr<GuardedPages> token;  // null when the reference is the descriptor's address
    };

    // How this failable call goes; counts it.
    Decision decide(Service s, size_t commandIndex, int32_t stringIndex);

    FilterMainProc m_entry;
    HostOptions m_options;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_violations;
    std::map<Handle, std::unique_ptr<HandleBlock>> m_handles;
    std::multimap<void*, Table> m_tables;
    std::multiset<void*> m_leftByFailedOpen;  // what a failed stringOpen left
    std::vector<std::unique_ptr<GuardedPages>> m_texts;
    // Texts stringGet handed out in place of the table's own (`decide`):
    // how many choices they hold is the host's business, not the module's.
    std::set<const char*> m_otherTexts;
    std::vector<ParamRecord> m_definitions;
    bool m_definedByModule = false;
    std::string m_lastCommand;  // for stray calls: the command that ran last
    std::set<Service> m_strayReported;

    std::atomic<int64_t> m_failableCalls {0};
    std::atomic<bool> m_injected {false};
    std::string m_injectedCall;
    std::atomic<int> m_running {0};

    Handle m_globals   = nullptr;
    bool m_initialised = false;
    uint32_t m_setupFlags2 = 0;

    std::mutex m_buriedMutex;
    std::deque<std::unique_ptr<RecordArena>> m_buriedArenas;
    std::deque<std::unique_ptr<GuardedPages>> m_buriedPages;
};

class CommandHost {
public:
    CommandHost(CheckingSession& session, FrameShape layer, FrameShape output);
    ~CommandHost();
    CommandHost(const CommandHost&)            = delete;
    CommandHost& operator=(const CommandHost&) = delete;

    // The input layer's pixels, writable until the first command (and
    // after reopenLayer until the next).
    Pixel8* layerPixel(int32_t x, int32_t y) const { return m_layer.at(x, y); }
    // Makes the input layer writable again until the next command, so that
    // a sequence can put its next frame in the same buffer.
    void reopenLayer();
    const GuardedFrame& layer() const { return m_layer; }
    const GuardedFrame& output() const { return m_output; }

    // The controls of the next render, one per definition; unset: their
    // defaults.
    void setControls(std::vector<ControlSetting> controls) { m_controls = std::move(controls); }
    void setDownsample(int32_t numerator, uint32_t denominator);
    // What the next commands are, for the host's violations: "render
    // 64x48 top-down, ..." in place of "render".
    void setDetail(std::string detail) { m_detail = std::move(detail); }

    // Runs one command as the host would, and checks it. `noGlobals` is
    // what HostInput and HostOutput hold as the global data while the
    // module keeps none (null, or a handle of the host's).
    ErrorCode run(EffectCommand command, Handle noGlobals = nullptr);
    // Runs a command the contract does not define, with every record
    // pointer aimed at an unreadable page.
    ErrorCode runUnknown(EffectCommand command);

    // Whether the last command called the service at all.
    bool called(Service s) const;

    // The host's records, for a host built on this one.
    HostInput* input() const { return m_in; }
    HostOutput* hostOutput() const { return m_out; }
    UtilityTable* utilities() const { return m_utilities; }
    ImageBuffer* outputBuffer() const { return m_outputBuffer; }
    // The render's records, placed at the first render: index 0 the layer.
    ParamRecord* record(size_t index) const
    {
        return index < m_records.size() ? m_records[index] : nullptr;
    }
    const RecordArena& arena() const { return *m_arena; }
    CheckingSession& session() const { return m_session; }
    EffectCommand command() const { return m_command; }
    // Tells the arena bytes the host wrote itself during the command.
    void hostWrote(const void* start, size_t size) { m_arena->hostWrote(start, size); }
    // Places the render's records now, as the first render would.
    void placeRenderRecords() { buildRenderRecords(); }
    // Whether the module's entry is running now (safe to ask from a signal
    // handler), and how long it ran at the last command.
    bool inEntry() const { return m_inEntry.load(); }
    double entrySeconds() const { return m_entrySeconds; }
    // With `on` (as made), each render measures the memory the module used
    // at its peak beyond what was resident when it was called, and throws
    // CheckStopped past renderBudget(). The process's resident memory is
    // measured: renders on other threads at the same time would count
    // too, so a host running renders at once turns it off. -1 when not
    // measured.
    void measureMemory(bool on) { m_measure = on; }
    int64_t entryBytes() const { return m_entryBytes; }
    // The memory a render may use beyond its frames: 64 MiB, and four
    // times the bytes of its two frames.
    int64_t renderBudget() const;

private:
    friend struct CheckedServices;

    void setHostFields();
    // Places HostInput, HostOutput, the utility table and the output's
    // ImageBuffer in a new arena; the parameter records follow at the
    // next render.
    void placeRecords();
    // Retires the records and effectRef of the command that ended and
    // places new ones.
    void renewRecords();
    void buildRenderRecords();
    // Calls the module with this host current on the thread.
    ErrorCode callEntry(EffectCommand command, HostInput* in, HostOutput* out,
                        ParamRecord** params, ImageBuffer* output);
    std::vector<ByteRange> allowedWrites(EffectCommand command) const;
    void checkOutcome(EffectCommand command, ErrorCode result);
    void checkDefinitions();
    // Logs the call; false when it must be refused.
    bool enter(Service s);
    size_t callCount() const;
    bool isHostBuffer(const ImageBuffer* b) const;
    const GuardedFrame* frameOf(const ImageBuffer* b) const;
    bool areaInside(const HostArea* area, const ImageBuffer* b, const char* service);
    void violation(const std::string& text);

    CheckingSession& m_session;
    std::unique_ptr<RecordArena> m_arena;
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
    int64_t m_commands = 0;  // run so far
    std::unique_ptr<GuardedPages> m_effectRef;  // unreadable: its address is the token
    std::unique_ptr<GuardedPages> m_noAccess;   // for unknown commands

    std::vector<ControlSetting> m_controls;
    std::string m_detail;
    int32_t m_downsampleNum  = 1;
    uint32_t m_downsampleDen = 1;

    // The running command. Calls may come from iterate's threads too.
    EffectCommand m_command = 0;
    bool m_running          = false;
    Handle m_handedGlobals  = nullptr;
    std::atomic<bool> m_inEntry {false};
    double m_entrySeconds = 0;
    bool m_measure        = true;
    int64_t m_entryBytes  = -1;
    mutable std::mutex m_callsMutex;
    size_t m_callCount      = 0;  // the calls of the running command
    uint32_t m_servicesCalled = 0;  // by it: bit s for Service s
    std::string m_failedService;  // the failable call that failed in it
    std::vector<ParamRecord> m_newDefinitions;
};

// The formatText service with its values as a va_list, for a host that
// replaces the slot and hands the call on.
void FormatTextList(char* destination, const char* format, va_list values);

}  // namespace hostkit
