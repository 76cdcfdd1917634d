// Frame.cpp

#include "refhost/Frame.h"

#include "refhost/ZeroedMemory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace refhost {

namespace {

// Gives a frame its pixel storage and turns (x, y) into addresses. The filling and copying
// constructors delegate to the one that checks the size and takes a zeroed block. Rows are then
// reached through rowStart, which handles both row orders, while copying treats the storage as
// flat bytes. A header just below the pixels records how the block was taken, so the deleter needs
// nothing but the pixel pointer.
constexpr std::align_val_t kAlignment{64};

// Each block starts with a header of 64 bytes (so the pixels stay aligned)
// saying how it was taken: a large one from the system directly
// (ZeroedMemory.h: zeroed, in huge pages), a small one from operator new.
struct BlockHeader {
    std::size_t mappedBytes;  // 0: from operator new
};
constexpr std::size_t kHeaderBytes = 64;

std::byte*
TakeZeroedBlock(std::size_t bytes)
{
    std::size_t whole = bytes + kHeaderBytes;
    std::byte* block;
    // The header counts towards the threshold, and the same total is stored, because FreeZeroed is
    // later given that size.
    if (whole >= kLargeBlockBytes) {
        block = static_cast<std::byte*>(AllocateZeroed(whole));
        reinterpret_cast<BlockHeader*>(block)->mappedBytes = whole;
    } else {
        block = static_cast<std::byte*>(::operator new[](whole, kAlignment));
        std::memset(block, 0, whole);
        reinterpret_cast<BlockHeader*>(block)->mappedBytes = 0;
    }
    return block + kHeaderBytes;
}

}  // namespace



void
Frame::AlignedDelete::operator()(std::byte* p) const
{
    std::byte* block = p - kHeaderBytes;
    if (std::size_t mapped = reinterpret_cast<BlockHeader*>(block)->mappedBytes)
        FreeZeroed(block, mapped);
    else
        ::operator delete[](block, kAlignment);
}



Frame::Frame(int32_t width, int32_t height, FrameLayout layout)
    : m_width(width), m_height(height), m_layout(layout)
{
    if (width < 0 || height < 0 || layout.rowPaddingBytes < 0)
        throw std::invalid_argument("Frame: negative size or padding");
    // Computed in 64 bits, since a width of 600,000,000 makes 2,400,000,000 bytes, which would
    // overflow an int32. The check below is what lets rowBytes() do the same sum in int32.
    int64_t stride = 4 * int64_t{width} + layout.rowPaddingBytes;
    if (stride > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("Frame: row too long for an int32 rowBytes");
    m_storageBytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    if (m_storageBytes > 0)
        m_storage.reset(TakeZeroedBlock(m_storageBytes));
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
    // The copy is built in a temporary and then moved in, so a failed allocation leaves this frame
    // as it was.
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
    // With a height of 3 and bottom-up rows, row 0 is at index 2 and row 2 at index 0.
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
    // At height 0 a bottom-up rowStart(0) would compute index -1, so the pointer is set to null
    // instead.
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
    // Goes row by row because the two frames may differ in stride, row order and padding bytes.
    for (int32_t y = 0; y < m_height; ++y)
        if (std::memcmp(row(y).data(), other.row(y).data(), 4 * static_cast<std::size_t>(m_width)) != 0)
            return false;
    return true;
}

}  // namespace refhost
