// RecordArena.cpp: placing records, snapshots and the bytes that changed.

#include "RecordArena.h"

#include "FaultMap.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

namespace hostkit {

RecordArena::RecordArena(size_t capacity, uint8_t seed, size_t margin)
    : m_pages(std::make_unique<GuardedPages>(capacity, GuardedPages::Against::End)),
      m_seed(seed),
      m_margin(margin)
{
    FillPattern(m_pages->data(), m_pages->size(), m_seed);
    m_pages->name("the host's records");
}



RecordArena::~RecordArena()
{
    for (int64_t id : m_told)
        ForgetRegion(id);
}



void
RecordArena::retire(const std::string& when)
{
    m_pages->retire(("the host's records of " + when + ", retired when it returned: a host record "
                     "lives only for the command that brought it").c_str());
    for (const Slot& s : m_slots)
        m_told.push_back(NameRegion(s.start, s.size + m_margin,
                                    (s.name + " of " + when + ", retired when it returned: a host "
                                     "record lives only for the command that brought it").c_str()));
    m_watches.clear();
}



uint8_t*
RecordArena::place(std::string name, size_t size)
{
    size_t start = m_used + m_margin;
    // With a margin of 64, a first record of 10 bytes takes 64 to 74 and `end` is 80, so the next
    // starts at 144.
    size_t end   = (start + size + 15) / 16 * 16;
    if (end + m_margin > m_pages->size()) {
        std::fprintf(stderr, "RecordArena: no room for %s\n", name.c_str());
        std::abort();
    }
    m_used = end;
    m_slots.push_back({std::move(name), m_pages->data() + start, size});
    return m_pages->data() + start;
}



void
RecordArena::watch(std::string name, uint8_t* start, size_t size)
{
    m_spans.push_back({std::move(name), start, size});
}



void
RecordArena::snapshot()
{
    m_watches.clear();
    // Covers the margin after the last record too, where an overrun of that record lands.
    m_watches.push_back({m_pages->data(), std::min(m_used + m_margin, m_pages->size()), {}});
    for (const Slot& s : m_spans)
        m_watches.push_back({s.start, s.size, {}});
    for (Watch& w : m_watches)
        w.expected.assign(w.start, w.start + w.size);
}



void
RecordArena::hostWrote(const void* start, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(start);
    for (Watch& w : m_watches) {
        // Takes the overlap of the written bytes with each watched span and copies what memory
        // holds now, so the call must follow the write.
        const uint8_t* lo = std::max<const uint8_t*>(p, w.start);
        const uint8_t* hi = std::min<const uint8_t*>(p + size, w.start + w.size);
        if (lo < hi)
            std::memcpy(w.expected.data() + (lo - w.start), lo, static_cast<size_t>(hi - lo));
    }
}



std::vector<ByteChange>
RecordArena::changes(std::span<const ByteRange> allowed, size_t limit) const
{
    // The allowed ranges by their start, so that a changed byte is looked
    // up rather than compared with every range (a frame's rows are many).
    // Overlapping ranges are merged first, so that one look-up answers.
    // Made at the first changed byte: most commands change none the host
    // did not write itself.
    std::vector<std::pair<uintptr_t, uintptr_t>> merged;  // [start, end)
    bool mergedMade = false;
    auto merge      = [&] {
        std::vector<std::pair<uintptr_t, uintptr_t>> spans;
        spans.reserve(allowed.size());
        for (const ByteRange& r : allowed)
            spans.push_back({reinterpret_cast<uintptr_t>(r.start),
                             reinterpret_cast<uintptr_t>(r.start) + r.size});
        std::sort(spans.begin(), spans.end());
        for (const auto& span : spans)
            if (!merged.empty() && span.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, span.second);
            else
                merged.push_back(span);
        mergedMade = true;
    };
    // Blocks that equal what was expected are passed over whole; the
    // others byte by byte, and a changed byte inside an allowed span skips
    // to the span's end. A watch is walked in address order, so the span
    // that may hold the next changed byte only moves forward.
    constexpr size_t kBlock = 256;
    std::vector<ByteChange> found;
    for (const Watch& w : m_watches) {
        size_t span = 0;
        size_t i    = 0;
        while (i < w.size && found.size() < limit) {
            size_t end = std::min(w.size, i + kBlock);
            if (std::memcmp(w.start + i, w.expected.data() + i, end - i) == 0) {
                i = end;
                continue;
            }
            for (; i < end && found.size() < limit; ++i) {
                if (w.start[i] == w.expected[i])
                    continue;
                if (!mergedMade)
                    merge();
                uintptr_t at = reinterpret_cast<uintptr_t>(w.start + i);
                while (span < merged.size() && merged[span].second <= at)
                    ++span;
                if (span < merged.size() && merged[span].first <= at) {
                    i = std::min(w.size, static_cast<size_t>(merged[span].second
                                                             - reinterpret_cast<uintptr_t>(w.start)));
                    break;
                }
                found.push_back({describe(w.start + i), w.start[i], w.expected[i]});
            }
        }
    }
    return found;
}



std::string
RecordArena::describe(const void* address) const
{
    const uint8_t* p = static_cast<const uint8_t*>(address);
    char text[160];
    for (const auto* list : {&m_slots, &m_spans})
        for (const Slot& s : *list)
            if (p >= s.start && p < s.start + s.size) {
                std::snprintf(text, sizeof text, "%s+0x%zx", s.name.c_str(),
                              static_cast<size_t>(p - s.start));
                return text;
            }
    // Tried after every direct hit has failed, so a byte inside the next record gets that record's
    // name.
    for (const Slot& s : m_slots)
        if (p >= s.start + s.size && p < s.start + s.size + m_margin) {
            std::snprintf(text, sizeof text, "%s+0x%zx (past its end)", s.name.c_str(),
                          static_cast<size_t>(p - s.start));
            return text;
        }
    return "the pattern between host records";
}

}  // namespace hostkit
