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
class GuardedPages {
public:
    enum class Against { Start, End };

    GuardedPages(size_t size, Against against);
    ~GuardedPages();
    GuardedPages(const GuardedPages&)            = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

    // Makes the usable pages read-only (or writable again): a write by
    // anyone faults.
    void setReadOnly(bool readOnly);
    // Makes the usable pages unreadable as well: any access faults.
    void setNoAccess();

private:
    void* m_mapping      = nullptr;
    size_t m_mappingSize = 0;
    uint8_t* m_body      = nullptr;  // first usable page
    size_t m_bodySize    = 0;
    uint8_t* m_data      = nullptr;
    size_t m_size        = 0;
};

// How a frame's rows lie in memory.
struct FrameShape {
    int32_t width  = 0;
    int32_t height = 0;
    int32_t padding  = 0;      // bytes after each row's pixels
    bool bottomUp    = false;  // negative rowBytes: row 0 is the highest
    GuardedPages::Against guard = GuardedPages::Against::End;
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
    uint8_t* spanStart() const { return m_pages.data(); }
    size_t spanSize() const { return m_pages.size(); }
    void setReadOnly(bool readOnly) { m_pages.setReadOnly(readOnly); }

private:
    static size_t SpanOf(const FrameShape& shape);
    GuardedPages m_pages;
};

}  // namespace hostkit
