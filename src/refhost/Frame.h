// Frame.h: a frame of Pixel8 with storage of its own.
//
// Frames are what the typed render call takes and gives back, and what the
// tests and tools build their inputs from. Storage is 64-byte aligned and
// zeroed (a large frame's by the kernel, in huge pages: ZeroedMemory.h). A `FrameLayout` can add padding after every row, and can store
// the rows bottom-up, so that the frame's ImageBuffer has a negative
// rowBytes with `data` pointing at row 0, the last row in memory: the
// layouts a host may hand a module. Pixels are always addressed as (x, y)
// with row 0 at the top, whatever the layout.

#pragma once

#include "HostInterface.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace refhost {

inline constexpr Pixel8
MakePixel(uint8_t alpha, uint8_t red, uint8_t green, uint8_t blue)
{
    return {alpha, red, green, blue};
}

// The pixel as the little-endian uint32 the contract reads it as: alpha in
// the low byte, blue in the high one.
inline constexpr uint32_t
Packed(Pixel8 p)
{
    return uint32_t{p.alpha} | uint32_t{p.red} << 8 | uint32_t{p.green} << 16
           | uint32_t{p.blue} << 24;
}

struct FrameLayout {
    int32_t rowPaddingBytes = 0;  // bytes after each row's pixels, >= 0
    bool bottomUp           = false;
};

class Frame {
public:
    // An empty frame, 0 x 0.
    Frame() = default;
    // A frame of zeroed pixels. Throws std::invalid_argument for a negative
    // size or padding, or one too large for an int32 rowBytes.
    Frame(int32_t width, int32_t height, FrameLayout layout = {});
    Frame(int32_t width, int32_t height, Pixel8 colour, FrameLayout layout = {});

    // Copies keep the layout and the bytes, padding included.
    Frame(const Frame& other);
    Frame& operator=(const Frame& other);
    Frame(Frame&&) noexcept            = default;
    Frame& operator=(Frame&&) noexcept = default;

    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    const FrameLayout& layout() const { return m_layout; }
    // Signed: negative for bottom-up rows.
    int32_t rowBytes() const;

    Pixel8& at(int32_t x, int32_t y) { return row(y)[static_cast<std::size_t>(x)]; }
    const Pixel8& at(int32_t x, int32_t y) const { return row(y)[static_cast<std::size_t>(x)]; }
    std::span<Pixel8> row(int32_t y);
    std::span<const Pixel8> row(int32_t y) const;

    void fill(Pixel8 colour);

    // Every byte of the storage, padding included, lowest address first.
    std::span<std::byte> storage() { return {m_storage.get(), m_storageBytes}; }
    std::span<const std::byte> storage() const { return {m_storage.get(), m_storageBytes}; }

    // A buffer record addressing this frame's pixels. It stays valid while
    // the frame lives and is not reassigned.
    ImageBuffer buffer() const;

    // Same size and the same pixels; layout and padding do not count.
    bool samePixels(const Frame& other) const;

private:
    struct AlignedDelete {
        void operator()(std::byte* p) const;
    };

    std::byte* rowStart(int32_t y) const;

    int32_t m_width  = 0;
    int32_t m_height = 0;
    FrameLayout m_layout;
    std::size_t m_storageBytes = 0;
    std::unique_ptr<std::byte[], AlignedDelete> m_storage;
};

}  // namespace refhost
