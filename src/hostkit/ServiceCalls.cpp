// ServiceCalls.cpp: what every service of the checking host shares: how a
// call finds its command, is logged, refused or failed, and the checks of
// buffers and areas the pixel services make.

#include "CheckedServices.h"

#include "TrapSlots.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace hostkit {

// Gives the services their shared steps and keeps the set of live sessions. A service reads
// t_host, the command host of its own thread; when that is null, Stray tells every live session of
// the call. Otherwise enter counts the call and demands a running command, PixelCall adds the
// tests a pixel service needs, Decide asks the session for the outcome, and Refuse records which
// service failed first. g_liveMutex guards g_live, and each host's m_callsMutex guards its call
// records.
thread_local CommandHost* t_host = nullptr;

namespace {

std::mutex g_liveMutex;
std::set<CheckingSession*> g_live;

}  // namespace



bool
Terminated(const char* text, size_t bound)
{
    // The zero byte itself must lie within bound: 255 characters and a terminator pass a bound of
    // 256, while 256 characters do not.
    return std::memchr(text, 0, bound) != nullptr;
}

std::string
Hex(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}



void
AddLiveSession(CheckingSession* session)
{
    std::lock_guard lock(g_liveMutex);
    g_live.insert(session);
}



void
RemoveLiveSession(CheckingSession* session)
{
    std::lock_guard lock(g_liveMutex);
    g_live.erase(session);
}



void
ForEachLiveSession(const std::function<void(CheckingSession&)>& tell)
{
    // The lock is held while tell runs, so no session can be removed under it. For the same reason
    // tell must not add or remove a session or come back here, as the mutex is not recursive.
    std::lock_guard lock(g_liveMutex);
    for (CheckingSession* session : g_live)
        tell(*session);
}



void
Stray(Service s)
{
    ForEachLiveSession([s](CheckingSession& session) { session.strayCall(s); });
}





size_t
CommandHost::callCount() const
{
    std::lock_guard lock(m_callsMutex);
    return m_callCount;
}



bool
CommandHost::enter(Service s)
{
    {
        // Counted before the test of m_running, so a call that is turned down still takes a
        // number. The service's value is a bit position here and must stay below 32.
        std::lock_guard lock(m_callsMutex);
        ++m_callCount;
        m_servicesCalled |= 1u << static_cast<unsigned>(s);
    }
    if (!m_running) {
        m_session.violation(std::string(ServiceName(s)) + " was called outside any command");
        return false;
    }
    return true;
}



void
CommandHost::violation(const std::string& text)
{
    m_session.violation(CommandLabel(m_command) + (m_detail.empty() ? "" : " " + m_detail) + ": " + text);
}



ErrorCode
CheckedServices::Refuse(CommandHost* host, Service s, ErrorCode code)
{
    std::lock_guard lock(host->m_callsMutex);
    // Only the first failure of the command is kept; later ones leave the name as it is. The code
    // is passed through so that a caller can return it in the same statement.
    if (host->m_failedService.empty())
        host->m_failedService = ServiceName(s);
    return code;
}



Decision
CheckedServices::Decide(CommandHost* host, Service s, int32_t stringIndex)
{
    // enter has already counted this call, so the first call of a command is number 0. Calling
    // this before enter would make the subtraction wrap around.
    return host->m_session.decide(s, host->callCount() - 1, stringIndex);
}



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
    // Compared by address: a copy of the output record with the same contents is turned down too.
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
    return b == m_outputBuffer || (!m_records.empty() && b == &m_records[0]->u.layer);
}



const GuardedFrame*
CommandHost::frameOf(const ImageBuffer* b) const
{
    if (b == m_outputBuffer)
        return &m_output;
    if (!m_records.empty() && b == &m_records[0]->u.layer)
        return &m_layer;
    return nullptr;
}



bool
CommandHost::areaInside(const HostArea* area, const ImageBuffer* b, const char* service)
{
    if (area == nullptr)
        return true;
    // right and bottom are exclusive. For a 32 x 24 frame, (0, 0) to (32, 24) passes, an empty
    // area such as (5, 5) to (5, 5) passes, and (0, 0) to (33, 24) is reported.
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
    // While parameters are defined, a destination other than the message area is held to the size
    // of a name field. 0 means that no size is known, and callers then skip the size test.
    if (host->m_command == CmdDefineParams)
        return ParamNameCapacity;
    return 0;
}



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

}  // namespace hostkit
