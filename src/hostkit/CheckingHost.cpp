// CheckingHost.cpp: the checking host's records, services and end-of-command
// checks.

#include "CheckingHost.h"

#include "FilledMemory.h"
#include "TrapSlots.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

namespace hostkit {

namespace {

// Null except while a command runs on this thread: callEntry() sets it around the module's entry
// point and puts back the earlier value, and CallPixels() sets it in each worker thread it starts.
// The services take no host argument, so this pointer is their one way to the command they belong
// to. Being thread_local, two hosts running on two threads do not see each other's command.
thread_local CommandHost* t_host = nullptr;

constexpr size_t kArenaSize      = 64 * 1024;
// The largest handle newHandle gives, 1 GiB. A request of exactly this size still passes; one byte
// more is reported and refused before any memory is asked for.
constexpr uint64_t kMaxHandle    = uint64_t {1} << 30;
// Distinct violations kept in a session. One closing line is added after them, so the list can
// grow to 41 entries and no further.
constexpr size_t kMaxViolations  = 40;
// The length StringGet() pads a table text to when the session's longTexts option is on.
constexpr size_t kLongText       = 300;
constexpr size_t kTextBound      = 64 * 1024;  // longest text the host reads
// The code a service returns when it turns a call down for its arguments, and also the code
// decide() injects for the call numbered failCall.
constexpr ErrorCode kRefusedCode = ErrOutOfMemory;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot start threads in a forked child, where most
// checks run: iterate's shuffled order stays on the calling thread.
constexpr bool kThreadsInIterate = false;
#else
constexpr bool kThreadsInIterate = true;
#endif

// The sessions alive, for a service called on a thread no command runs on.
std::mutex g_liveMutex;
std::set<CheckingSession*> g_live;

// Tells whether a zero lies within the first `bound` bytes. memchr goes through the bytes in order
// and stops at the first zero, so `bound` may be larger than the buffer as long as the text ends
// inside it. The callers run this before strlen, strchr or strcpy-like work on a text the module
// handed over.
bool
Terminated(const char* text, size_t bound)
{
    return std::memchr(text, 0, bound) != nullptr;
}

std::string
Hex(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// A service was called with no command current on the thread: every live
// session is told.
void
Stray(Service s)
{
    // Held for the whole walk: a session's destructor needs this mutex to leave the set, so no
    // session can go away while it is being told. strayCall() takes the session's own mutex
    // inside, which fixes the order: the live-set mutex first, a session's mutex second.
    std::lock_guard lock(g_liveMutex);
    for (CheckingSession* session : g_live)
        session->strayCall(s);
}

// What differs between two definitions of one control, for a message; empty
// when nothing a host keeps does.
std::string
DefinitionDifference(const ParamRecord& was, const ParamRecord& now)
{
    if (was.id != now.id)
        return "its id (" + std::to_string(now.id) + ", was " + std::to_string(was.id) + ")";
    if (was.kind != now.kind)
        return "its kind (" + std::to_string(now.kind) + ", was " + std::to_string(was.kind) + ")";
    // Names, choices and labels may come from the host's string service,
    // which may give other texts another time: they are not compared.
    if (was.flags != now.flags)
        return "its flags";
    // Both kinds are equal by now, so the union member picked by `now` is the one in use in both
    // records. Only the first difference is named; kinds without a case count as equal once id,
    // kind and flags agree.
    switch (now.kind) {
    case KindFixedSlider: {
        const FixedSliderValue& a = was.u.slider;
        const FixedSliderValue& b = now.u.slider;
        if (a.allowedMinimum != b.allowedMinimum || a.allowedMaximum != b.allowedMaximum
            || a.sliderMinimum != b.sliderMinimum || a.sliderMaximum != b.sliderMaximum)
            return "its ranges";
        if (a.defaultValue != b.defaultValue)
            return "its default";
        if (a.precision != b.precision || a.displayFlags != b.displayFlags)
            return "its precision or display flags";
        break;
    }
    case KindPopup:
        if (was.u.popup.choiceCount != now.u.popup.choiceCount)
            return "its number of choices";
        if (was.u.popup.defaultChoice != now.u.popup.defaultChoice)
            return "its default";
        break;
    case KindCheckbox:
        if (was.u.checkbox.defaultValue != now.u.checkbox.defaultValue)
            return "its default";
        break;
    case KindPoint:
        if (was.u.point.defaultX != now.u.point.defaultX || was.u.point.defaultY != now.u.point.defaultY)
            return "its default";
        break;
    default: break;
    }
    return {};
}

}  // namespace



// The name put before each violation of a command and used in strayCall()'s messages. A command
// without a case is given by its number, as runUnknown() may pass any value.
std::string
CommandLabel(EffectCommand command)
{
    switch (command) {
    case CmdAbout: return "about";
    case CmdGlobalInit: return "global setup";
    case CmdGlobalRelease: return "global release";
    case CmdDefineParams: return "parameter definition";
    case CmdRender: return "render";
    default: return "command " + std::to_string(command);
    }
}



// ---------------------------------------------------------------------------
// The session

CheckingSession::CheckingSession(FilterMainProc entry, HostOptions options)
    : m_entry(entry), m_options(std::move(options))
{
    // From here on a service called on a thread without a command reports to this session too. The
    // set holds plain pointers, so the destructor has to take the entry out again.
    std::lock_guard lock(g_liveMutex);
    g_live.insert(this);
}



CheckingSession::~CheckingSession()
{
    std::lock_guard lock(g_liveMutex);
    g_live.erase(this);
}



// Every complaint ends up here, from the command hosts and from strayCall() and Trap(). With
// abortOnViolation the process stops at the first one; otherwise it joins the list. It takes
// m_mutex itself, so a caller has to let go of that mutex first, which is why the services below
// unlock or close a block before they report.
void
CheckingSession::violation(std::string text)
{
    if (m_options.abortOnViolation) {
        std::fprintf(stderr, "contract violation: %s\n", text.c_str());
        std::abort();
    }
    std::lock_guard lock(m_mutex);
    // Duplicates are dropped before the size is looked at, so one text repeated by many renders
    // uses a single place in the list.
    if (std::find(m_violations.begin(), m_violations.end(), text) != m_violations.end())
        return;  // once is enough: renders repeat
    // With 40 entries stored, the next new text adds only the closing line. The size is then 41,
    // which meets neither condition, and later texts are dropped.
    if (m_violations.size() < kMaxViolations)
        m_violations.push_back(std::move(text));
    else if (m_violations.size() == kMaxViolations)
        m_violations.push_back("(more violations left out)");
}



std::vector<std::string>
CheckingSession::violations() const
{
    std::lock_guard lock(m_mutex);
    return m_violations;
}



size_t
CheckingSession::liveHandles() const
{
    std::lock_guard lock(m_mutex);
    return m_handles.size();
}



// Adds up the sizes the module asked for, not the whole pages that back them, so the total can be
// compared with what the module requested.
uint64_t
CheckingSession::liveHandleBytes() const
{
    std::lock_guard lock(m_mutex);
    uint64_t total = 0;
    for (const auto& [handle, block] : m_handles)
        total += block->size;
    return total;
}



size_t
CheckingSession::openTables() const
{
    std::lock_guard lock(m_mutex);
    return m_tables.size();
}



bool
CheckingSession::isLiveHandle(Handle handle) const
{
    std::lock_guard lock(m_mutex);
    return m_handles.count(handle) != 0;
}



// Hands out a copy made under the lock, so callers such as defaultControls() and
// buildRenderRecords() can walk it without holding m_mutex.
std::vector<ParamRecord>
CheckingSession::definitions() const
{
    std::lock_guard lock(m_mutex);
    return m_definitions;
}



// Puts in definitions that did not come from the module. Clearing m_definedByModule makes
// checkDefinitions() take the module's next successful parameter definition as the first one,
// replacing these, instead of comparing it with them.
void
CheckingSession::setDefinitions(std::vector<ParamRecord> definitions)
{
    std::lock_guard lock(m_mutex);
    m_definitions     = std::move(definitions);
    m_definedByModule = false;
}



// Settles whether one failable call succeeds. Each such call in the session gets the next number,
// counted across commands, so a given call can be picked out for failure. With a decide callback
// the callback has the whole say and failCall is not looked at. The callback can run on several
// iterate threads at once, as no lock is held around it.
Decision
CheckingSession::decide(Service s, size_t commandIndex, int32_t stringIndex)
{
    int64_t index = m_failableCalls.fetch_add(1);
    Decision d;
    if (m_options.decide) {
        d = m_options.decide(CallInfo {s, index, commandIndex, stringIndex});
    } else {
        d.ref = Decision::Ref::HostToken;
        if (index == m_options.failCall)
            d.code = kRefusedCode;
    }
    // exchange() is reached only for a failing decision and gives false just once, so
    // m_injectedCall names the first injected failure even when several threads fail calls
    // together.
    if (d.code != ErrNone && !m_injected.exchange(true)) {
        std::lock_guard lock(m_mutex);
        m_injectedCall = std::string(ServiceName(s)) + " (failable call " + std::to_string(index) + ")";
    }
    return d;
}



void
CheckingSession::strayCall(Service s)
{
    std::string when;
    {
        // The message is put together in this block but reported after it, because violation()
        // locks the same mutex. insert() gives false in `second` for a service already reported,
        // which ends the call.
        std::lock_guard lock(m_mutex);
        if (!m_strayReported.insert(s).second)
            return;  // once a service is enough
        when = m_lastCommand.empty() ? "before any command"
               : running()           ? "while " + m_lastCommand + " ran on another thread"
                                     : "after " + m_lastCommand + " had returned";
    }
    violation(std::string(ServiceName(s)) + " was called on a thread the host gave no command (a "
              "thread of the module's own?), " + when + ": the host is to be called only on the "
              "thread of the command, or from a pixel function iterate called");
}



// One setting for each definition, in the same order and also for kinds that have no value, since
// buildRenderRecords() pairs setting i - 1 with record i and compares the two sizes.
std::vector<ControlSetting>
CheckingSession::defaultControls() const
{
    std::vector<ControlSetting> settings;
    for (const ParamRecord& d : definitions()) {
        ControlSetting s;
        switch (d.kind) {
        case KindFixedSlider: s.first = d.u.slider.defaultValue; break;
        case KindPoint:
            s.first  = d.u.point.defaultX;
            s.second = d.u.point.defaultY;
            break;
        case KindPopup: s.first = d.u.popup.defaultChoice; break;
        // The checkbox default is brought down to 0 or 1, whatever nonzero value the module used
        // for on.
        case KindCheckbox: s.first = d.u.checkbox.defaultValue != 0; break;
        default: break;
        }
        settings.push_back(s);
    }
    return settings;
}



// Puts every control at one end of its range, to drive a render with the smallest or the largest
// values the definitions allow. The order and the number of settings match definitions(), as in
// defaultControls().
std::vector<ControlSetting>
CheckingSession::extremeControls(bool high, int32_t width, int32_t height) const
{
    std::vector<ControlSetting> settings;
    for (const ParamRecord& d : definitions()) {
        ControlSetting s;
        switch (d.kind) {
        case KindFixedSlider:
            s.first = high ? d.u.slider.allowedMaximum : d.u.slider.allowedMinimum;
            break;
        case KindPoint:
            // Points are 16.16 fixed-point pixel positions: a width of 100 gives 99 * 65536 =
            // 6488064, the last column. The max() keeps a frame of width 0 at position 0 instead
            // of -1.
            s.first  = high ? std::max(width - 1, 0) * 65536 : 0;
            s.second = high ? std::max(height - 1, 0) * 65536 : 0;
            break;
        // Choices count from 1, so 1 is the low end; max() gives 1 for the high end too when the
        // record claims no choices.
        case KindPopup: s.first = high ? std::max<int32_t>(d.u.popup.choiceCount, 1) : 1; break;
        case KindCheckbox: s.first = high ? 1 : 0; break;
        default: break;
        }
        settings.push_back(s);
    }
    return settings;
}



// ---------------------------------------------------------------------------
// The services. Each logs itself through enter(), checks its arguments, asks
// the session how a failable call goes, and does the host's work. Called on
// a thread with no command, each tells every live session and gives a safe
// answer.

struct CheckedServices {
    static ErrorCode AddParam(void* effectRef, int32_t index, ParamRecord* definition);
    static ErrorCode StringOpen(void** tableRef, int32_t code);
    static const char* StringGet(void* tableRef, int32_t index, int32_t a, int32_t b);
    static void StringClose(void** tableRef);
    static ErrorCode Blend(void* effectRef, const ImageBuffer* first, const ImageBuffer* second,
                           Fixed16 ratio, ImageBuffer* destination);
    static ErrorCode Copy(void* effectRef, const ImageBuffer* source, ImageBuffer* destination,
                          const HostArea* sourceArea, const HostArea* destinationArea);
    static ErrorCode Fill(void* effectRef, const Pixel8* colour, const HostArea* area,
                          ImageBuffer* destination);
    static ErrorCode Iterate(HostInput* in, int32_t progressBase, int32_t progressFinal,
                             const ImageBuffer* source, const HostArea* area, void* context,
                             PixelFunction function, ImageBuffer* destination);
    static Handle NewHandle(uint64_t size);
    static void DisposeHandle(Handle handle);
    static double SquareRoot(double value);
    static void FormatText(char* destination, const char* format, ...);
    // Does the work of FormatText. A variadic function cannot pass its arguments on as they are,
    // so this form with a va_list serves both the table's entry and the free function
    // FormatTextList().
    static void FormatTextList(char* destination, const char* format, va_list values);
    static void CopyText(char* destination, const char* source);
    static void Trap(size_t offset);

    // The checks every pixel service makes; false: the call is refused.
    static bool PixelCall(CommandHost* host, Service s, void* effectRef,
                          const ImageBuffer* destination);
    static ErrorCode Refuse(CommandHost* host, Service s, ErrorCode code = kRefusedCode);
    // How a failable call of the running command goes.
    static Decision Decide(CommandHost* host, Service s, int32_t stringIndex = -1);
    // The capacity of the text field at `destination`: the message area,
    // or during parameter definition a name field; 0 when unknown.
    static size_t TextCapacity(CommandHost* host, const char* destination);
    // The pixel functions of one iterate, called in the session's order.
    static ErrorCode CallPixels(CommandHost* host, const GuardedFrame& from, const HostArea& a,
                                void* context, PixelFunction function, uint64_t limit);
};



size_t
CommandHost::callCount() const
{
    std::lock_guard lock(m_callsMutex);
    return m_callCount;
}



// The first step of each service that has a host: it counts the call and marks the service as
// used, even when the call is then refused. The answer is false when no command of this host is
// running. The mark is one bit for each service, so the values of Service have to stay below 32.
bool
CommandHost::enter(Service s)
{
    {
        std::lock_guard lock(m_callsMutex);
        ++m_callCount;
        m_servicesCalled |= 1u << static_cast<unsigned>(s);
    }
    // Looked at after the counting block has ended, so m_callsMutex is not held while violation()
    // takes the session's mutex.
    if (!m_running) {
        m_session.violation(std::string(ServiceName(s)) + " was called outside any command");
        return false;
    }
    return true;
}



void
CommandHost::violation(const std::string& text)
{
    m_session.violation(CommandLabel(m_command) + ": " + text);
}



// Notes that a service failed in this command and gives back the code to return. Only the first
// failing service is kept; checkOutcome() uses it to find a command that reports success all the
// same. Refusals for bad arguments return their code directly and are not noted here, as they have
// made their own violation.
ErrorCode
CheckedServices::Refuse(CommandHost* host, Service s, ErrorCode code)
{
    std::lock_guard lock(host->m_callsMutex);
    if (host->m_failedService.empty())
        host->m_failedService = ServiceName(s);
    return code;
}



Decision
CheckedServices::Decide(CommandHost* host, Service s, int32_t stringIndex)
{
    // enter() has already counted this call, so the count less one is its index within the
    // command: the first service call of a command has index 0. The argument checks come before
    // Decide() in the services, so a call refused by them uses up no failable-call number.
    return host->m_session.decide(s, host->callCount() - 1, stringIndex);
}



// Runs enter() and then compares addresses only. The effectRef points to memory set to no access,
// and the destination has to be the very record handed to the module: a copy of that record with
// the same fields is refused. The order matters, as the first failed check is the one reported.
bool
CheckedServices::PixelCall(CommandHost* host, Service s, void* effectRef,
                           const ImageBuffer* destination)
{
    if (!host->enter(s))
        return false;
    if (host->m_command != CmdRender) {
        host->violation(std::string(ServiceName(s)) + " was called outside a render");
        return false;
    }
    if (effectRef != host->m_effectRef->data()) {
        host->violation(std::string(ServiceName(s)) + " was handed effectRef " + Hex(effectRef)
                        + ", not the one in HostInput");
        return false;
    }
    if (destination != host->m_outputBuffer) {
        host->violation(std::string(ServiceName(s))
                        + " was handed a destination that is not the output buffer record");
        return false;
    }
    return true;
}



bool
CommandHost::isHostBuffer(const ImageBuffer* b) const
{
    // Records exist from the first render on, so the empty() test guards the index when nothing
    // has been placed yet. Record 0 is the input layer.
    return b == m_outputBuffer || (!m_records.empty() && b == &m_records[0]->u.layer);
}



// Goes from a record the module holds to the host's own frame behind it. The pixel services work
// through the frame, so fields the module may have changed in the record do not steer the host's
// reads and writes. The answer is null for other buffers; the services call isHostBuffer() first.
const GuardedFrame*
CommandHost::frameOf(const ImageBuffer* b) const
{
    if (b == m_outputBuffer)
        return &m_output;
    if (!m_records.empty() && b == &m_records[0]->u.layer)
        return &m_layer;
    return nullptr;
}



// Accepts a null area, which stands for the whole frame. The right and bottom edges are exclusive:
// on a 10 x 10 frame (0, 0) to (10, 10) passes and a right edge of 11 does not. An empty area,
// with left equal to right, passes too, so the callers have to cope with zero columns or rows.
bool
CommandHost::areaInside(const HostArea* area, const ImageBuffer* b, const char* service)
{
    if (area == nullptr)
        return true;
    if (area->left < 0 || area->top < 0 || area->left > area->right || area->top > area->bottom
        || area->right > b->width || area->bottom > b->height) {
        violation(std::string(service) + " was handed the area (" + std::to_string(area->left) + ", "
                  + std::to_string(area->top) + ") to (" + std::to_string(area->right) + ", "
                  + std::to_string(area->bottom) + "), not inside the " + std::to_string(b->width)
                  + " x " + std::to_string(b->height) + " frame");
        return false;
    }
    return true;
}



size_t
CheckedServices::TextCapacity(CommandHost* host, const char* destination)
{
    if (destination == host->m_out->message)
        return HostMessageCapacity;
    // During parameter definition each destination other than the message area is taken for a name
    // field, without looking at the address further. In other commands 0 tells the text services
    // that there is no size to check against.
    if (host->m_command == CmdDefineParams)
        return ParamNameCapacity;
    return 0;
}



// Checks one control definition and keeps a copy in m_newDefinitions. Bad arguments in the record
// are gathered, so one call can report several faults before it is refused. The copies are
// compared and stored for the session only when the command ends, in checkDefinitions().
ErrorCode
CheckedServices::AddParam(void* effectRef, int32_t index, ParamRecord* definition)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::AddParam);
        return kRefusedCode;
    }
    if (!host->enter(Service::AddParam))
        return ErrNone;
    if (host->m_command != CmdDefineParams) {
        host->violation("addParam was called outside parameter definition");
        return kRefusedCode;
    }
    // Controls count from 1, as parameter 0 is the input layer: with two definitions kept, the
    // next one is 3. An index of -1 means the next place.
    int32_t next = static_cast<int32_t>(host->m_newDefinitions.size()) + 1;
    std::string label = "definition " + std::to_string(next);
    // A wrong effectRef or index is reported but does not refuse the definition, so the rest of
    // the record still gets checked.
    if (effectRef != host->m_effectRef->data())
        host->violation("addParam was handed effectRef " + Hex(effectRef) + ", not the host's");
    if (index != -1 && index != next)
        host->violation("addParam was handed index " + std::to_string(index) + " where -1 or "
                        + std::to_string(next) + " was due");
    if (definition == nullptr) {
        host->violation("addParam was handed no definition");
        return kRefusedCode;
    }
    bool ok = true;
    // Reports and goes on, clearing `ok`; the refusal comes once all the checks have run.
    auto bad = [&](const std::string& why) {
        host->violation(label + ": " + why);
        ok = false;
    };
    if (!Terminated(definition->name, ParamNameCapacity))
        bad("the name field holds no terminating zero within its 32 bytes");
    for (const ParamRecord& earlier : host->m_newDefinitions)
        if (earlier.id == definition->id)
            bad("id " + std::to_string(definition->id) + " was given to an earlier definition");
    switch (definition->kind) {
    case KindFixedSlider: {
        const FixedSliderValue& s = definition->u.slider;
        // The three range tests are chained because the later ones mean little once an earlier one
        // has failed: a range upside down would make each default look wrong as well.
        if (s.allowedMinimum > s.allowedMaximum || s.sliderMinimum > s.sliderMaximum)
            bad("a slider whose minimum lies above its maximum");
        else if (s.sliderMinimum < s.allowedMinimum || s.sliderMaximum > s.allowedMaximum)
            bad("a slider range outside its allowed range");
        else if (s.defaultValue < s.allowedMinimum || s.defaultValue > s.allowedMaximum)
            bad("a slider default outside its allowed range");
        if (!Terminated(s.valueText, sizeof s.valueText) || !Terminated(s.valueNote, sizeof s.valueNote))
            bad("a slider text field without its terminating zero");
        break;
    }
    case KindPopup: {
        const PopupValue& p = definition->u.popup;
        if (p.choices == nullptr || !Terminated(p.choices, kTextBound)) {
            bad("a popup without a terminated choices text");
            break;
        }
        // The choices are parted by '|', so the count is the bars plus one: \"A|B|C\" has two bars
        // and three choices. An empty text counts as one choice.
        int32_t count = 1 + static_cast<int32_t>(std::count(p.choices, p.choices + std::strlen(p.choices), '|'));
        bool hostsText = false;
        {
            // The lookup has a block of its own, so the session's mutex is free again when bad()
            // reports through violation(). A text that a decision put in place of the table's own
            // may hold another number of bars, and a difference in count is then not the module's
            // doing.
            std::lock_guard lock(host->m_session.m_mutex);
            hostsText = host->m_session.m_otherTexts.count(p.choices) != 0;
        }
        if (p.choiceCount != count && !hostsText)
            bad("a popup of " + std::to_string(p.choiceCount) + " choices whose text holds "
                + std::to_string(count));
        if (p.defaultChoice < 1 || p.defaultChoice > p.choiceCount)
            bad("a popup default choice of " + std::to_string(p.defaultChoice) + " (choices count from 1)");
        break;
    }
    case KindCheckbox:
        if (definition->u.checkbox.label != nullptr
            && !Terminated(definition->u.checkbox.label, kTextBound))
            bad("a checkbox label without its terminating zero");
        break;
    case KindPoint: break;
    default: bad("kind " + std::to_string(definition->kind) + ", which no host control has");
    }
    if (!ok)
        return kRefusedCode;
    Decision d = Decide(host, Service::AddParam);
    if (d.code != ErrNone)
        return Refuse(host, Service::AddParam, d.code);
    // The host takes what it keeps now: the record is the module's.
    host->m_newDefinitions.push_back(*definition);
    return ErrNone;
}



// The reference works both ways: it comes in pointing to the module's table descriptor and goes
// out holding what stringGet and stringClose are to be handed. The descriptor is checked in full
// here, so StringGet() can later use any of its records without testing them again. The session
// keeps a pointer to the descriptor, not a copy, so the table has to stay in place while it is
// open.
ErrorCode
CheckedServices::StringOpen(void** tableRef, int32_t code)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::StringOpen);
        return kRefusedCode;
    }
    if (!host->enter(Service::StringOpen))
        return kRefusedCode;
    if (code != StringTableOpenCode)
        host->violation("stringOpen was handed code " + std::to_string(code));
    if (tableRef == nullptr) {
        host->violation("stringOpen was handed no reference");
        return kRefusedCode;
    }
    const auto* d = static_cast<const StringTableDescriptor*>(*tableRef);
    std::string why;
    if (d == nullptr)
        why = "a null descriptor";
    else if (d->identifier == nullptr || !Terminated(d->identifier, 256))
        why = "a descriptor without a terminated identifier";
    else if (d->recordCount < 1 || d->recordCount > 65536 || d->records == nullptr)
        why = "a descriptor of " + std::to_string(d->recordCount) + " records";
    else {
        // recordCount includes the end record: a table of three texts has a count of 4 and its end
        // record at index 3. The count has been found to be at least 1, so this index is not
        // negative.
        const StringRecord& end = d->records[d->recordCount - 1];
        if (end.text != nullptr || end.marker1 != ~uint64_t {0} || end.marker2 != ~uint64_t {0})
            why = "a table whose last record is not the end record";
        // Stops at the first bad text, as `why` is then no longer empty. The order of the tests
        // matters: strchr may run only on a text known to be terminated.
        for (int32_t i = 0; why.empty() && i + 1 < d->recordCount; ++i)
            if (d->records[i].text == nullptr || !Terminated(d->records[i].text, kTextBound)
                || std::strchr(d->records[i].text, '=') == nullptr)
                why = "text " + std::to_string(i) + ", which is not a terminated \"key=text\"";
    }
    if (!why.empty()) {
        host->violation("stringOpen was handed " + why);
        return kRefusedCode;
    }
    CheckingSession& s = host->m_session;
    // Asked before the session's mutex is taken below, as decide() locks that mutex when it notes
    // an injected failure.
    Decision decision  = Decide(host, Service::StringOpen);
    // Makes a reference with an address of its own and no access to what lies there. A module that
    // reads through it, as if it were still its descriptor, faults at that spot.
    auto token         = [&] {
        auto pages = std::make_unique<GuardedPages>(1, GuardedPages::Against::End);
        pages->setNoAccess();
        return pages;
    };
    if (decision.code != ErrNone) {
        // What the host leaves in the reference; the module may close it.
        std::lock_guard lock(s.m_mutex);
        // The page is kept in m_texts so that its address stays taken and cannot be given out
        // again for another table. For a decision that is neither HostToken nor Null, the module's
        // own descriptor pointer stays in the reference.
        if (decision.ref == Decision::Ref::HostToken) {
            s.m_texts.push_back(token());
            *tableRef = s.m_texts.back()->data();
        } else if (decision.ref == Decision::Ref::Null) {
            *tableRef = nullptr;
        }
        // Whatever the failed call left in the reference is remembered, null included, so that one
        // stringClose on it is accepted.
        s.m_leftByFailedOpen.insert(*tableRef);
        Refuse(host, Service::StringOpen);
        return decision.code;
    }
    std::lock_guard lock(s.m_mutex);
    // The table is entered under the value the module will hold afterwards: the new token, or the
    // unchanged descriptor pointer. The Table owns the token's page, so closing the table gives
    // the page back.
    if (decision.ref == Decision::Ref::HostToken) {
        // The reference handed back is the host's own: an unreadable page.
        std::unique_ptr<GuardedPages> pages = token();
        void* ref                           = pages->data();
        s.m_tables.insert({ref, CheckingSession::Table {d, std::move(pages)}});
        *tableRef = ref;
    } else {
        s.m_tables.insert({*tableRef, CheckingSession::Table {d, nullptr}});
    }
    return ErrNone;
}



// Gives the text after the '=' of one record, in a fresh read-only copy for each call. The copy
// belongs to the session and not to the command, so a pointer kept by the module outlives the
// command that fetched it. A null answer stands for failure.
const char*
CheckedServices::StringGet(void* tableRef, int32_t index, int32_t a, int32_t b)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::StringGet);
        return nullptr;
    }
    if (!host->enter(Service::StringGet))
        return nullptr;
    CheckingSession& s = host->m_session;
    const StringTableDescriptor* d = nullptr;
    {
        std::lock_guard lock(s.m_mutex);
        auto it = s.m_tables.find(tableRef);
        if (it != s.m_tables.end())
            d = it->second.descriptor;
    }
    if (d == nullptr) {
        host->violation("stringGet was handed " + Hex(tableRef) + ", which is no open string table");
        return nullptr;
    }
    if (a != 0 || b != 0)
        host->violation("stringGet was handed " + std::to_string(a) + " and " + std::to_string(b)
                        + " where 0 and 0 are due");
    // Texts run from 0 to recordCount - 2, the last record being the end record: with a count of
    // 4, index 2 passes and index 3 is refused.
    if (index < 0 || index + 1 >= d->recordCount) {
        host->violation("stringGet was asked for text " + std::to_string(index) + " of a table of "
                        + std::to_string(d->recordCount - 1));
        return nullptr;
    }
    Decision decision = Decide(host, Service::StringGet, index);
    if (decision.code != ErrNone) {
        Refuse(host, Service::StringGet);
        return nullptr;
    }
    // StringOpen() has made sure that each text holds an '=', so strchr finds one: \"title=Soft\"
    // gives \"Soft\". Only the first '=' parts key and text, so the text may hold further ones.
    std::string text = decision.useText ? decision.text : std::strchr(d->records[index].text, '=') + 1;
    // The padding brings a short text to 300 characters: \"Soft\" gets 296 more. A text set by a
    // decision is left at the length it was given.
    if (!decision.useText && s.options().longTexts && text.size() < kLongText)
        text += std::string(kLongText - text.size(), 'W');  // as many '|' as before
    // The size counts the terminating zero, and the copy is placed against the end of its pages,
    // so that reading past the zero leaves the block at once. The pages can be made read-only only
    // after the text has been copied in.
    auto pages = std::make_unique<GuardedPages>(text.size() + 1, GuardedPages::Against::End);
    std::memcpy(pages->data(), text.c_str(), text.size() + 1);
    pages->setReadOnly(true);
    const char* out = reinterpret_cast<const char*>(pages->data());
    std::lock_guard lock(s.m_mutex);
    s.m_texts.push_back(std::move(pages));
    if (decision.useText)
        s.m_otherTexts.insert(out);
    return out;
}



// Accepts two kinds of reference: one left behind by a failed open, and an open table. Either is
// taken off its list, so a second close of the same reference finds nothing and is reported.
void
CheckedServices::StringClose(void** tableRef)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::StringClose);
        return;
    }
    if (!host->enter(Service::StringClose))
        return;
    if (tableRef == nullptr) {
        host->violation("stringClose was handed no reference");
        return;
    }
    CheckingSession& s = host->m_session;
    std::unique_lock lock(s.m_mutex);
    if (auto left = s.m_leftByFailedOpen.find(*tableRef); left != s.m_leftByFailedOpen.end()) {
        s.m_leftByFailedOpen.erase(left);
        return;
    }
    if (auto open = s.m_tables.find(*tableRef); open != s.m_tables.end()) {
        s.m_tables.erase(open);
        return;
    }
    // violation() locks the session's mutex, so it has to be free before the report below.
    lock.unlock();
    host->violation("stringClose was handed " + Hex(*tableRef)
                    + ", which is no open string table (closed twice?)");
}



// Writes at most `count` output pixels that `pixel(x, y)` gives, in rows,
// telling the arena.
template<class F>
static void
WriteOutput(CommandHost* host, uint64_t count, F pixel)
{
    if (!host->session().options().servicesWrite)
        return;
    const GuardedFrame& frame = host->output();
    const ImageBuffer& b      = frame.buffer;
    if (b.width <= 0)
        return;
    // `count` runs down over the rows: with a width of 10 and a count of 25, two full rows are
    // written and then 5 pixels of the third. That gives the partly written output of a service
    // that fails midway.
    for (int32_t y = 0; y < b.height && count > 0; ++y) {
        int32_t n = b.width;
        if (static_cast<uint64_t>(n) > count)
            n = static_cast<int32_t>(count);
        for (int32_t x = 0; x < n; ++x)
            *frame.at(x, y) = pixel(x, y);
        // The arena has to hear of the host's own writes, as checkOutcome() goes by its list of
        // changes. Each row is told on its own because padding may lie between rows.
        host->hostWrote(frame.at(0, y), static_cast<size_t>(n) * 4);
        count -= static_cast<uint64_t>(n);
    }
}



// Mixes two frames into the output: ratio 0 gives the first, 0x10000 the second. A ratio outside
// that range is reported, then clamped, so the mix still goes ahead. Either source may be the
// output itself, as each pixel is read before the same pixel is written.
ErrorCode
CheckedServices::Blend(void* effectRef, const ImageBuffer* first, const ImageBuffer* second,
                       Fixed16 ratio, ImageBuffer* destination)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::Blend);
        return kRefusedCode;
    }
    if (!PixelCall(host, Service::Blend, effectRef, destination))
        return kRefusedCode;
    if (!host->isHostBuffer(first) || !host->isHostBuffer(second)) {
        host->violation("blend was handed a source that is neither the input layer nor the output");
        return kRefusedCode;
    }
    if (ratio < 0 || ratio > 0x10000)
        host->violation("blend was handed the ratio " + std::to_string(ratio) + ", outside 0 to 1");
    Decision d          = Decide(host, Service::Blend);
    const GuardedFrame* a = host->frameOf(first);
    const GuardedFrame* c = host->frameOf(second);
    int64_t share         = std::clamp<int64_t>(ratio, 0, 0x10000);
    // UINT64_MAX stands for the whole output. A failing call writes only the number of pixels the
    // decision names, then returns its code.
    WriteOutput(host, d.code != ErrNone ? d.pixelsBeforeFailure : UINT64_MAX, [&](int32_t x, int32_t y) {
        const uint8_t* p = &a->at(x, y)->alpha;
        const uint8_t* q = &c->at(x, y)->alpha;
        uint8_t mixed[4];
        // The four channels are mixed alike, as adjoining bytes starting at alpha. Adding 32768
        // rounds to nearest before the shift: for p = 0, q = 255 and a share of 32768 the sum is
        // 8388608, which gives 128. The share is 64 bits wide, so the products cannot overflow.
        for (int k = 0; k < 4; ++k)
            mixed[k] = static_cast<uint8_t>((p[k] * (65536 - share) + q[k] * share + 32768) >> 16);
        Pixel8 out;
        std::memcpy(&out, mixed, 4);
        return out;
    });
    if (d.code != ErrNone)
        return Refuse(host, Service::Blend, d.code);
    return ErrNone;
}



// Without areas the copy goes pixel by pixel at equal positions through WriteOutput(). With an
// area on either side, the missing one stands for its whole frame and the sizes have to match: a 5
// x 5 source area needs a 5 x 5 destination. An injected failure writes its first pixels only in
// the form without areas.
ErrorCode
CheckedServices::Copy(void* effectRef, const ImageBuffer* source, ImageBuffer* destination,
                      const HostArea* sourceArea, const HostArea* destinationArea)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::Copy);
        return kRefusedCode;
    }
    if (!PixelCall(host, Service::Copy, effectRef, destination))
        return kRefusedCode;
    if (!host->isHostBuffer(source)) {
        host->violation("copy was handed a source that is neither the input layer nor the output");
        return kRefusedCode;
    }
    if (!host->areaInside(sourceArea, source, "copy") || !host->areaInside(destinationArea, destination, "copy"))
        return kRefusedCode;
    Decision d               = Decide(host, Service::Copy);
    const GuardedFrame* from = host->frameOf(source);
    // These two stand in for null areas. The references `a` and `b` may refer to them, so they
    // have to live as long as the copying does.
    HostArea wholeSource {0, 0, source->width, source->height};
    HostArea wholeDestination {0, 0, destination->width, destination->height};
    const HostArea& a = sourceArea != nullptr ? *sourceArea : wholeSource;
    const HostArea& b = destinationArea != nullptr ? *destinationArea : wholeDestination;
    if (a.right - a.left != b.right - b.left || a.bottom - a.top != b.bottom - b.top) {
        host->violation("copy was handed areas of different sizes");
        return kRefusedCode;
    }
    if (sourceArea == nullptr && destinationArea == nullptr) {
        WriteOutput(host, d.code != ErrNone ? d.pixelsBeforeFailure : UINT64_MAX,
                    [&](int32_t x, int32_t y) { return *from->at(x, y); });
    } else if (d.code == ErrNone && host->session().options().servicesWrite) {
        // The source is read whole first: it may be the output itself.
        std::vector<Pixel8> pixels;
        for (int32_t y = a.top; y < a.bottom; ++y)
            for (int32_t x = a.left; x < a.right; ++x)
                pixels.push_back(*from->at(x, y));
        const GuardedFrame& out = host->m_output;
        // Counts through the gathered pixels in row order. Both areas have the same width and
        // height, so it ends exactly at the size of `pixels`.
        size_t n                = 0;
        for (int32_t y = b.top; y < b.bottom; ++y) {
            for (int32_t x = b.left; x < b.right; ++x)
                *out.at(x, y) = pixels[n++];
            if (b.right > b.left)
                host->hostWrote(out.at(b.left, y), static_cast<size_t>(b.right - b.left) * 4);
        }
    }
    if (d.code != ErrNone)
        return Refuse(host, Service::Copy, d.code);
    return ErrNone;
}



// Sets the whole output or one area to a single colour. As in Copy(), only a call without an area
// leaves partly written pixels when it is made to fail; with an area a failing call writes
// nothing.
ErrorCode
CheckedServices::Fill(void* effectRef, const Pixel8* colour, const HostArea* area,
                      ImageBuffer* destination)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::Fill);
        return kRefusedCode;
    }
    if (!PixelCall(host, Service::Fill, effectRef, destination))
        return kRefusedCode;
    if (colour == nullptr) {
        host->violation("fill was handed no colour");
        return kRefusedCode;
    }
    if (!host->areaInside(area, destination, "fill"))
        return kRefusedCode;
    Decision d = Decide(host, Service::Fill);
    // Copied before anything is written: `colour` may point into the output, where the fill itself
    // would change it.
    Pixel8 c   = *colour;
    if (area == nullptr) {
        WriteOutput(host, d.code != ErrNone ? d.pixelsBeforeFailure : UINT64_MAX,
                    [&](int32_t, int32_t) { return c; });
    } else if (d.code == ErrNone && host->session().options().servicesWrite) {
        const GuardedFrame& out = host->m_output;
        for (int32_t y = area->top; y < area->bottom; ++y) {
            for (int32_t x = area->left; x < area->right; ++x)
                *out.at(x, y) = c;
            if (area->right > area->left)
                host->hostWrote(out.at(area->left, y), static_cast<size_t>(area->right - area->left) * 4);
        }
    }
    if (d.code != ErrNone)
        return Refuse(host, Service::Fill, d.code);
    return ErrNone;
}



// Runs the module's pixel function over an area, at most `limit` times, in the order the options
// choose and on several threads when shuffled. Each result passes through a small guarded slot
// before it reaches the output. The return value is the first code other than ErrNone that a call
// gave, or kRefusedCode when a call wrote outside its slot.
ErrorCode
CheckedServices::CallPixels(CommandHost* host, const GuardedFrame& from, const HostArea& a,
                            void* context, PixelFunction function, uint64_t limit)
{
    const HostOptions& options = host->m_session.options();
    const GuardedFrame& out    = host->m_output;
    const int64_t width        = a.right - a.left;
    const uint64_t total       = static_cast<uint64_t>(width) * static_cast<uint64_t>(a.bottom - a.top);
    const uint64_t count       = std::min(total, limit);
    // An empty area ends here, which also keeps a width of 0 away from the division and remainder
    // in place() below.
    if (count == 0)
        return ErrNone;

    // The pixels in the order they are handed out.
    std::vector<uint64_t> order;
    if (options.iterateOrder == IterateOrder::Shuffled) {
        // The whole area is shuffled first and then cut to `count`, so a run that is to fail early
        // touches pixels from all over the area and not only its first rows. The generator starts
        // from the session's seed, so a failing order can be had again.
        order.resize(total);
        std::iota(order.begin(), order.end(), uint64_t {0});
        std::mt19937_64 random(0x9E3779B97F4A7C15ull ^ options.seed);
        std::shuffle(order.begin(), order.end(), random);
        order.resize(count);
    }
    // Walks the pixels [begin, end) of the order: fn(n, x, y, i), i the
    // pixel's index in the area's rows. Rows and Backwards step from pixel
    // to pixel; only a shuffled order divides.
    const bool shuffled  = options.iterateOrder == IterateOrder::Shuffled;
    const bool backwards = options.iterateOrder == IterateOrder::Backwards;
    auto walk            = [&](uint64_t begin, uint64_t end, auto&& fn) {
        auto place = [&](uint64_t i) {
            return std::pair<int32_t, int32_t> {
                a.left + static_cast<int32_t>(i % static_cast<uint64_t>(width)),
                a.top + static_cast<int32_t>(i / static_cast<uint64_t>(width))};
        };
        if (shuffled) {
            for (uint64_t n = begin; n < end; ++n) {
                auto [x, y] = place(order[n]);
                if (!fn(n, x, y, order[n]))
                    return;
            }
            return;
        }
        if (begin >= end)
            return;
        // Position n of the order is turned into a pixel index once, at the start of the piece.
        // Backwards, in an area 4 wide and 2 high, n = 0 gives index 7, which is (3, 1) counted
        // from the area's corner; the next is index 6, at (2, 1).
        uint64_t i  = backwards ? total - 1 - begin : begin;
        auto [x, y] = place(i);
        for (uint64_t n = begin; n < end; ++n) {
            if (!fn(n, x, y, i))
                return;
            if (backwards) {
                --i;
                if (--x < a.left)
                    x = a.right - 1, --y;
            } else {
                ++i;
                if (++x == a.right)
                    x = a.left, ++y;
            }
        }
    };
    std::atomic<ErrorCode> firstCode {ErrNone};
    std::atomic<bool> stop {false};
    // One byte for each place in the order and not a vector of bool, whose packed bits share
    // bytes: the workers set different elements at the same time without a lock.
    std::vector<uint8_t> written(count, 0);

    // Calls the function for the pixels [begin, end) of the order. Each
    // destination pixel is a slot between four pattern bytes on either
    // side: the function may write the slot and nothing else. The pattern
    // repeats every 256 bytes, so each strip is a piece of one period.
    uint8_t period[256 + 12];
    FillPattern(period, sizeof period, options.seed);
    // Reads four bytes through memcpy, as a piece of the pattern need not lie on a 4-byte
    // boundary.
    auto word = [](const uint8_t* p) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    // GuardedFrame::at, inline: it runs three times a pixel.
    auto pixel = [](const GuardedFrame& f, int32_t x, int32_t y) {
        return reinterpret_cast<Pixel8*>(f.buffer.data + static_cast<ptrdiff_t>(y) * f.buffer.rowBytes
                                         + static_cast<ptrdiff_t>(x) * 4);
    };
    auto run = [&](uint64_t begin, uint64_t end) {
        uint8_t strip[12];
        walk(begin, end, [&](uint64_t n, int32_t x, int32_t y, uint64_t i) {
            if (stop.load(std::memory_order_relaxed))
                return false;
            // Taken from the pixel's index and not its place in the order, so a given pixel has
            // the same bytes around it in whichever order it is visited.
            const uint8_t* pattern = period + (i * 12) % 256;
            Pixel8* target         = pixel(out, x, y);
            std::memcpy(strip, pattern, sizeof strip);
            // The slot starts with the output's present pixel, so a function that reads its
            // destination, or leaves it alone, meets the same value as it would in the frame
            // itself.
            std::memcpy(strip + 4, target, 4);
            ErrorCode code = function(context, x, y, pixel(from, x, y), reinterpret_cast<Pixel8*>(strip + 4));
            // Bytes 0 to 3 and 8 to 11 of the strip have to be as they were. This comes before the
            // copy to the output and before the function's own code is looked at, so after an
            // overrun that pixel is not stored and kRefusedCode is put forward.
            if (word(strip) != word(pattern) || word(strip + 8) != word(pattern + 8)) {
                host->violation("the pixel function at (" + std::to_string(x) + ", " + std::to_string(y)
                                + ") wrote outside the pixel it was handed");
                ErrorCode none = ErrNone;
                // The exchange succeeds only while the code is still ErrNone, so the first failure
                // stands. It overwrites its first argument when it fails, hence a fresh `none` for
                // each attempt.
                firstCode.compare_exchange_strong(none, kRefusedCode);
                stop = true;
                return false;
            }
            // The pixel is stored even when the function returned an error for it; the walk ends
            // only after that.
            if (options.servicesWrite) {
                std::memcpy(target, strip + 4, 4);
                written[n] = 1;
            }
            if (code != ErrNone) {
                ErrorCode none = ErrNone;
                firstCode.compare_exchange_strong(none, code);
                // Other workers see this at their next pixel. A call already under way there still
                // finishes and stores its pixel.
                stop = true;
                return false;
            }
            return true;
        });
    };
    // Only the shuffled order is spread over threads; Rows and Backwards promise a sequence and
    // stay on the calling thread. The limit by `count` gives each worker at least one pixel.
    unsigned threads = options.iterateOrder == IterateOrder::Shuffled && kThreadsInIterate
                           ? std::max(1u, options.iterateThreads)
                           : 1u;
    threads = static_cast<unsigned>(std::min<uint64_t>(threads, count));
    if (threads <= 1) {
        run(0, count);
    } else {
        // The jthreads join when this vector goes out of scope at the end of the block, so all
        // marks in `written` are in place before they are read below, and no worker outlives the
        // locals it refers to.
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // Calls from inside the pixel function find the command.
                t_host = host;
                SetTrapHandler(CheckedServices::Trap);
                FillStack(options.seed);
                // The pieces adjoin without gap or overlap, as each ends where the next begins: 10
                // pixels on 3 threads give 0 to 3, 3 to 6 and 6 to 10.
                run(count * t / threads, count * (t + 1) / threads);
                t_host = nullptr;
            });
    }
    // What the host wrote, told a run of adjoining pixels at a time.
    const uint8_t* runStart = nullptr;
    size_t runSize          = 0;
    // Walks the same order once more, on the calling thread alone, and joins neighbours in memory.
    // In row order a run at address 100 of 8 bytes grows with a pixel at 108; backwards it grows
    // with one at 96, which becomes the new start. A shuffled order mostly gives runs of a single
    // pixel.
    walk(0, count, [&](uint64_t n, int32_t x, int32_t y, uint64_t) {
        if (!written[n])
            return true;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pixel(out, x, y));
        if (runStart != nullptr && p == runStart + runSize) {
            runSize += 4;
        } else if (runStart != nullptr && p + 4 == runStart) {  // handed out backwards
            runStart = p;
            runSize += 4;
        } else {
            if (runStart != nullptr)
                host->hostWrote(runStart, runSize);
            runStart = p;
            runSize  = 4;
        }
        return true;
    });
    // The last run has had no later pixel to close it, so it is told here. No run exists when
    // nothing was written.
    if (runStart != nullptr)
        host->hostWrote(runStart, runSize);
    return firstCode.load();
}



// Checks the call and leaves the walking to CallPixels(). The two progress values are not used. A
// HostInput other than the command's is reported but does not stop the call. An error from the
// pixel function itself is returned without Refuse(), so it is not counted as a failure of the
// service.
ErrorCode
CheckedServices::Iterate(HostInput* in, int32_t, int32_t, const ImageBuffer* source,
                         const HostArea* area, void* context, PixelFunction function,
                         ImageBuffer* destination)
{
    // Iterate takes no effectRef: the command's own stands in for the
    // pixel-service checks.
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::Iterate);
        return kRefusedCode;
    }
    if (!PixelCall(host, Service::Iterate, host->m_effectRef->data(), destination))
        return kRefusedCode;
    if (in != host->m_in)
        host->violation("iterate was not handed the command's HostInput");
    if (!host->isHostBuffer(source)) {
        host->violation("iterate was handed a source that is neither the input layer nor the output");
        return kRefusedCode;
    }
    if (function == nullptr) {
        host->violation("iterate was handed no pixel function");
        return kRefusedCode;
    }
    if (!host->areaInside(area, destination, "iterate"))
        return kRefusedCode;
    Decision d               = Decide(host, Service::Iterate);
    const GuardedFrame* from = host->frameOf(source);
    HostArea whole {0, 0, destination->width, destination->height};
    const HostArea& a = area != nullptr ? *area : whole;
    ErrorCode code    = ErrNone;
    // The function is handed the source pixel at the same x and y as the output pixel, so the
    // source has to reach as far as the area does; areaInside() has measured the area against the
    // destination only. Otherwise no pixel is visited.
    if (from->buffer.width >= a.right && from->buffer.height >= a.bottom)
        code = CallPixels(host, *from, a, context, function,
                          d.code != ErrNone ? d.pixelsBeforeFailure : UINT64_MAX);
    // An injected failure comes before the function's own code, after the function has run for the
    // pixels the decision allows.
    if (d.code != ErrNone)
        return Refuse(host, Service::Iterate, d.code);
    return code;
}



// Makes a block with pages of its own, placed against their end. The module gets the address of
// the block's master pointer, so it reaches its memory through two steps. The session owns the
// block, which lets a handle live on from one command to the next.
Handle
CheckedServices::NewHandle(uint64_t size)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::NewHandle);
        return nullptr;
    }
    if (!host->enter(Service::NewHandle))
        return nullptr;
    if (size > kMaxHandle) {
        host->violation("newHandle was asked for " + std::to_string(size) + " bytes");
        return nullptr;
    }
    if (Decide(host, Service::NewHandle).code != ErrNone) {
        Refuse(host, Service::NewHandle);
        return nullptr;
    }
    auto block   = std::make_unique<CheckingSession::HandleBlock>();
    block->pages = std::make_unique<GuardedPages>(static_cast<size_t>(size), GuardedPages::Against::End);
    // Not promised zero: the session's pattern.
    FillPattern(block->pages->data(), block->pages->size(), host->m_arena.seed() ^ 0x5A);
    block->master = block->pages->data();
    block->size   = size;
    // Moving the unique_ptr into the map does not move the HandleBlock it points to, so this
    // address stays right until the block is erased.
    Handle handle = &block->master;
    std::lock_guard lock(host->m_session.m_mutex);
    host->m_session.m_handles[handle] = std::move(block);
    return handle;
}



void
CheckedServices::DisposeHandle(Handle handle)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::DisposeHandle);
        return;
    }
    if (!host->enter(Service::DisposeHandle))
        return;
    // Finding and erasing happen under one lock, so two threads handing in the same handle cannot
    // both find it: the second is reported. The lock is let go before each report, as violation()
    // needs it.
    std::unique_lock lock(host->m_session.m_mutex);
    auto it = host->m_session.m_handles.find(handle);
    if (it == host->m_session.m_handles.end()) {
        lock.unlock();
        host->violation("disposeHandle was handed " + Hex(handle)
                        + ", which is no live handle (disposed of twice?)");
        return;
    }
    // Compared before erase(), which destroys the block. The pages are held by `pages` and not by
    // the master pointer, so they are freed rightly even if the module changed that pointer.
    bool moved = it->second->master != it->second->pages->data();
    host->m_session.m_handles.erase(it);
    lock.unlock();
    if (moved)
        host->violation("the master pointer of a handle was changed by the module");
}



// Reports a negative, infinite or NaN value and still returns what std::sqrt gives for it, NaN for
// a negative one. A call on a thread without a command also gets the real root.
double
CheckedServices::SquareRoot(double value)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::SquareRoot);
        return std::sqrt(value);
    }
    if (!host->enter(Service::SquareRoot))
        return 0;
    if (!std::isfinite(value) || value < 0)
        host->violation("squareRoot was handed " + std::to_string(value));
    return std::sqrt(value);
}



void
CheckedServices::FormatText(char* destination, const char* format, ...)
{
    va_list values;
    va_start(values, format);
    FormatTextList(destination, format, values);
    va_end(values);
}



// Formats into a buffer of the host's first, so that the length is known before the destination is
// touched. A text too long for a known field is reported and cut to fit; with an unknown capacity
// only the 4096-byte buffer limits it.
void
CheckedServices::FormatTextList(char* destination, const char* format, va_list values)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::FormatText);
        return;
    }
    if (!host->enter(Service::FormatText))
        return;
    if (destination == nullptr || format == nullptr || !Terminated(format, kTextBound)) {
        host->violation("formatText was handed a null destination or an unterminated format");
        return;
    }
    // "%ld" takes a 32-bit integer here.
    std::string translated;
    for (const char* p = format; *p != '\0'; ++p) {
        translated += *p;
        // Drops the 'l', because vsnprintf would fetch a long, which has 64 bits on many
        // platforms, where the module passed 32. The '%' has been added already; the 'd' is added
        // here and p moves on by two, so \"%ld px\" becomes \"%d px\".
        if (p[0] == '%' && p[1] == 'l' && p[2] == 'd') {
            translated += 'd';
            p += 2;
        }
    }
    char text[4096];
    // vsnprintf returns the length the full text would have, which can exceed the buffer, and a
    // negative value on an error, which is taken as an empty text. The min() below brings the
    // length back to the 4095 characters really there.
    int length = std::vsnprintf(text, sizeof text, translated.c_str(), values);
    if (length < 0)
        length = 0;
    size_t capacity = TextCapacity(host, destination);
    size_t n        = std::min(static_cast<size_t>(length), sizeof text - 1);
    // One byte is for the zero: 40 characters for a field of 32 are reported as 41 bytes and cut
    // to 31, with the zero in the last byte.
    if (capacity != 0 && n + 1 > capacity) {
        host->violation("formatText would write " + std::to_string(n + 1) + " bytes into a field of "
                        + std::to_string(capacity));
        n = capacity - 1;
    }
    if (!host->m_session.options().servicesWrite)
        return;
    std::memcpy(destination, text, n);
    destination[n] = '\0';
    host->m_arena.hostWrote(destination, n + 1);
}



// Copies a terminated text under the same capacity rules as FormatTextList(): too long for a known
// field means a report and a cut that leaves room for the zero. The arena is told of the zero as
// well, hence n + 1 bytes.
void
CheckedServices::CopyText(char* destination, const char* source)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::CopyText);
        return;
    }
    if (!host->enter(Service::CopyText))
        return;
    if (destination == nullptr || source == nullptr || !Terminated(source, kTextBound)) {
        host->violation("copyText was handed a null destination or an unterminated text");
        return;
    }
    size_t length   = std::strlen(source);
    size_t capacity = TextCapacity(host, destination);
    size_t n        = length;
    if (capacity != 0 && length + 1 > capacity) {
        host->violation("copyText was handed a text of " + std::to_string(length + 1)
                        + " bytes for a field of " + std::to_string(capacity)
                        + (capacity == ParamNameCapacity ? " (a name field)" : ""));
        n = capacity - 1;
    }
    if (!host->m_session.options().servicesWrite)
        return;
    std::memcpy(destination, source, n);
    destination[n] = '\0';
    host->m_arena.hostWrote(destination, n + 1);
}



// Stands behind the slots of the utility table that setHostFields() gives no service. callEntry()
// and the iterate workers install it as the trap handler. It only reports, to the running command
// or, on a thread without one, to each live session.
void
CheckedServices::Trap(size_t offset)
{
    char text[160];
    std::snprintf(text, sizeof text, "the module called the utility table's unnamed slot at 0x%zx",
                  offset);
    if (t_host != nullptr) {
        t_host->violation(text);
        return;
    }
    std::lock_guard lock(g_liveMutex);
    for (CheckingSession* session : g_live)
        session->violation(std::string(text) + " on a thread the host gave no command");
}



// Lets code outside this file use the formatting service with a va_list. The call is counted,
// checked and reported just like one made through the utility table.
void
FormatTextList(char* destination, const char* format, va_list values)
{
    CheckedServices::FormatTextList(destination, format, values);
}



// ---------------------------------------------------------------------------
// The host

CommandHost::CommandHost(CheckingSession& session, FrameShape layer, FrameShape output)
    : m_session(session),
      m_arena(kArenaSize, session.options().seed),
      m_layer(layer),
      m_output(output),
      m_effectRef(std::make_unique<GuardedPages>(1, GuardedPages::Against::End)),
      m_noAccess(std::make_unique<GuardedPages>(4096, GuardedPages::Against::Start))
{
    // The effectRef is only an identity to be handed back, and m_noAccess is what runUnknown()
    // passes for every pointer. Neither may be read or written by the module, so both lose all
    // access.
    m_effectRef->setNoAccess();
    m_noAccess->setNoAccess();
    uint8_t seed = session.options().seed;
    // The two frames get different patterns, so output pixels that were left alone do not pass for
    // pixels copied from the layer.
    FillPattern(m_layer.spanStart(), m_layer.spanSize(), seed ^ 0x11);
    FillPattern(m_output.spanStart(), m_output.spanSize(), seed ^ 0x3C);
    m_in        = reinterpret_cast<HostInput*>(m_arena.place("HostInput", sizeof(HostInput)));
    m_out       = reinterpret_cast<HostOutput*>(m_arena.place("HostOutput", sizeof(HostOutput)));
    m_utilities = reinterpret_cast<UtilityTable*>(m_arena.place("UtilityTable", sizeof(UtilityTable)));
    m_outputBuffer =
        reinterpret_cast<ImageBuffer*>(m_arena.place("output ImageBuffer", sizeof(ImageBuffer)));
    // checkOutcome() finds changes in the output by the start of this name, so the two texts have
    // to stay the same.
    m_arena.watch("output pixel memory", m_output.spanStart(), m_output.spanSize());
    // Comes last, as it writes through the record pointers placed above.
    setHostFields();
}



CommandHost::~CommandHost() = default;



// Only stores the ratio; run() copies it into HostInput before the next command.
void
CommandHost::setDownsample(int32_t numerator, uint32_t denominator)
{
    m_downsampleNum = numerator;
    m_downsampleDen = denominator;
}



void
CommandHost::setHostFields()
{
    // Has to come first: it fills the table with traps, and the named services are then written
    // over theirs. The other way round the services would be lost.
    FillWithTraps(m_utilities);
    m_utilities->blend         = CheckedServices::Blend;
    m_utilities->copy          = CheckedServices::Copy;
    m_utilities->fill          = CheckedServices::Fill;
    m_utilities->iterate       = CheckedServices::Iterate;
    m_utilities->newHandle     = CheckedServices::NewHandle;
    m_utilities->disposeHandle = CheckedServices::DisposeHandle;
    m_utilities->squareRoot    = CheckedServices::SquareRoot;
    m_utilities->formatText    = CheckedServices::FormatText;
    m_utilities->copyText      = CheckedServices::CopyText;

    m_in->addParam    = CheckedServices::AddParam;
    m_in->stringOpen  = CheckedServices::StringOpen;
    m_in->stringGet   = CheckedServices::StringGet;
    m_in->stringClose = CheckedServices::StringClose;
    m_in->utilities   = m_utilities;
    m_in->effectRef   = m_effectRef->data();
    m_in->downsampleXNum = m_downsampleNum;
    m_in->downsampleXDen = m_downsampleDen;

    m_outputBuffer->data     = m_output.buffer.data;
    m_outputBuffer->rowBytes = m_output.buffer.rowBytes;
    m_outputBuffer->width    = m_output.buffer.width;
    m_outputBuffer->height   = m_output.buffer.height;
}



// Builds the parameter array for a render: record 0 is the input layer, and record i holds
// definition i - 1 with its current setting. All fields are written anew for each render, so
// changes the module made to them in an earlier one do not carry over.
void
CommandHost::buildRenderRecords()
{
    std::vector<ParamRecord> definitions = m_session.definitions();
    size_t count = definitions.size() + 1;
    // The arena places are made at the first render and used again later, so the records keep
    // their addresses. Should the session hold more definitions by then, `count` is held to the
    // places there are.
    if (m_records.empty()) {
        // Placed once, for as many records as the module defined.
        m_recordCapacity = count;
        m_params = reinterpret_cast<ParamRecord**>(m_arena.place("params", count * sizeof(ParamRecord*)));
        for (size_t i = 0; i < count; ++i)
            m_records.push_back(reinterpret_cast<ParamRecord*>(m_arena.place(
                i == 0 ? std::string("ParamRecord 0 (input layer)") : "ParamRecord " + std::to_string(i),
                sizeof(ParamRecord))));
    }
    if (count > m_recordCapacity)
        count = m_recordCapacity;
    // Settings are matched to controls by position alone, so a list of another length cannot be
    // used and the defaults take its place.
    std::vector<ControlSetting> controls =
        m_controls.size() == definitions.size() ? m_controls : m_session.defaultControls();
    for (size_t i = 0; i < count; ++i) {
        ParamRecord* r = m_records[i];
        m_params[i]    = r;
        if (i == 0) {
            r->id         = 0;
            r->kind       = KindLayer;
            r->u.layer.data     = m_layer.buffer.data;
            r->u.layer.rowBytes = m_layer.buffer.rowBytes;
            r->u.layer.width    = m_layer.buffer.width;
            r->u.layer.height   = m_layer.buffer.height;
            continue;
        }
        const ParamRecord& d = definitions[i - 1];
        r->id   = d.id;
        r->kind = d.kind;
        std::memcpy(r->name, d.name, sizeof r->name);
        r->flags = d.flags;
        // Copies the whole union, with ranges and defaults, whatever the kind. The value has to be
        // set after it, or the copy would overwrite it.
        std::memcpy(&r->u, &d.u, sizeof r->u);
        const ControlSetting& c = controls[i - 1];
        switch (d.kind) {
        case KindFixedSlider: r->u.slider.value = c.first; break;
        case KindPoint:
            r->u.point.x = c.first;
            r->u.point.y = c.second;
            break;
        case KindPopup: r->u.popup.value = c.first; break;
        case KindCheckbox: r->u.checkbox.value = c.first; break;
        default: break;
        }
    }
}



// Lists the bytes the module may change in this command; checkOutcome() treats other changes as
// violations. The flags and the message area are open to each command, and the cases add to them.
// The global data is open in both HostInput and HostOutput, during setup and release only.
std::vector<ByteRange>
CommandHost::allowedWrites(EffectCommand command) const
{
    std::vector<ByteRange> allowed {{&m_out->flags, 4}, {m_out->message, HostMessageCapacity}};
    switch (command) {
    case CmdGlobalInit:
        allowed.push_back({&m_out->version, 4});
        allowed.push_back({&m_out->flags2, 4});
        allowed.push_back({&m_out->globalData, 8});
        allowed.push_back({&m_in->globalData, 8});
        break;
    case CmdGlobalRelease:
        allowed.push_back({&m_out->globalData, 8});
        allowed.push_back({&m_in->globalData, 8});
        break;
    case CmdDefineParams: allowed.push_back({&m_out->paramCount, 4}); break;
    case CmdRender: {
        // The output's rows, as one range where they adjoin.
        const ImageBuffer& b = m_output.buffer;
        const size_t row     = static_cast<size_t>(b.width) * 4;
        const int64_t step   = b.rowBytes;
        // True when rows follow each other without padding, in either direction. With a width of
        // 10, a rowBytes of 40 or -40 is packed and one of 48 is not; there each row becomes a
        // range of its own and the 8 bytes between stay forbidden.
        const bool packed    = step == static_cast<int64_t>(row) || -step == static_cast<int64_t>(row);
        for (int32_t y = 0; y < b.height && b.width > 0; ++y) {
            const auto* start = reinterpret_cast<const uint8_t*>(m_output.at(0, y));
            // The first row is always a new range, or it would be joined to the message area, the
            // last one listed. After it a positive step only lengthens the range. With a negative
            // step each row lies below the one before, so the start moves down to it as the size
            // grows.
            if (packed && y > 0 && step > 0)
                allowed.back().size += row;
            else if (packed && y > 0)
                allowed.back() = {start, allowed.back().size + row};
            else
                allowed.push_back({start, row});
        }
        break;
    }
    default: break;
    }
    return allowed;
}



// Tells whether the service was called during the latest command, refused calls included, from the
// bits enter() sets. The shift binds tighter than the &, so the bit is moved down first and then
// picked out.
bool
CommandHost::called(Service s) const
{
    std::lock_guard lock(m_callsMutex);
    return (m_servicesCalled >> static_cast<unsigned>(s) & 1u) != 0;
}



// Runs one command with valid records: it sets the fields the host owns, takes a snapshot, calls
// the module and checks what it left behind. State goes from command to command through the
// session, which holds the global data and the definitions. `noGlobals` is handed over as global
// data only while the session has none.
ErrorCode
CommandHost::run(EffectCommand command, Handle noGlobals)
{
    // Done at the first command and not in the constructor, which leaves time to fill the layer
    // before it. From then on a write to it by the module faults.
    if (!m_layerSealed) {
        m_layerSealed = true;
        m_layer.setReadOnly(true);
    }
    Handle globals   = m_session.m_globals != nullptr ? m_session.m_globals : noGlobals;
    // Kept for checkOutcome(), where a failed setup is allowed to leave this very value in
    // HostOutput.
    m_handedGlobals   = globals;
    m_in->globalData  = globals;
    m_out->globalData = globals;
    m_in->downsampleXNum = m_downsampleNum;
    m_in->downsampleXDen = m_downsampleDen;
    // The message area starts empty; the flags keep whatever bits the host
    // holds, which the module may only add to.
    m_out->message[0] = '\0';
    if (command == CmdRender)
        buildRenderRecords();
    ParamRecord** params = command == CmdRender ? m_params : nullptr;
    ImageBuffer* output  = command == CmdRender ? m_outputBuffer : nullptr;

    {
        std::lock_guard lock(m_callsMutex);
        m_callCount      = 0;
        m_servicesCalled = 0;
        // Cleared for each command, or a failure in an earlier one would be held against this
        // one's success.
        m_failedService.clear();
    }
    m_newDefinitions.clear();
    m_command = command;
    // Must follow all of the host's own writes above: what changes after the snapshot counts as
    // the module's unless hostWrote() tells of it.
    m_arena.snapshot();

    ErrorCode result = callEntry(command, m_in, m_out, params, output);
    checkOutcome(command, result);
    return result;
}



// Sends a command with every pointer aimed at memory without access, so a module that touches any
// argument faults at once. There are no records to compare afterwards, so checkOutcome() is not
// run and only the code is returned.
ErrorCode
CommandHost::runUnknown(EffectCommand command)
{
    auto* in     = reinterpret_cast<HostInput*>(m_noAccess->data());
    auto* out    = reinterpret_cast<HostOutput*>(m_noAccess->data());
    auto** params = reinterpret_cast<ParamRecord**>(m_noAccess->data());
    auto* output = reinterpret_cast<ImageBuffer*>(m_noAccess->data());
    m_command    = command;
    {
        std::lock_guard lock(m_callsMutex);
        m_callCount      = 0;
        m_servicesCalled = 0;
    }
    return callEntry(command, in, out, params, output);
}



// The one place where the module is entered. What it sets for the call it puts back in reverse
// order; the earlier t_host and trap handler are kept, so a command started from within another on
// this thread leaves the outer one as it was.
ErrorCode
CommandHost::callEntry(EffectCommand command, HostInput* in, HostOutput* out, ParamRecord** params,
                       ImageBuffer* output)
{
    CommandHost* previous = t_host;
    t_host                = this;
    TrapHandler traps     = SetTrapHandler(CheckedServices::Trap);
    {
        std::lock_guard lock(m_session.m_mutex);
        m_session.m_lastCommand = CommandLabel(command);
    }
    // The session's count lets strayCall() say whether a command was still running elsewhere; the
    // host's own flag is what enter() looks at.
    ++m_session.m_running;
    m_running = true;
    // What the module reads before it writes it is the session's pattern.
    uint8_t seed = m_session.options().seed;
    // Filling comes last before the call, so that little of the host's own work runs over the
    // pattern, and before the clock starts, so that it is not part of the measured time.
    FillHeap(seed);
    FillStack(seed);
    auto start       = std::chrono::steady_clock::now();
    m_inEntry        = true;
    ErrorCode result = m_session.entry()(command, in, out, params, output);
    m_inEntry        = false;
    m_entrySeconds   = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m_running        = false;
    --m_session.m_running;
    SetTrapHandler(traps);
    t_host = previous;
    return result;
}



// Keeps the definitions of the first successful parameter definition and holds later ones against
// them. The problem is put together under the lock and reported after it. Only the first differing
// control is named.
void
CommandHost::checkDefinitions()
{
    std::string problem;
    {
        std::lock_guard lock(m_session.m_mutex);
        std::vector<ParamRecord>& first = m_session.m_definitions;
        // False at first and again after setDefinitions(): the module's list is then taken over
        // without a comparison.
        if (!m_session.m_definedByModule) {
            first                        = m_newDefinitions;
            m_session.m_definedByModule  = true;
            return;
        }
        if (first.size() != m_newDefinitions.size()) {
            problem = "this parameter definition gave " + std::to_string(m_newDefinitions.size())
                      + " control(s), the first " + std::to_string(first.size());
        } else {
            for (size_t i = 0; i < first.size() && problem.empty(); ++i) {
                std::string what = DefinitionDifference(first[i], m_newDefinitions[i]);
                if (!what.empty())
                    problem = "control " + std::to_string(i + 1) + " differs from the first "
                              "parameter definition in " + what;
            }
        }
    }
    if (!problem.empty())
        violation(problem + ": a host keeps the controls of the first definition, so every "
                  "definition must give the same ones");
}



// Judges the command after the module has returned: stray writes first, then the rules common to
// all commands, then those of the one that ran. It also carries the result into the session, the
// global data and the first definitions, so it has to run before the next command does.
void
CommandHost::checkOutcome(EffectCommand command, ErrorCode result)
{
    // Writes the contract does not give the module. The output's padding
    // and the bytes around its pixels are checked at every render; the
    // records only when asked.
    for (const ByteChange& c : m_arena.changes(allowedWrites(command), 64)) {
        // rfind with position 0 tests only whether the text starts with this name, the one under
        // which the constructor had the output watched.
        bool inOutput = c.where.rfind("output pixel memory", 0) == 0;
        if (!inOutput && !m_session.options().watchRecords)
            continue;
        char text[256];
        std::snprintf(text, sizeof text, "the module wrote %s%s (0x%02x, was 0x%02x)",
                      c.where.c_str(), inOutput ? ", outside the output's pixels" : "", c.now, c.was);
        violation(text);
    }
    if (!Terminated(m_out->message, HostMessageCapacity))
        violation("the message area was left without a terminating zero");
    std::string failed;
    {
        std::lock_guard lock(m_callsMutex);
        failed = m_failedService;
    }
    // Success after a failed service means the module overlooked the failure. stringGet is left
    // out, as it returns no code, only a null text that the module may do without.
    if (!failed.empty() && result == ErrNone && failed != "stringGet")
        violation(failed + " failed, yet the command returned ErrNone (success)");
    bool moved = false;
    {
        std::lock_guard lock(m_session.m_mutex);
        // Each live handle is looked at after each command, so a changed master pointer comes to
        // light even if the handle is never disposed of. The report waits until the lock is gone.
        for (const auto& [handle, block] : m_session.m_handles)
            moved = moved || block->master != block->pages->data();
    }
    if (moved)
        violation("the master pointer of a handle was changed by the module (it must stay as "
                  "newHandle made it)");

    switch (command) {
    case CmdGlobalInit: {
        Handle made = m_out->globalData;
        // A successful setup may leave no global data at all; what it does leave has to be a live
        // handle, and HostInput has to hold the same one or null. The value is stored in the
        // session even when it was reported, and run() hands it to the commands that follow.
        if (result == ErrNone) {
            if (made != nullptr && !m_session.isLiveHandle(made))
                violation("the global data is not a handle newHandle made");
            if (m_in->globalData != nullptr && m_in->globalData != made)
                violation("HostInput and HostOutput were left different global data");
            m_session.m_globals     = made;
            m_session.m_initialised = true;
        } else if (made != nullptr && made != m_handedGlobals) {
            violation("a failed setup left global data for the host to keep");
        }
        break;
    }
    case CmdGlobalRelease:
        // The host keeps whatever HostOutput holds: a handle left there
        // would be one the module has disposed of, or leaked.
        if (m_session.m_globals != nullptr && m_out->globalData != nullptr)
            violation("the global data was left in HostOutput; once its handle is "
                      "disposed of, it is to be null");
        // Forgotten whatever the result was, so the next command starts without global data. A
        // handle the module did not dispose of still shows in liveHandles().
        m_session.m_globals     = nullptr;
        m_session.m_initialised = false;
        break;
    case CmdAbout:
        // A host whose text services write nothing leaves it empty itself.
        if (result == ErrNone && m_out->message[0] == '\0' && m_session.options().servicesWrite)
            violation("the About text is empty");
        break;
    case CmdDefineParams:
        if (result == ErrNone) {
            // Three definitions call for a paramCount of 4. A failed definition is neither counted
            // nor compared, as its list may have stopped halfway.
            int32_t want = static_cast<int32_t>(m_newDefinitions.size()) + 1;
            if (m_out->paramCount != want)
                violation("paramCount is " + std::to_string(m_out->paramCount) + " after "
                          + std::to_string(m_newDefinitions.size())
                          + " definitions (the input layer counts too: " + std::to_string(want) + ")");
            checkDefinitions();
        }
        break;
    default: break;
    }
}

}  // namespace hostkit
