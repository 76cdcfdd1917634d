// CheckingSession.cpp: what the commands of one session share: the
// violations, the handles and string tables the module holds, the failable
// calls and their answers, the definitions and the controls made of them.

#include "CheckedServices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace hostkit {

namespace {

// The list can reach 41 entries: 40 texts and then one note that more were left out.
constexpr size_t kMaxViolations = 40;

}  // namespace





// ---------------------------------------------------------------------------
// The session

CheckingSession::CheckingSession(FilterMainProc entry, HostOptions options)
    : m_entry(entry), m_options(std::move(options))
{
    // Done in the constructor's body, when each member is already built, because a stray call may
    // reach the session from another thread as soon as it is listed.
    AddLiveSession(this);
}



CheckingSession::~CheckingSession()
{
    // The body runs before the members are destroyed, so the session leaves the list while its
    // mutex and containers still exist.
    RemoveLiveSession(this);
}



// Locks `m_mutex`, which is not recursive: a caller that holds it must let go first. `strayCall`
// therefore builds its text in an inner scope and reports after it.
void
CheckingSession::violation(std::string text)
{
    if (m_options.abortOnViolation) {
        std::fprintf(stderr, "contract violation: %s\n", text.c_str());
        std::abort();
    }
    std::lock_guard lock(m_mutex);
    if (std::find(m_violations.begin(), m_violations.end(), text) != m_violations.end())
        return;  // once is enough: renders repeat
    // With 39 texts the next one is stored as the 40th; the one after it is replaced by the note,
    // and from 41 entries on nothing more is added.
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
CheckingSession::isOpenTable(const void* ref) const
{
    std::lock_guard lock(m_mutex);
    // `m_tables` is a multimap, so one reference may be open several times and stays open until
    // its last entry is gone.
    return m_tables.count(const_cast<void*>(ref)) != 0;
}



bool
CheckingSession::isLiveHandle(Handle handle) const
{
    std::lock_guard lock(m_mutex);
    return m_handles.count(handle) != 0;
}



bool
CheckingSession::isHandleBlock(const void* p) const
{
    std::lock_guard lock(m_mutex);
    // The map is keyed by handle, not by block address, hence the walk. Only the exact start
    // matches; a pointer into the middle of a block gives false.
    for (const auto& [handle, block] : m_handles)
        if (block->pages->data() == p)
            return true;
    return false;
}



std::vector<ParamRecord>
CheckingSession::definitions() const
{
    std::lock_guard lock(m_mutex);
    return m_definitions;
}



void
CheckingSession::setDefinitions(std::vector<ParamRecord> definitions)
{
    std::lock_guard lock(m_mutex);
    m_definitions     = std::move(definitions);
    // With this false, `checkDefinitions` stores the module's next successful definition over
    // these instead of comparing the two.
    m_definedByModule = false;
}



Decision
CheckingSession::decide(Service s, size_t commandIndex, int32_t stringIndex)
{
    // The atomic increment gives each call its own index even when renders run on several threads.
    // With `failCall` 2, the third failable call fails.
    int64_t index = m_failableCalls.fetch_add(1);
    Decision d;
    if (m_options.decide) {
        // Called with no lock held, so the function may ask the session about its handles or
        // tables. Renders on several threads can enter it at once.
        d = m_options.decide(CallInfo {s, index, commandIndex, stringIndex});
    } else {
        d.ref = Decision::Ref::HostToken;
        if (index == m_options.failCall)
            d.code = kRefusedCode;
    }
    // The code is tested first, so a successful call never sets the flag. `exchange` lets just the
    // first failure record its name; later ones still fail but leave `m_injectedCall` as it is.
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
        std::lock_guard lock(m_mutex);
        if (!m_strayReported.insert(s).second)
            return;  // once a service is enough
        // `callEntry` stores the command's name before it raises the running count, so a non-zero
        // count comes with a name to show.
        when = m_lastCommand.empty() ? "before any command"
               : running()           ? "while " + m_lastCommand + " ran on another thread"
                                     : "after " + m_lastCommand + " had returned";
    }
    violation(std::string(ServiceName(s)) + " was called on a thread the host gave no command (a "
              "thread of the module's own?), " + when + ": the host is to be called only on the "
              "thread of the command, or from a pixel function iterate called");
}



namespace {

// Retired records and frames kept from reuse: enough for the records a
// module could still hold a pointer to, few enough to keep the mappings
// of a long check in bounds.
constexpr size_t kBuriedArenas = 512;
constexpr size_t kBuriedPages  = 256;

}  // namespace



void
CheckingSession::bury(std::unique_ptr<RecordArena> arena)
{
    std::lock_guard lock(m_buriedMutex);
    m_buriedArenas.push_back(std::move(arena));
    // The newest goes in before the oldest is dropped: the 513th arena pushes out the first, whose
    // addresses may then be used again.
    if (m_buriedArenas.size() > kBuriedArenas)
        m_buriedArenas.pop_front();
}



void
CheckingSession::bury(std::unique_ptr<GuardedPages> pages)
{
    std::lock_guard lock(m_buriedMutex);
    m_buriedPages.push_back(std::move(pages));
    if (m_buriedPages.size() > kBuriedPages)
        m_buriedPages.pop_front();
}



// Gives one setting for each definition, in their order, with zeros for kinds not listed, because
// `buildRenderRecords` pairs settings with definitions by index.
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
        case KindCheckbox: s.first = d.u.checkbox.defaultValue != 0; break;
        default: break;
        }
        settings.push_back(s);
    }
    return settings;
}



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
            // Points count 65536 to a pixel, so a layer 64 wide gives 63 * 65536 = 4128768, its
            // last column. An empty layer gives 0, not a negative place.
            s.first  = high ? std::max(width - 1, 0) * 65536 : 0;
            s.second = high ? std::max(height - 1, 0) * 65536 : 0;
            break;
        // Choices count from 1, so a popup with no choices still gets 1 at both ends.
        case KindPopup: s.first = high ? std::max<int32_t>(d.u.popup.choiceCount, 1) : 1; break;
        case KindCheckbox: s.first = high ? 1 : 0; break;
        default: break;
        }
        settings.push_back(s);
    }
    return settings;
}

}  // namespace hostkit
