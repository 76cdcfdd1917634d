// ArrayFrames.cpp: strided arrays to frames and back, on all cores.

#include "ArrayFrames.h"

#include "imagefiles/core/SampleValues.h"
#include "refhost/PixelServices.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace tintpick::python {

namespace {

constexpr std::align_val_t kAlignment {64};

// Frames of this many bytes and more are mapped from the system.
constexpr size_t kMappedBytes = size_t(1) << 20;

size_t
MappedSize(size_t bytes)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

PixelStorage
NewStorage(size_t bytes)
{
    if (bytes >= kMappedBytes) {
        size_t mapped = MappedSize(bytes);
        void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        return PixelStorage(static_cast<Pixel8*>(p), FreePixels {mapped});
    }
    if (bytes == 0)
        return PixelStorage();
    return PixelStorage(static_cast<Pixel8*>(::operator new[](bytes, kAlignment)));
}

// Calls `rows(begin, end)` over 0 .. height-1: on this thread for a small
// frame, else in runs of about kParallelChunkPixels pixels on all cores.
template <typename Rows>
void
ForEachRows(int64_t width, int64_t height, const Rows& rows)
{
    if (width * height * 4 < refhost::kParallelBytes) {
        rows(int64_t {0}, height);
        return;
    }
    int64_t grain = std::max<int64_t>(1, refhost::kParallelChunkPixels / std::max<int64_t>(1, width));
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, height, grain),
                      [&](const tbb::blocked_range<int64_t>& r) { rows(r.begin(), r.end()); });
}

std::byte*
Sample(const ArrayLayout& a, int64_t y, int64_t x, int c)
{
    return a.data + y * a.rowStride + x * a.pixelStride + c * a.sampleStride;
}

bool
PackedRgba8(const ArrayLayout& a)
{
    return a.type == SampleType::UInt8 && a.channels == 4 && a.sampleStride == 1
           && a.pixelStride == 4;
}

}  // namespace



void
FreePixels::operator()(Pixel8* p) const
{
    if (mappedBytes)
        ::munmap(p, mappedBytes);
    else
        ::operator delete[](p, kAlignment);
}



PixelStorage
FramePool::take(size_t bytes)
{
    if (bytes < kMappedBytes)
        return NewStorage(bytes);
    size_t mapped = MappedSize(bytes);
    {
        std::lock_guard lock(m_mutex);
        m_mostInUse = std::max(m_mostInUse, ++m_inUse);
        for (auto it = m_free.begin(); it != m_free.end(); ++it)
            if (it->get_deleter().mappedBytes == mapped) {
                PixelStorage storage = std::move(*it);
                m_free.erase(it);
                return storage;
            }
    }
    return NewStorage(bytes);
}



void
FramePool::give(PixelStorage storage)
{
    size_t mapped = storage.get_deleter().mappedBytes;
    if (!mapped)
        return;
    std::vector<PixelStorage> dropped;  // unmapped outside the lock
    std::lock_guard lock(m_mutex);
    --m_inUse;
    for (PixelStorage& s : m_free)
        if (s.get_deleter().mappedBytes != mapped)
            dropped.push_back(std::move(s));
    std::erase_if(m_free, [](const PixelStorage& s) { return !s; });
    if (m_free.size() < m_mostInUse)
        m_free.push_back(std::move(storage));
}



void
FramePool::clear()
{
    std::vector<PixelStorage> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_free);
}



FrameBuffer::FrameBuffer(int32_t width, int32_t height, FramePool* pool)
    : m_width(width), m_height(height), m_pool(pool)
{
    size_t bytes = size_t(width) * size_t(height) * sizeof(Pixel8);
    m_pixels     = pool ? pool->take(bytes) : NewStorage(bytes);
}



FrameBuffer::~FrameBuffer()
{
    if (m_pool && m_pixels)
        m_pool->give(std::move(m_pixels));
}



ImageBuffer
FrameBuffer::buffer() const
{
    ImageBuffer b {};
    b.data     = m_height > 0 ? reinterpret_cast<uint8_t*>(m_pixels.get()) : nullptr;
    b.rowBytes = 4 * m_width;
    b.width    = m_width;
    b.height   = m_height;
    return b;
}



long
ArrayToFrame(const ArrayLayout& a, bool premultiplied, FrameBuffer& frame)
{
    const bool hasAlpha = a.channels == 4;
    const bool divide   = premultiplied && hasAlpha;
    const int red = 0, green = a.channels == 1 ? 0 : 1, blue = a.channels == 1 ? 0 : 2;
    std::atomic<long> clippedPixels {0};

    ForEachRows(a.width, a.height, [&](int64_t begin, int64_t end) {
        long clippedHere = 0;
        for (int64_t y = begin; y < end; ++y) {
            Pixel8* dst = frame.row(int32_t(y));
            if (PackedRgba8(a) && !divide) {
                // R, G, B, A bytes to the frame's A, R, G, B: a rotation of
                // the little-endian word by one byte.
                const std::byte* src = Sample(a, y, 0, 0);
                for (int64_t x = 0; x < a.width; ++x) {
                    uint32_t v;
                    std::memcpy(&v, src + 4 * x, 4);
                    v = v << 8 | v >> 24;
                    std::memcpy(dst + x, &v, 4);
                }
                continue;
            }
            for (int64_t x = 0; x < a.width; ++x) {
                bool clipped = false;
                Pixel8& p    = dst[x];
                if (!divide) {
                    p.red   = SampleToByte(Sample(a, y, x, red), a.type, clipped);
                    p.green = SampleToByte(Sample(a, y, x, green), a.type, clipped);
                    p.blue  = SampleToByte(Sample(a, y, x, blue), a.type, clipped);
                    p.alpha = hasAlpha ? SampleToByte(Sample(a, y, x, 3), a.type, clipped) : 255;
                } else {
                    float alpha = GetUnit(Sample(a, y, x, 3), a.type);
                    auto colour = [&](int c) {
                        float v = GetUnit(Sample(a, y, x, c), a.type);
                        return UnitToByte(alpha > 0.0f ? v / alpha : v, clipped);
                    };
                    p.red   = colour(red);
                    p.green = colour(green);
                    p.blue  = colour(blue);
                    p.alpha = UnitToByte(alpha, clipped);
                }
                clippedHere += clipped;
            }
        }
        clippedPixels += clippedHere;
    });
    return clippedPixels.load();
}



std::vector<std::string>
FrameToArray(const FrameBuffer& frame, bool premultiplied, const ArrayLayout& a)
{
    const bool hasAlpha   = a.channels == 4;
    const bool associated = premultiplied && hasAlpha;
    const bool grey       = a.channels == 1;
    const int bits        = int(SampleSize(a.type)) * 8;
    std::atomic<bool> notOpaque {false}, notGrey {false};

    ForEachRows(a.width, a.height, [&](int64_t begin, int64_t end) {
        bool opaqueHere = true, greyHere = true;
        for (int64_t y = begin; y < end; ++y) {
            const Pixel8* src = frame.row(int32_t(y));
            if (PackedRgba8(a) && !associated) {
                std::byte* dst = Sample(a, y, 0, 0);
                for (int64_t x = 0; x < a.width; ++x) {
                    uint32_t v;
                    std::memcpy(&v, src + x, 4);
                    v = v >> 8 | v << 24;
                    std::memcpy(dst + 4 * x, &v, 4);
                }
                continue;
            }
            for (int64_t x = 0; x < a.width; ++x) {
                const Pixel8& p = src[x];
                if (!hasAlpha)
                    opaqueHere = opaqueHere && p.alpha == 255;
                if (grey)
                    greyHere = greyHere && p.red == p.green && p.green == p.blue;
                if (a.type == SampleType::UInt8 && !associated) {
                    *Sample(a, y, x, 0) = std::byte(p.red);
                    if (!grey) {
                        *Sample(a, y, x, 1) = std::byte(p.green);
                        *Sample(a, y, x, 2) = std::byte(p.blue);
                    }
                    if (hasAlpha)
                        *Sample(a, y, x, 3) = std::byte(p.alpha);
                    continue;
                }
                float alpha = p.alpha / 255.0f, k = associated ? alpha : 1.0f;
                PutUnit(p.red / 255.0f * k, a.type, Sample(a, y, x, 0), bits);
                if (!grey) {
                    PutUnit(p.green / 255.0f * k, a.type, Sample(a, y, x, 1), bits);
                    PutUnit(p.blue / 255.0f * k, a.type, Sample(a, y, x, 2), bits);
                }
                if (hasAlpha)
                    PutUnit(alpha, a.type, Sample(a, y, x, 3), bits);
            }
        }
        if (!opaqueHere)
            notOpaque = true;
        if (!greyHere)
            notGrey = true;
    });

    std::vector<std::string> notes;
    if (notOpaque)
        notes.push_back("the result is not opaque everywhere, and an RGB array holds no alpha: "
                        "the result's alpha is left out");
    if (notGrey)
        notes.push_back("the result is not grey, and a grey array holds one channel: the "
                        "result's red channel is given");
    return notes;
}

}  // namespace tintpick::python
