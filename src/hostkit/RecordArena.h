// RecordArena.h: host records between pattern bytes, and what changed in
// them.
//
// A checking host places every record it hands the module (HostInput,
// HostOutput, the utility table, parameter records, image buffers, ...) in
// one arena that ends against an unreadable page. Every byte the host does
// not set, between the records and inside them, holds the pattern of a seed
// (GuardedMemory.h). Before a command the host takes a snapshot; while it
// runs, the host's own services say which bytes they wrote; afterwards
// `changes` lists every other byte that differs, outside the ranges the
// contract lets the module write for that command, each named by its record
// and offset ("HostOutput+0x194"). Spans outside the arena (a frame's
// pixel memory) can be watched too.

#pragma once

#include "GuardedMemory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace hostkit {

struct ByteRange {
    const void* start;
    size_t size;
};

struct ByteChange {
    std::string where;  // "ParamRecord 1+0xb0", "the pattern between host records"
    uint8_t now;
    uint8_t was;
};

class RecordArena {
public:
    // `margin` pattern bytes before every record and after the last.
    RecordArena(size_t capacity, uint8_t seed, size_t margin = 64);

    // A record of `size` bytes, filled with the pattern. Aborts when the
    // arena is full: that is a fault of the host, not of the module.
    uint8_t* place(std::string name, size_t size);

    // A span outside the arena, watched like the records.
    void watch(std::string name, uint8_t* start, size_t size);

    uint8_t seed() const { return m_seed; }

    void snapshot();
    // The host wrote these bytes itself since the snapshot.
    void hostWrote(const void* start, size_t size);
    // Bytes that changed since the snapshot, outside `allowed`; at most
    // `limit` of them.
    std::vector<ByteChange> changes(std::span<const ByteRange> allowed, size_t limit = 4) const;

    // The record and offset of an address, for messages.
    std::string describe(const void* p) const;

    // Gives the memory back and makes it unreadable, naming each record in
    // the fault map as a record of `when` ("an earlier render"); the
    // addresses stay taken while the arena lives.
    void retire(const std::string& when);
    ~RecordArena();

private:
    struct Slot {
        std::string name;
        uint8_t* start;
        size_t size;
    };
    struct Watch {
        uint8_t* start;
        size_t size;
        std::vector<uint8_t> expected;
    };

    std::unique_ptr<GuardedPages> m_pages;
    uint8_t m_seed;
    size_t m_margin;
    size_t m_used = 0;
    std::vector<Slot> m_slots;   // records, then watched spans
    std::vector<Slot> m_spans;
    std::vector<Watch> m_watches;
    std::vector<int64_t> m_told;  // regions named in the fault map
};

}  // namespace hostkit
