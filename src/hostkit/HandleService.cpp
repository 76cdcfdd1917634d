// HandleService.cpp: newHandle and disposeHandle, each block between guard
// pages and filled with the session's pattern.

#include "CheckedServices.h"

#include <mutex>

namespace hostkit {

namespace {

// Checked before allocating, so an oversized request becomes a violation; GuardedPages would abort
// the process if its mapping failed.
constexpr uint64_t kMaxHandle = uint64_t {1} << 30;

}  // namespace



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
    FillPattern(block->pages->data(), block->pages->size(), host->m_arena->seed() ^ 0x5A);
    // The temporary string may end with this statement, since NameRegion copies the text.
    block->pages->name(("a handle block of " + std::to_string(size) + " bytes").c_str());
    block->master = block->pages->data();
    block->size   = size;
    // The handle is the address of `master` inside the heap block, so it stays valid when the
    // unique_ptr moves into the map. It must be taken before that move, which leaves `block` null.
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
    std::unique_lock lock(host->m_session.m_mutex);
    // The handle serves only as a lookup key and is not dereferenced, so a stale one is reported
    // instead of faulting here.
    auto it = host->m_session.m_handles.find(handle);
    if (it == host->m_session.m_handles.end()) {
        // The mutex is released before the violation is reported, here and below.
        lock.unlock();
        host->violation("disposeHandle was handed " + Hex(handle)
                        + ", which is no live handle (disposed of twice?)");
        return;
    }
    // Compared before the erase, which destroys the block and unmaps its pages. A module that
    // overwrote `master` is reported, yet its block is still freed.
    bool moved = it->second->master != it->second->pages->data();
    host->m_session.m_handles.erase(it);
    lock.unlock();
    if (moved)
        host->violation("the master pointer of a handle was changed by the module");
}

}  // namespace hostkit
