// Handles.h: the host's relocatable memory blocks.
//
// A `Handle` points to a master pointer, which points to the block; a module
// goes through both each time it uses the block. `HandleTable` makes such
// handles for real, each with a zeroed block of at least the size asked,
// and remembers every live one, so a session can report what a module never
// gave back. Disposing a handle the table does not know (foreign, or already
// disposed) is recorded as a diagnostic and otherwise ignored; it never
// touches the memory behind it. All members are thread-safe.

#pragma once

#include "HostInterface.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace refhost {

class Diagnostics;

// A handle still live, as a leak report shows it.
struct LiveHandle {
    Handle handle;
    uint64_t size;
    // The command that was running when it was made, or -1 outside one.
    EffectCommand madeDuring;
};

class HandleTable {
public:
    // Requests above `maxBytes` are refused (null), as an out-of-memory
    // host would.
    explicit HandleTable(uint64_t maxBytes = DefaultMaxBytes);
    ~HandleTable();
    HandleTable(const HandleTable&)            = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // A new handle to a zeroed block of `size` bytes (a zero size still
    // gets a block, of one byte), or null when the size is above the limit
    // or the memory is not available.
    Handle make(uint64_t size, EffectCommand madeDuring = -1);

    // Frees a live handle and its block. Returns false, and records why in
    // `diagnostics`, for null or a handle this table does not hold.
    bool dispose(Handle handle, Diagnostics& diagnostics);

    bool isLive(Handle handle) const;

    // The live handles, in no particular order.
    std::vector<LiveHandle> live() const;

    // Frees every live handle; returns what was freed.
    std::vector<LiveHandle> releaseAll();

    static constexpr uint64_t DefaultMaxBytes = uint64_t{1} << 30;

private:
    struct Entry;

    uint64_t m_maxBytes;
    mutable std::mutex m_mutex;
    // Keyed by the handle, which is the address of the entry's master
    // pointer; entries never move.
    std::unordered_map<Handle, std::unique_ptr<Entry>> m_entries;
};

}  // namespace refhost
