// ArrayFrames.cpp: strided arrays to frames and back, on all cores.

#include "ArrayFrames.h"

#include "imagefiles/core/SampleValues.h"
#include "refhost/PixelServices.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

namespace tintpick::python {

namespace {

// Given to both the aligned new[] in NewStorage and the delete[] in FreePixels, which must name
// the same alignment.
constexpr std::align_val_t kAlignment {64};

// Frames of this many bytes and more are mapped from the system.
constexpr size_t kMappedBytes = size_t(1) << 20;

// Rounds up to whole pages: with 4096-byte pages, 1048577 bytes become 1052672. The rounded size
// is also the key by which FramePool matches a free mapping to a request.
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
        // Huge pages where the system gives them on request (as NumPy asks
        // for its large arrays): a 4K frame in 4 KiB pages is 8100 of them,
        // and every pass over it misses the TLB at each.
        ::madvise(p, mapped, MADV_HUGEPAGE);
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
    // Below the threshold `rows` runs once, in the caller. Above it, calls run at the same time on
    // separate row ranges, so whatever they share must be atomic.
    if (width * height * 4 < refhost::kParallelBytes) {
        rows(int64_t {0}, height);
        return;
    }
    // A row wider than a chunk makes the quotient 0, and blocked_range needs a grain of at least
    // 1. The inner max keeps a zero width from dividing by zero.
    int64_t grain = std::max<int64_t>(1, refhost::kParallelChunkPixels / std::max<int64_t>(1, width));
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, height, grain),
                      [&](const tbb::blocked_range<int64_t>& r) { rows(r.begin(), r.end()); });
}

// Strides count bytes, not samples, so the address holds for any sample type and for rows with
// gaps between them.
std::byte*
Sample(const ArrayLayout& a, int64_t y, int64_t x, int c)
{
    return a.data + y * a.rowStride + x * a.pixelStride + c * a.sampleStride;
}

// R, G, B, A bytes to the frame's A, R, G, B (`ToFrame`), or back: a
// rotation of each little-endian word by one byte, over `words` words. A
// loop of its own, on pointers that cannot alias, so that the compiler
// turns it into vector code.
template <bool ToFrame>
void
RotateWords(const std::byte* __restrict src, std::byte* __restrict dst, int64_t words)
{
    for (int64_t i = 0; i < words; ++i) {
        uint32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        v = ToFrame ? (v << 8 | v >> 24) : (v >> 8 | v << 24);
        std::memcpy(dst + 4 * i, &v, 4);
    }
}

// The same for a frame larger than the caches, with stores that go
// straight to memory (as memcpy's own for such sizes) rather than reading
// each line of the destination in first: a third less memory traffic.
template <bool ToFrame>
void
RotateWordsStreaming(const std::byte* __restrict src, std::byte* __restrict dst, int64_t words)
{
#if defined(__SSE2__)
    int64_t i = 0;
    for (; i < words && (reinterpret_cast<uintptr_t>(dst + 4 * i) & 15) != 0; ++i)
        RotateWords<ToFrame>(src + 4 * i, dst + 4 * i, 1);
    if ((reinterpret_cast<uintptr_t>(dst + 4 * i) & 3) != 0) {  // never word-aligned
        RotateWords<ToFrame>(src + 4 * i, dst + 4 * i, words - i);
        return;
    }
    for (; i + 4 <= words; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        v = ToFrame ? _mm_or_si128(_mm_slli_epi32(v, 8), _mm_srli_epi32(v, 24))
                    : _mm_or_si128(_mm_srli_epi32(v, 8), _mm_slli_epi32(v, 24));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 4 * i), v);
    }
    RotateWords<ToFrame>(src + 4 * i, dst + 4 * i, words - i);
    _mm_sfence();  // seen by the threads that read the frame next
#else
    RotateWords<ToFrame>(src, dst, words);
#endif
}

// Frames of this many bytes and more are written with streaming stores:
// past half the last-level cache of today's machines they would not stay
// in it for the next pass anyway.
constexpr int64_t kStreamingBytes = int64_t(16) << 20;

bool
PackedRgba8(const ArrayLayout& a)
{
    return a.type == ArraySample::UInt8 && a.channels == 4 && a.sampleStride == 1
           && a.pixelStride == 4;
}

// The file sample type an array's samples are converted as (a double as a
// float, once it is made one).
SampleType
FileSample(ArraySample t)
{
    switch (t) {
    case ArraySample::UInt8: return SampleType::UInt8;
    case ArraySample::UInt16: return SampleType::UInt16;
    case ArraySample::Half: return SampleType::Half;
    case ArraySample::Float:
    case ArraySample::Double: return SampleType::Float;
    }
    return SampleType::UInt8;
}

// A float sample's kind, for the counts; the worst one of a pixel wins.
enum class Odd : uint8_t { None, Clipped, Infinite, NotANumber };

// The sample at `p` as a value where 1 is full scale, and what is odd
// about it. A double beyond float's range is held to 2 (or -2) first, so
// that it is clipped as the finite value it is.
float
ReadUnit(const std::byte* p, ArraySample t, Odd& odd)
{
    float v;
    if (t == ArraySample::Double) {
        double d;
        std::memcpy(&d, p, 8);
        v = std::isfinite(d) ? float(std::clamp(d, -2.0, 2.0)) : float(d);
    } else {
        v = GetUnit(p, FileSample(t));
    }
    if (std::isnan(v))
        odd = Odd::NotANumber;
    else if (std::isinf(v))
        odd = std::max(odd, Odd::Infinite);
    return v;
}

// The sample at `p` as the frame's byte.
uint8_t
ReadByte(const std::byte* p, ArraySample t, Odd& odd)
{
    bool clipped = false;
    if (t == ArraySample::UInt8 || t == ArraySample::UInt16)
        return SampleToByte(p, FileSample(t), clipped);
    uint8_t b = UnitToByte(ReadUnit(p, t, odd), clipped);
    if (clipped)
        odd = std::max(odd, Odd::Clipped);
    return b;
}

uint8_t
UnitByte(float v, Odd& odd)
{
    bool clipped = false;
    uint8_t b    = UnitToByte(v, clipped);
    if (clipped)
        odd = std::max(odd, Odd::Clipped);
    return b;
}

// Stores k / 255 in the array's type; associated colour is multiplied by
// alpha / 255 (in float, as a file's samples are, or in double).
void
WriteByte(uint8_t k, uint8_t alpha, bool associated, ArraySample t, std::byte* p)
{
    if (t == ArraySample::Double) {
        double d = k / 255.0 * (associated ? alpha / 255.0 : 1.0);
        std::memcpy(p, &d, 8);
        return;
    }
    PutUnit(k / 255.0f * (associated ? alpha / 255.0f : 1.0f), FileSample(t), p, 16);
}

int
AlphaChannel(const ArrayLayout& a)
{
    return a.channels == 4 ? 3 : a.channels == 2 ? 1 : -1;
}

}  // namespace



size_t
ArraySampleSize(ArraySample t)
{
    return t == ArraySample::Double ? 8 : SampleSize(FileSample(t));
}



void
FreePixels::operator()(Pixel8* p) const
{
    if (mappedBytes)
        ::munmap(p, mappedBytes);
    else
        ::operator delete[](p, kAlignment);
}



// Small requests bypass the pool and its counts, just as give() ignores them. A larger one reuses
// a free mapping of exactly the same rounded size, still holding its former pixels, or else maps a
// new one after the lock is released.
PixelStorage
FramePool::take(size_t bytes)
{
    if (bytes < kMappedBytes)
        return NewStorage(bytes);
    size_t mapped = MappedSize(bytes);
    {
        std::lock_guard lock(m_mutex);
        // The peak of mappings out at once later caps how many give() keeps: if two frames were in
        // use together, up to two wait for reuse.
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



// Keeps free mappings of one size only, that of the latest returned. When the frame size changes,
// the first return evicts the old ones.
void
FramePool::give(PixelStorage storage)
{
    size_t mapped = storage.get_deleter().mappedBytes;
    if (!mapped)
        return;
    // Declared before the lock, so it is destroyed after it: locals die in reverse order.
    std::vector<PixelStorage> dropped;  // unmapped outside the lock
    std::lock_guard lock(m_mutex);
    --m_inUse;
    for (PixelStorage& s : m_free)
        if (s.get_deleter().mappedBytes != mapped)
            dropped.push_back(std::move(s));
    // Moving a storage out leaves a null entry behind, which must go before the size is compared
    // with the cap.
    std::erase_if(m_free, [](const PixelStorage& s) { return !s; });
    if (m_free.size() < m_mostInUse)
        m_free.push_back(std::move(storage));
}



// Frees only the idle mappings. Frames still in use keep theirs and may return them later, so the
// counts stay as they are.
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
    // Widened before multiplying: 32768 x 32768 pixels take 4 GiB, more than 32 bits can count.
    size_t bytes = size_t(width) * size_t(height) * sizeof(Pixel8);
    m_pixels     = pool ? pool->take(bytes) : NewStorage(bytes);
}



// The pool is held by plain pointer, so it must outlive each frame made from it.
FrameBuffer::~FrameBuffer()
{
    if (m_pool && m_pixels)
        m_pool->give(std::move(m_pixels));
}



// A view without ownership, valid only while this frame lives. Rows are packed, with no padding
// between them.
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



InputCounts
ArrayToFrame(const ArrayLayout& a, bool premultiplied, FrameBuffer& frame)
{
    const int alphaAt = AlphaChannel(a);
    const bool divide = premultiplied && alphaAt >= 0;
    const bool grey   = a.channels <= 2;
    const int red = 0, green = grey ? 0 : 1, blue = grey ? 0 : 2;
    std::atomic<long> clipped {0}, notANumber {0}, infinite {0};

    ForEachRows(a.width, a.height, [&](int64_t begin, int64_t end) {
        long clippedHere = 0, nanHere = 0, infiniteHere = 0;
        for (int64_t y = begin; y < end; ++y) {
            Pixel8* dst = frame.row(int32_t(y));
            if (PackedRgba8(a) && !divide) {
                auto* to = reinterpret_cast<std::byte*>(dst);
                if (a.width * a.height * 4 >= kStreamingBytes)
                    RotateWordsStreaming<true>(Sample(a, y, 0, 0), to, a.width);
                else
                    RotateWords<true>(Sample(a, y, 0, 0), to, a.width);
                continue;
            }
            for (int64_t x = 0; x < a.width; ++x) {
                Odd odd    = Odd::None;
                Pixel8& p  = dst[x];
                if (!divide) {
                    p.red   = ReadByte(Sample(a, y, x, red), a.type, odd);
                    p.green = grey ? p.red : ReadByte(Sample(a, y, x, green), a.type, odd);
                    p.blue  = grey ? p.red : ReadByte(Sample(a, y, x, blue), a.type, odd);
                    p.alpha = alphaAt >= 0 ? ReadByte(Sample(a, y, x, alphaAt), a.type, odd) : 255;
                } else {
                    float alpha = ReadUnit(Sample(a, y, x, alphaAt), a.type, odd);
                    auto colour = [&](int c) {
                        float v = ReadUnit(Sample(a, y, x, c), a.type, odd);
                        return UnitByte(alpha > 0.0f ? v / alpha : v, odd);
                    };
                    p.red   = colour(red);
                    p.green = grey ? p.red : colour(green);
                    p.blue  = grey ? p.red : colour(blue);
                    p.alpha = UnitByte(alpha, odd);
                }
                clippedHere += odd == Odd::Clipped;
                infiniteHere += odd == Odd::Infinite;
                nanHere += odd == Odd::NotANumber;
            }
        }
        clipped += clippedHere;
        notANumber += nanHere;
        infinite += infiniteHere;
    });
    return {clipped.load(), notANumber.load(), infinite.load()};
}



std::vector<std::string>
FrameToArray(const FrameBuffer& frame, bool premultiplied, const ArrayLayout& a)
{
    const int alphaAt     = AlphaChannel(a);
    const bool associated = premultiplied && alphaAt >= 0;
    const bool grey       = a.channels <= 2;
    std::atomic<bool> notOpaque {false}, notGrey {false};

    ForEachRows(a.width, a.height, [&](int64_t begin, int64_t end) {
        bool opaqueHere = true, greyHere = true;
        for (int64_t y = begin; y < end; ++y) {
            const Pixel8* src = frame.row(int32_t(y));
            if (PackedRgba8(a) && !associated) {
                auto* from = reinterpret_cast<const std::byte*>(src);
                if (a.width * a.height * 4 >= kStreamingBytes)
                    RotateWordsStreaming<false>(from, Sample(a, y, 0, 0), a.width);
                else
                    RotateWords<false>(from, Sample(a, y, 0, 0), a.width);
                continue;
            }
            for (int64_t x = 0; x < a.width; ++x) {
                const Pixel8& p = src[x];
                if (alphaAt < 0)
                    opaqueHere = opaqueHere && p.alpha == 255;
                if (grey)
                    greyHere = greyHere && p.red == p.green && p.green == p.blue;
                if (a.type == ArraySample::UInt8 && !associated) {
                    *Sample(a, y, x, 0) = std::byte(p.red);
                    if (!grey) {
                        *Sample(a, y, x, 1) = std::byte(p.green);
                        *Sample(a, y, x, 2) = std::byte(p.blue);
                    }
                    if (alphaAt >= 0)
                        *Sample(a, y, x, alphaAt) = std::byte(p.alpha);
                    continue;
                }
                WriteByte(p.red, p.alpha, associated, a.type, Sample(a, y, x, 0));
                if (!grey) {
                    WriteByte(p.green, p.alpha, associated, a.type, Sample(a, y, x, 1));
                    WriteByte(p.blue, p.alpha, associated, a.type, Sample(a, y, x, 2));
                }
                if (alphaAt >= 0)
                    WriteByte(p.alpha, p.alpha, false, a.type, Sample(a, y, x, alphaAt));
            }
        }
        if (!opaqueHere)
            notOpaque = true;
        if (!greyHere)
            notGrey = true;
    });

    std::vector<std::string> notes;
    if (notOpaque)
        notes.push_back(std::string("the result is not opaque everywhere, and ")
                        + (grey ? "a grey" : "an RGB")
                        + " array holds no alpha: the result's alpha is left out");
    if (notGrey)
        notes.push_back(std::string("the result is not grey, and ")
                        + (alphaAt >= 0 ? "a grey-and-alpha array holds one colour channel"
                                        : "a grey array holds one channel")
                        + ": the result's red channel is given");
    return notes;
}

}  // namespace tintpick::python
