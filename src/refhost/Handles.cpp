// Handles.cpp

#include "refhost/Handles.h"

#include "refhost/Diagnostics.h"

#include <new>
#include <sstream>

namespace refhost {

// Makes, tracks and frees blocks reached through a master pointer. `make` builds an `Entry` on the
// heap and files it under the address of its `master` field, and `dispose` and `releaseAll` take
// entries out again. The map owns the entries, so removing one frees both block and master
// pointer. One mutex guards the map, while allocation of the entry and freeing happen outside it.
struct HandleTable::Entry {
    // The master pointer: the handle is its address.
    void* master = nullptr;
    std::unique_ptr<std::byte[]> block;
    uint64_t size            = 0;
    EffectCommand madeDuring = -1;
};



HandleTable::HandleTable(uint64_t maxBytes) : m_maxBytes(maxBytes) {}

HandleTable::~HandleTable() = default;



Handle
HandleTable::make(uint64_t size, EffectCommand madeDuring)
{
    if (size > m_maxBytes)
        return nullptr;
    try {
        auto entry        = std::make_unique<Entry>();
        // The array form of `make_unique` zeroes the block, and the minimum of one byte gives an
        // empty request a block too.
        entry->block      = std::make_unique<std::byte[]>(size == 0 ? 1 : size);
        entry->master     = entry->block.get();
        entry->size       = size;
        entry->madeDuring = madeDuring;
        // Taken before the entry is moved into the map; only the owning pointer moves, so the
        // address stays good.
        Handle handle     = &entry->master;
        std::lock_guard lock(m_mutex);
        m_entries.emplace(handle, std::move(entry));
        return handle;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}



bool
HandleTable::dispose(Handle handle, Diagnostics& diagnostics)
{
    // Declared outside the locked scope so that the memory is freed after the mutex is released.
    std::unique_ptr<Entry> entry;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(handle);
        if (it != m_entries.end()) {
            entry = std::move(it->second);
            m_entries.erase(it);
        }
    }
    if (entry)
        return true;
    std::ostringstream s;
    if (handle == nullptr)
        s << "disposeHandle: null handle";
    else
        s << "disposeHandle: handle " << static_cast<const void*>(handle)
          << " is not live (never made by this host, or already disposed)";
    diagnostics.report(s.str());
    return false;
}



bool
HandleTable::isLive(Handle handle) const
{
    std::lock_guard lock(m_mutex);
    return m_entries.contains(handle);
}



std::vector<LiveHandle>
HandleTable::live() const
{
    std::lock_guard lock(m_mutex);
    std::vector<LiveHandle> result;
    result.reserve(m_entries.size());
    for (const auto& [handle, entry] : m_entries)
        result.push_back({handle, entry->size, entry->madeDuring});
    return result;
}



std::vector<LiveHandle>
HandleTable::releaseAll()
{
    std::unordered_map<Handle, std::unique_ptr<Entry>> entries;
    {
        std::lock_guard lock(m_mutex);
        entries.swap(m_entries);
    }
    std::vector<LiveHandle> result;
    // Sizes and commands are read while the entries still exist. They are freed on return, so the
    // handles in the result only identify what was freed and must not be followed.
    for (const auto& [handle, entry] : entries)
        result.push_back({handle, entry->size, entry->madeDuring});
    return result;
}

}  // namespace refhost
