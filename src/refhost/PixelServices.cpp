// PixelServices.cpp: the frame services and their parallel driver.

#include "refhost/PixelServices.h"

#include "refhost/CurrentCommand.h"
#include "refhost/SessionState.h"
#include "refhost/HostErrors.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace refhost {

namespace {

// kParallelBytes (PixelServices.h): below it the hand-off to other cores
// costs more than it saves. kParallelChunkPixels: pixels per task when a
// frame is handled as one contiguous run.
constexpr int64_t kChunkPixels = kParallelChunkPixels;

// A rectangle of pixels, right and bottom exclusive.
struct Rect {
    int32_t left   = 0;
    int32_t top    = 0;
    int32_t right  = 0;
    int32_t bottom = 0;

    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool empty() const { return width() <= 0 || height() <= 0; }
};

// One buffer's pixels as the driver walks them: the address of the area's
// first pixel and the signed stride.
struct Plane {
    uint8_t* origin;
    int64_t rowBytes;
};



// Whether two planes address the very same pixels.
bool
SamePixels(const Plane& a, const Plane& b)
{
    return a.origin == b.origin && a.rowBytes == b.rowBytes;
}



ErrorCode
CheckBuffer(const ImageBuffer* buffer)
{
    if (buffer == nullptr)
        return ErrHostNullArgument;
    if (buffer->width < 0 || buffer->height < 0)
        return ErrHostBadGeometry;
    if (buffer->width == 0 || buffer->height == 0)
        return ErrNone;
    if (buffer->data == nullptr)
        return ErrHostNullPixels;
    if (std::llabs(static_cast<int64_t>(buffer->rowBytes)) < 4 * int64_t{buffer->width})
        return ErrHostBadGeometry;
    return ErrNone;
}



// The area as a rectangle inside the buffer, the whole buffer for null.
ErrorCode
ResolveArea(const ImageBuffer& buffer, const HostArea* area, Rect& rect)
{
    if (area == nullptr) {
        rect = {0, 0, buffer.width, buffer.height};
        return ErrNone;
    }
    if (area->left < 0 || area->top < 0 || area->left > area->right
        || area->top > area->bottom || area->right > buffer.width
        || area->bottom > buffer.height)
        return ErrHostBadArea;
    rect = {area->left, area->top, area->right, area->bottom};
    return ErrNone;
}



Plane
PlaneOf(const ImageBuffer& buffer, const Rect& rect)
{
    int64_t offset = int64_t{rect.top} * buffer.rowBytes + 4 * int64_t{rect.left};
    return {buffer.data + offset, buffer.rowBytes};
}



// The bytes a rectangle of a plane spans, lowest first, end exclusive.
std::pair<const uint8_t*, const uint8_t*>
Extent(const Plane& plane, const Rect& rect)
{
    const uint8_t* first = plane.origin;
    const uint8_t* last  = plane.origin + int64_t{rect.height() - 1} * plane.rowBytes;
    if (last < first)
        std::swap(first, last);
    return {first, last + 4 * int64_t{rect.width()}};
}



bool
Overlaps(const Plane& a, const Plane& b, const Rect& rect)
{
    auto [a0, a1] = Extent(a, rect);
    auto [b0, b1] = Extent(b, rect);
    return a0 < b1 && b0 < a1;
}



// A private copy of a source rectangle, for sources that overlap the
// destination other than pixel for pixel.
class SourceCopy {
public:
    SourceCopy(const Plane& source, const Rect& rect)
        : m_rowBytes(4 * int64_t{rect.width()}),
          m_pixels(std::make_unique<uint8_t[]>(static_cast<std::size_t>(
              m_rowBytes * rect.height())))
    {
        for (int32_t y = 0; y < rect.height(); ++y)
            std::memcpy(m_pixels.get() + y * m_rowBytes, source.origin + y * source.rowBytes,
                        static_cast<std::size_t>(m_rowBytes));
    }
    Plane plane() const { return {m_pixels.get(), m_rowBytes}; }

private:
    int64_t m_rowBytes;
    std::unique_ptr<uint8_t[]> m_pixels;
};



// Makes `source` safe to read while `destination` is written: left as it is
// when the two are distinct or the same pixels, otherwise copied aside.
Plane
Detach(const Plane& source, const Plane& destination, const Rect& rect,
       std::unique_ptr<SourceCopy>& holder)
{
    if (SamePixels(source, destination) || !Overlaps(source, destination, rect))
        return source;
    holder = std::make_unique<SourceCopy>(source, rect);
    return holder->plane();
}



// Runs `kernel(pointers, count)` over runs of pixels covering a `width` x
// `height` rectangle of every plane, all planes in step. Planes stored as
// one contiguous top-down run are cut into even chunks, others into rows;
// large jobs are spread over all cores.
template <std::size_t N, typename Kernel>
void
ForEachRun(int32_t width, int32_t height, const std::array<Plane, N>& planes,
           const Kernel& kernel)
{
    const int64_t pixels = int64_t{width} * height;
    const bool parallel  = pixels * 4 >= kParallelBytes;
    bool contiguous      = true;
    for (const Plane& p : planes)
        contiguous = contiguous && p.rowBytes == 4 * int64_t{width};

    if (contiguous) {
        auto run = [&](int64_t begin, int64_t end) {
            std::array<uint8_t*, N> at;
            for (std::size_t i = 0; i < N; ++i)
                at[i] = planes[i].origin + 4 * begin;
            kernel(at, end - begin);
        };
        if (!parallel)
            run(0, pixels);
        else
            tbb::parallel_for(tbb::blocked_range<int64_t>(0, pixels, kChunkPixels),
                              [&](const tbb::blocked_range<int64_t>& r) {
                                  run(r.begin(), r.end());
                              });
        return;
    }
    auto rows = [&](int32_t begin, int32_t end) {
        for (int32_t y = begin; y < end; ++y) {
            std::array<uint8_t*, N> at;
            for (std::size_t i = 0; i < N; ++i)
                at[i] = planes[i].origin + int64_t{y} * planes[i].rowBytes;
            kernel(at, width);
        }
    };
    if (!parallel)
        rows(0, height);
    else
        tbb::parallel_for(tbb::blocked_range<int32_t>(0, height),
                          [&](const tbb::blocked_range<int32_t>& r) {
                              rows(r.begin(), r.end());
                          });
}



void
FillRun(uint8_t* destination, int64_t count, uint32_t value)
{
    uint32_t* d = reinterpret_cast<uint32_t*>(destination);
    for (int64_t i = 0; i < count; ++i)
        d[i] = value;
}



// The blend of one byte, `r` already held to 1..0xFFFF. Written as
// first + ((second - first) * r + 0x8000) >> 16 with an arithmetic shift,
// which equals the documented formula: first * 65536 is a whole multiple of
// 65536, so it passes through the floor intact.
inline uint8_t
Mix(int32_t first, int32_t second, int32_t r)
{
    return static_cast<uint8_t>(first + (((second - first) * r + 0x8000) >> 16));
}

// The blend of one run of bytes, in three forms so that each can promise
// the compiler its pointers do not alias and be vectorised: distinct
// destination, destination = first source, destination = second source.
// Each is also built for AVX2, picked at load time where the processor has
// it: its 32-bit multiplies take one instruction for eight bytes, where
// the baseline's take several for four. (Not in sanitizer builds: the
// choice is made while the program is loaded, before their runtimes run.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) \
    && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TINTPICK_WIDE_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define TINTPICK_WIDE_KERNEL
#endif

TINTPICK_WIDE_KERNEL void
BlendRun(const uint8_t* __restrict first, const uint8_t* __restrict second,
         uint8_t* __restrict destination, int64_t bytes, int32_t r)
{
    for (int64_t i = 0; i < bytes; ++i)
        destination[i] = Mix(first[i], second[i], r);
}

TINTPICK_WIDE_KERNEL void
BlendRunIntoFirst(uint8_t* __restrict first, const uint8_t* __restrict second,
                  int64_t bytes, int32_t r)
{
    for (int64_t i = 0; i < bytes; ++i)
        first[i] = Mix(first[i], second[i], r);
}

TINTPICK_WIDE_KERNEL void
BlendRunIntoSecond(const uint8_t* __restrict first, uint8_t* __restrict second,
                   int64_t bytes, int32_t r)
{
    for (int64_t i = 0; i < bytes; ++i)
        second[i] = Mix(first[i], second[i], r);
}

}  // namespace



ErrorCode
FillPixels(const Pixel8* colour, const HostArea* area, ImageBuffer* destination)
{
    if (colour == nullptr)
        return ErrHostNullArgument;
    if (ErrorCode code = CheckBuffer(destination))
        return code;
    Rect rect;
    if (ErrorCode code = ResolveArea(*destination, area, rect))
        return code;
    if (rect.empty())
        return ErrNone;
    uint32_t value;
    std::memcpy(&value, colour, sizeof value);
    ForEachRun<1>(rect.width(), rect.height(), {PlaneOf(*destination, rect)},
                  [value](const std::array<uint8_t*, 1>& at, int64_t count) {
                      FillRun(at[0], count, value);
                  });
    return ErrNone;
}



ErrorCode
CopyPixels(const ImageBuffer* source, ImageBuffer* destination,
           const HostArea* sourceArea, const HostArea* destinationArea)
{
    if (ErrorCode code = CheckBuffer(source))
        return code;
    if (ErrorCode code = CheckBuffer(destination))
        return code;
    Rect from, to;
    if (ErrorCode code = ResolveArea(*source, sourceArea, from))
        return code;
    if (ErrorCode code = ResolveArea(*destination, destinationArea, to))
        return code;
    if (from.width() != to.width() || from.height() != to.height())
        return ErrHostSizeMismatch;
    if (to.empty())
        return ErrNone;
    Plane out = PlaneOf(*destination, to);
    std::unique_ptr<SourceCopy> holder;
    Plane in = Detach(PlaneOf(*source, from), out, to, holder);
    if (SamePixels(in, out))
        return ErrNone;  // the same pixels: already a copy
    ForEachRun<2>(to.width(), to.height(), {in, out},
                  [](const std::array<uint8_t*, 2>& at, int64_t count) {
                      std::memcpy(at[1], at[0], static_cast<std::size_t>(4 * count));
                  });
    return ErrNone;
}



ErrorCode
BlendPixels(const ImageBuffer* first, const ImageBuffer* second, Fixed16 ratio,
            ImageBuffer* destination)
{
    for (const ImageBuffer* b : {first, second, static_cast<const ImageBuffer*>(destination)})
        if (ErrorCode code = CheckBuffer(b))
            return code;
    if (first->width != destination->width || first->height != destination->height
        || second->width != destination->width || second->height != destination->height)
        return ErrHostSizeMismatch;
    Rect rect{0, 0, destination->width, destination->height};
    if (rect.empty())
        return ErrNone;
    if (ratio <= 0)
        return CopyPixels(first, destination, nullptr, nullptr);
    if (ratio >= 0x10000)
        return CopyPixels(second, destination, nullptr, nullptr);

    Plane out = PlaneOf(*destination, rect);
    std::unique_ptr<SourceCopy> firstHolder, secondHolder;
    Plane a = Detach(PlaneOf(*first, rect), out, rect, firstHolder);
    Plane b = Detach(PlaneOf(*second, rect), out, rect, secondHolder);
    const int32_t r = ratio;
    if (SamePixels(a, out) && SamePixels(b, out))
        return ErrNone;  // a mix of a frame with itself is that frame
    if (SamePixels(a, out))
        ForEachRun<2>(rect.width(), rect.height(), {out, b},
                      [r](const std::array<uint8_t*, 2>& at, int64_t count) {
                          BlendRunIntoFirst(at[0], at[1], 4 * count, r);
                      });
    else if (SamePixels(b, out))
        ForEachRun<2>(rect.width(), rect.height(), {a, out},
                      [r](const std::array<uint8_t*, 2>& at, int64_t count) {
                          BlendRunIntoSecond(at[0], at[1], 4 * count, r);
                      });
    else
        ForEachRun<3>(rect.width(), rect.height(), {a, b, out},
                      [r](const std::array<uint8_t*, 3>& at, int64_t count) {
                          BlendRun(at[0], at[1], at[2], 4 * count, r);
                      });
    return ErrNone;
}



ErrorCode
IteratePixels(const ImageBuffer* source, const HostArea* area, void* context,
              PixelFunction function, ImageBuffer* destination)
{
    if (function == nullptr)
        return ErrHostNullArgument;
    if (ErrorCode code = CheckBuffer(source))
        return code;
    if (ErrorCode code = CheckBuffer(destination))
        return code;
    if (source->width != destination->width || source->height != destination->height)
        return ErrHostSizeMismatch;
    Rect rect;
    if (ErrorCode code = ResolveArea(*destination, area, rect))
        return code;
    if (rect.empty())
        return ErrNone;

    const Plane out = PlaneOf(*destination, rect);
    std::unique_ptr<SourceCopy> holder;
    const Plane in = Detach(PlaneOf(*source, rect), out, rect, holder);

    // Rows per task: enough pixels that a task outweighs its hand-off.
    const int32_t grain = std::max<int32_t>(1, 16384 / rect.width());
    // Captured by value: the calls may write any memory, so values read
    // through references would be fetched again for every pixel.
    const int32_t width = rect.width();
    const int32_t left  = rect.left;
    std::atomic<ErrorCode> firstCode{ErrNone};
    // An area of one task's rows runs on the calling thread, as the other
    // services' small areas do: no task is made for the pool at all.
    const bool pooled = rect.height() > grain;
    tbb::task_group_context group;
    detail::CommandContext* command = detail::CurrentCommand();
    auto rows = [&, width, left, context, call = function](int32_t begin, int32_t end) {
        detail::CommandScope scope(command);
        detail::ModuleCallScope calling(command != nullptr ? command->call : nullptr);
        for (int32_t row = begin; row != end; ++row) {
            if (firstCode.load(std::memory_order_relaxed) != ErrNone)
                return;
            const auto* s = reinterpret_cast<const Pixel8*>(in.origin + row * in.rowBytes);
            auto* d       = reinterpret_cast<Pixel8*>(out.origin + row * out.rowBytes);
            const int32_t y = rect.top + row;
            for (int32_t i = 0; i < width; ++i) {
                ErrorCode code = call(context, left + i, y, s + i, d + i);
                if (code != ErrNone) {
                    ErrorCode none = ErrNone;
                    firstCode.compare_exchange_strong(none, code);
                    if (pooled)
                        group.cancel_group_execution();
                    return;
                }
            }
        }
    };
    if (!pooled) {
        rows(0, rect.height());
        return firstCode.load();
    }
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(0, rect.height(), grain),
        [&](const tbb::blocked_range<int32_t>& r) { rows(r.begin(), r.end()); },
        tbb::auto_partitioner(), group);
    return firstCode.load();
}



double
SquareRoot(double value)
{
    return std::sqrt(value);
}

}  // namespace refhost
