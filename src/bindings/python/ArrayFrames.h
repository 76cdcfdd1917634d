// ArrayFrames.h: pictures held as strided arrays, in and out of the
// effect's 8-bit frames.
//
// An array is (height, width) or (height, width, 1) grey, (height, width,
// 2) grey and alpha, (height, width, 3) RGB or (height, width, 4) RGBA
// samples of one type (8-bit, 16-bit, half, float or double), each axis
// with a stride of its own in bytes, negative ones included: any NumPy
// array of those shapes, never copied first. Samples become the frame's
// bytes exactly as a file's samples of that type do (SampleValues.h), so
// an array renders as a file holding the same samples renders; a double
// is taken as the float nearest it, as a file's 64-bit floats are:
//   - grey is R = G = B; without an alpha channel, alpha is 255.
//   - `premultiplied` colour is divided by alpha on the way in and
//     multiplied by it on the way out, as for OpenEXR files; otherwise
//     alpha is straight.
//   - float samples outside 0..1 are clipped, NaN is taken as 0 and an
//     infinity as 0 or 1; the pixels holding each are counted apart.
// The result goes back into an array of the input's shape and type (a
// double as k / 255 exactly). Where that shape cannot hold the result
// (alpha that is not 255 everywhere in an array without alpha, colour in
// a grey one), what is left out is said in the notes returned; the frame's
// red channel is the grey one.
//
// Frames are held in FrameBuffer, compact and top-down, and are not zeroed
// when made: the conversion writes every pixel. Large pictures are
// converted on all cores with oneTBB, cut as the host's pixel services cut
// frames, and their storage is kept for the next render (FramePool).

#pragma once

#include "HostInterface.h"
#include "imagefiles/core/ImageData.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tintpick::python {

// The sample types an array may hold: a file's, and double.
enum class ArraySample : uint8_t { UInt8, UInt16, Half, Float, Double };

size_t ArraySampleSize(ArraySample t);

struct ArrayLayout {
    std::byte* data = nullptr;  // sample (0, 0, 0)
    int64_t height = 0, width = 0;
    int channels = 4;           // 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA)
    int64_t rowStride = 0, pixelStride = 0, sampleStride = 0;  // bytes, any sign
    ArraySample type = ArraySample::UInt8;
};

// What the conversion into a frame did to float samples, in pixels: a
// pixel is counted once, as NaN if it holds one, else as infinite if it
// holds an infinity, else as clipped if a value lay outside 0..1.
struct InputCounts {
    long clipped = 0, notANumber = 0, infinite = 0;
};

// Frees a frame's pixels: mapped ones by unmapping, others to the heap.
struct FreePixels {
    size_t mappedBytes = 0;  // 0: from the heap
    void operator()(Pixel8* p) const;
};
using PixelStorage = std::unique_ptr<Pixel8[], FreePixels>;

// Frames' storage kept for the next render. Frames of 1 MB and more are
// mapped from the system, never taken from the C library's heap (which
// keeps a 4K frame, a little under 32 MB, once it is freed, and grows from
// call to call as it fragments); mapping them anew for every render costs
// about as much as the render, in page faults. The pool keeps freed
// storage of the size last used, at most as many as were ever in use at
// once, and gives it back to the system on clear() or when it goes.
class FramePool {
public:
    PixelStorage take(size_t bytes);
    void give(PixelStorage storage);
    void clear();

private:
    std::mutex m_mutex;
    std::vector<PixelStorage> m_free;
    size_t m_inUse = 0, m_mostInUse = 0;
};

// A frame of Pixel8, compact and top-down, with uninitialised storage,
// from `pool` when one is given.
class FrameBuffer {
public:
    FrameBuffer(int32_t width, int32_t height, FramePool* pool = nullptr);
    ~FrameBuffer();
    FrameBuffer(const FrameBuffer&)            = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    Pixel8* row(int32_t y) { return m_pixels.get() + int64_t(y) * m_width; }
    const Pixel8* row(int32_t y) const { return m_pixels.get() + int64_t(y) * m_width; }
    // A buffer record addressing these pixels, valid while the frame lives.
    ImageBuffer buffer() const;

private:
    int32_t m_width = 0, m_height = 0;
    FramePool* m_pool = nullptr;
    PixelStorage m_pixels;
};

// Converts `array` into `frame` (of the array's size).
InputCounts ArrayToFrame(const ArrayLayout& array, bool premultiplied, FrameBuffer& frame);

// Converts `frame` into `array` (of the frame's size), in the array's type
// and shape; returns what the shape could not hold.
std::vector<std::string> FrameToArray(const FrameBuffer& frame, bool premultiplied,
                                      const ArrayLayout& array);

}  // namespace tintpick::python
