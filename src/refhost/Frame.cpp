// Frame.cpp

#include "refhost/Frame.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace refhost {

namespace {

// Allocates the pixel storage and turns row numbers into addresses in it. The constructor checks
// the size, fixes the stride (4 bytes a pixel plus padding) and zeroes the block. `rowStart` then
// maps a row to memory, and `row`, `fill`, `buffer` and `samePixels` all go through it, so none of
// them handles bottom-up order itself. The alignment here serves both the allocation and
// `AlignedDelete`, which must agree.
constexpr std::align_val_t kAlignment{64};

}  // namespace



void
Frame::AlignedDelete::operator()(std::byte* p) const
{
    ::operator delete[](p, kAlignment);
}



Frame::Frame(int32_t width, int32_t height, FrameLayout layout)
    : m_width(width), m_height(height), m_layout(layout)
{
    if (width < 0 || height < 0 || layout.rowPaddingBytes < 0)
        throw std::invalid_argument("Frame: negative size or padding");
    // Computed in 64 bits so that the check below sees the true value: a width of 536870912 gives
    // 2147483648, one above the int32 limit, and is refused.
    int64_t stride = 4 * int64_t{width} + layout.rowPaddingBytes;
    if (stride > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("Frame: row too long for an int32 rowBytes");
    m_storageBytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    if (m_storageBytes > 0) {
        m_storage.reset(static_cast<std::byte*>(::operator new[](m_storageBytes, kAlignment)));
        std::memset(m_storage.get(), 0, m_storageBytes);
    }
}



Frame::Frame(int32_t width, int32_t height, Pixel8 colour, FrameLayout layout)
    : Frame(width, height, layout)
{
    fill(colour);
}



Frame::Frame(const Frame& other)
    : Frame(other.m_width, other.m_height, other.m_layout)
{
    if (m_storageBytes > 0)
        std::memcpy(m_storage.get(), other.m_storage.get(), m_storageBytes);
}



Frame&
Frame::operator=(const Frame& other)
{
    // The copy is built in full before the move assignment, so a failed allocation leaves this
    // frame as it was.
    if (this != &other)
        *this = Frame(other);
    return *this;
}



int32_t
Frame::rowBytes() const
{
    int32_t stride = 4 * m_width + m_layout.rowPaddingBytes;
    return m_layout.bottomUp ? -stride : stride;
}



std::byte*
Frame::rowStart(int32_t y) const
{
    std::size_t stride = static_cast<std::size_t>(4 * int64_t{m_width} + m_layout.rowPaddingBytes);
    // Bottom-up with a height of 3 puts row 0 at index 2 and row 2 at index 0.
    std::size_t index  = static_cast<std::size_t>(m_layout.bottomUp ? m_height - 1 - y : y);
    return m_storage.get() + index * stride;
}



std::span<Pixel8>
Frame::row(int32_t y)
{
    return {reinterpret_cast<Pixel8*>(rowStart(y)), static_cast<std::size_t>(m_width)};
}



std::span<const Pixel8>
Frame::row(int32_t y) const
{
    return {reinterpret_cast<const Pixel8*>(rowStart(y)), static_cast<std::size_t>(m_width)};
}



void
Frame::fill(Pixel8 colour)
{
    for (int32_t y = 0; y < m_height; ++y)
        std::ranges::fill(row(y), colour);
}



ImageBuffer
Frame::buffer() const
{
    ImageBuffer b{};
    b.data     = m_height > 0 ? reinterpret_cast<uint8_t*>(rowStart(0)) : nullptr;
    b.rowBytes = rowBytes();
    b.width    = m_width;
    b.height   = m_height;
    return b;
}



bool
Frame::samePixels(const Frame& other) const
{
    if (m_width != other.m_width || m_height != other.m_height)
        return false;
    // Compared row by row, since the two frames may differ in stride and row order.
    for (int32_t y = 0; y < m_height; ++y)
        if (std::memcmp(row(y).data(), other.row(y).data(), 4 * static_cast<std::size_t>(m_width)) != 0)
            return false;
    return true;
}

}  // namespace refhost
