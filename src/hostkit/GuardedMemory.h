// GuardedMemory.h: memory that tells on the module.
//
// A checking host hands the module host records, texts and pixel frames that sit against unreadable pages, so that a read one byte past
// what the host handed out faults at once instead of reading a neighbour.
// `GuardedPages` is such a span; `PatternByte` is the byte pattern that fills
// every byte the host does not set, so that a stray write shows as a changed
// byte; `GuardedFrame` is a frame of Pixel8 placed against a guard page with
// packed, padded or bottom-up rows.

#pragma once

#include "HostInterface.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace hostkit {

// The pattern byte at `offset` of a pattern drawn from `seed`. Neighbouring
// bytes differ, and the pattern of `seed ^ 0xFF` is the complement of that
// of `seed`, so a write of any value changes a byte under one of the two.
inline uint8_t
PatternByte(uint8_t seed, size_t offset)
{
    return static_cast<uint8_t>(seed ^ static_cast<uint8_t>(offset * 151u + 89u));
}

void
FillPattern(uint8_t* bytes, size_t size, uint8_t seed, size_t firstOffset = 0);

// `size` usable bytes between two unreadable pages, placed against the page
// after them (`Against::End`) or the page before them (`Against::Start`).
// Named (`name`), the guard pages are told in the fault map (FaultMap.h),
// so that a crash on one says what it ran past; so are the usable pages
// while they are read-only, unreadable or retired, with the text given.
class GuardedPages {
public:
    enum class Against { Start, End };

    // `guard` bytes of unreadable pages on either side (at least a page).
    GuardedPages(size_t size, Against against, size_t guard = 0);
    ~GuardedPages();
    GuardedPages(const GuardedPages&)            = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

    // What the span holds, for the messages of faults on its guard pages:
    // "the input layer's pixels".
    void name(const char* what);

    // Makes the usable pages read-only (or writable again): a write by
    // anyone faults.
    void setReadOnly(bool readOnly, const char* told = nullptr);
    // Makes the usable pages unreadable as well: any access faults.
    void setNoAccess(const char* told = nullptr);
    // Gives the pages' memory back and makes the whole span unreadable,
    // its address kept from reuse as long as this object lives: a module
    // that kept a pointer into it faults, told as `told`.
    void retire(const char* told);

private:
    void tell(const char* told);
    void forget();

    void* m_mapping      = nullptr;
    size_t m_mappingSize = 0;
    uint8_t* m_body      = nullptr;  // first usable page
    size_t m_bodySize    = 0;
    uint8_t* m_data      = nullptr;
    size_t m_size        = 0;
    size_t m_guard       = 0;
    int64_t m_regions[3] {-1, -1, -1};  // the guard before, after, the body
};

// How a frame's rows lie in memory.
struct FrameShape {
    int32_t width  = 0;
    int32_t height = 0;
    int32_t padding  = 0;      // bytes after each row's pixels
    bool bottomUp    = false;  // negative rowBytes: row 0 is the highest
    GuardedPages::Against guard = GuardedPages::Against::End;
    // Bytes before the lowest row's first pixel, so that rows start at
    // addresses that are not multiples of 4 (with a guard at the start).
    int32_t offset = 0;
};

// A frame of Pixel8 whose lowest byte (guard Start) or highest byte (guard
// End) touches an unreadable page. The bytes between rows are part of the
// span and are filled like the pixels.
class GuardedFrame {
public:
    explicit GuardedFrame(const FrameShape& shape);

    ImageBuffer buffer {};  // only data, rowBytes, width and height are set

    Pixel8* at(int32_t x, int32_t y) const;
    // The whole span of the frame's bytes, padding included.
    uint8_t* spanStart() const { return m_pages->data(); }
    size_t spanSize() const { return m_pages->size(); }
    GuardedPages& pages() const { return *m_pages; }
    void setReadOnly(bool readOnly, const char* told = nullptr) { m_pages->setReadOnly(readOnly, told); }
    // The frame's memory, to retire when the frame's command has ended.
    std::unique_ptr<GuardedPages> takePages() { return std::move(m_pages); }

private:
    static size_t SpanOf(const FrameShape& shape);
    std::unique_ptr<GuardedPages> m_pages;
};

}  // namespace hostkit
