// GuardedMemory.cpp: guard pages and pattern fills.

#include "GuardedMemory.h"

#include "FaultMap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostkit {

namespace {

size_t
PageSize()
{
    // The static is set on the first call and kept, so later spans cost no further system call.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// A frame's guards: wide enough that a position well outside the frame
// (a point off the layer, a row too many) lands in them and faults,
// rather than in some other mapping that happens to be readable.
constexpr size_t kFrameGuard = size_t {2} << 20;

}  // namespace



// The pattern repeats every 256 bytes (PatternByte depends on the offset
// modulo 256 only), so one period is worked out and copied: a host fills
// its records, frames and the stack below every command with it.
void
FillPattern(uint8_t* bytes, size_t size, uint8_t seed, size_t firstOffset)
{
    uint8_t period[256];
    const size_t first = std::min(size, sizeof period);
    for (size_t i = 0; i < first; ++i)
        bytes[i] = period[i] = PatternByte(seed, firstOffset + i);
    // With size 600, the loop above works out 256 bytes and this one copies 256 and then 88. Below
    // 256 it does not run, so the unset tail of `period` is never read.
    for (size_t at = first; at < size; at += sizeof period)
        std::memcpy(bytes + at, period, std::min(sizeof period, size - at));
}



// Guard and body are each rounded up to whole pages, because protection works by page. With
// 4096-byte pages, 100 bytes placed against End start at m_body + 3996, so data() + 100 is the
// first guard byte. Size 0 still gets one body page; against End, data() is then the guard itself.
GuardedPages::GuardedPages(size_t size, Against against, size_t guard)
{
    size_t page  = PageSize();
    m_guard      = std::max(page, (guard + page - 1) / page * page);
    m_bodySize   = (size + page - 1) / page * page;
    if (m_bodySize == 0)
        m_bodySize = page;
    m_mappingSize = m_bodySize + 2 * m_guard;
    // Everything is mapped without access and only the body is opened below, so the guards are
    // never accessible.
    m_mapping = mmap(nullptr, m_mappingSize, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m_mapping == MAP_FAILED) {
        std::perror("GuardedPages: mmap");
        std::abort();
    }
    m_body = static_cast<uint8_t*>(m_mapping) + m_guard;
    if (mprotect(m_body, m_bodySize, PROT_READ | PROT_WRITE) != 0) {
        std::perror("GuardedPages: mprotect");
        std::abort();
    }
    m_size = size;
    m_data = against == Against::End ? m_body + m_bodySize - size : m_body;
}



GuardedPages::~GuardedPages()
{
    forget();
    munmap(m_mapping, m_mappingSize);
}



void
GuardedPages::forget()
{
    // Resetting each id to -1 keeps a later call from forgetting the same region twice.
    for (int64_t& id : m_regions) {
        ForgetRegion(id);
        id = -1;
    }
}



// This drops the body's region as well as the guards', so call it before a setReadOnly or
// setNoAccess whose text should stay.
void
GuardedPages::name(const char* what)
{
    forget();
    m_regions[0] = NameRegion(m_mapping, m_guard, what, RegionKind::Before, m_data);
    // The origin is the end of the data, not of the body: 100 bytes against Start leave 3996
    // accessible bytes before this guard.
    m_regions[1] = NameRegion(m_body + m_bodySize, m_guard, what, RegionKind::After, m_data + m_size);
}



void
GuardedPages::tell(const char* told)
{
    ForgetRegion(m_regions[2]);
    m_regions[2] = told != nullptr ? NameRegion(m_body, m_bodySize, told) : -1;
}



void
GuardedPages::setReadOnly(bool readOnly, const char* told)
{
    if (mprotect(m_body, m_bodySize, readOnly ? PROT_READ : PROT_READ | PROT_WRITE) != 0) {
        std::perror("GuardedPages: mprotect");
        std::abort();
    }
    // Making the pages writable again, or passing no text, removes the body's region.
    tell(readOnly ? told : nullptr);
}



void
GuardedPages::setNoAccess(const char* told)
{
    if (mprotect(m_body, m_bodySize, PROT_NONE) != 0) {
        std::perror("GuardedPages: mprotect");
        std::abort();
    }
    tell(told);
}



// The contents are lost, but the mapping stays until the destructor, which keeps its addresses
// taken. One region then replaces all three, so guards and body are told alike.
void
GuardedPages::retire(const char* told)
{
    madvise(m_body, m_bodySize, MADV_DONTNEED);
    setNoAccess();
    forget();
    m_regions[2] = NameRegion(m_mapping, m_mappingSize, told);
}



// The last row carries no padding, so its final pixel touches an End guard. Width 3, height 2,
// padding 5 and offset 1 give a stride of 17 and a span of 1 + 17 + 12 = 30.
size_t
GuardedFrame::SpanOf(const FrameShape& shape)
{
    if (shape.width <= 0 || shape.height <= 0)
        return 0;
    size_t stride = static_cast<size_t>(shape.width) * 4 + static_cast<size_t>(shape.padding);
    return static_cast<size_t>(shape.offset) + (static_cast<size_t>(shape.height) - 1) * stride
           + static_cast<size_t>(shape.width) * 4;
}



GuardedFrame::GuardedFrame(const FrameShape& shape)
    : m_pages(std::make_unique<GuardedPages>(SpanOf(shape), shape.guard, kFrameGuard))
{
    int64_t stride  = static_cast<int64_t>(shape.width) * 4 + shape.padding;
    buffer.width    = shape.width;
    buffer.height   = shape.height;
    buffer.rowBytes = static_cast<int32_t>(shape.bottomUp ? -stride : stride);
    buffer.data     = m_pages->data() + shape.offset;
    // Row 0 is the highest row here: with stride 17, height 2 and offset 1, data lies 18 bytes
    // into the span and row 1 at 18 - 17 = 1. An empty frame is skipped because height - 1 would
    // wrap.
    if (shape.bottomUp && shape.height > 0 && shape.width > 0)
        buffer.data += (static_cast<size_t>(shape.height) - 1) * static_cast<size_t>(stride);
}



// Nothing is checked against the frame's bounds. The products are taken in ptrdiff_t, so a
// negative rowBytes or coordinate steps backwards.
Pixel8*
GuardedFrame::at(int32_t x, int32_t y) const
{
    return reinterpret_cast<Pixel8*>(buffer.data + static_cast<ptrdiff_t>(y) * buffer.rowBytes
                                     + static_cast<ptrdiff_t>(x) * 4);
}

}  // namespace hostkit
