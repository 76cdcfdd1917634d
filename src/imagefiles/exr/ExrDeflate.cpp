// ExrDeflate.cpp: ZIP, ZIPS and PXR24 scan-line chunks on libdeflate.

#include "ExrDeflate.h"
#include "ExrMemoryOut.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfVersion.h>

#define IMATH_HALF_NO_LOOKUP_TABLE
#include <Imath/half.h>

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tintpick::exr {

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// libdeflate one level above zlib's (-1 is zlib's 6): at the same number
// it came out up to 0.25% larger than zlib on some pictures (a ramp clamped
// to white, in ZIPS), one above was no larger on any tried, and still
// about 1.6 times as fast as zlib.
int
DeflateLevel(int zlibLevel)
{
    return std::min((zlibLevel < 0 ? 6 : zlibLevel) + 1, 12);
}

// A float as PXR24 keeps it: 24 bits, the significand rounded to 15 bits
// (truncated where rounding would carry into the exponent's all-ones); an
// infinity stays one, a NaN stays a NaN.
uint32_t
Float24(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    uint32_t sign        = bits & 0x80000000u;
    uint32_t exponent    = bits & 0x7f800000u;
    uint32_t significand = bits & 0x007fffffu;
    uint32_t kept;
    if (exponent == 0x7f800000u) {
        kept = exponent >> 8;
        if (significand)
            kept |= (significand >> 8) | ((significand >> 8) == 0);
    } else {
        kept = ((exponent | significand) + (significand & 0x80u)) >> 8;
        if (kept >= 0x7f8000u)
            kept = (exponent | significand) >> 8;
    }
    return (sign >> 8) | kept;
}

void
PutInt32(std::byte* at, int32_t v)
{
    std::memcpy(at, &v, 4);
}

// Where each of the file's channels lies in the picture's pixels, in the
// header's order (which is the order in a line).
struct ChannelSource {
    size_t offset;       // bytes into a pixel
    bool toHalf;         // a half channel of a float picture
    size_t storedSize;   // 2 or 4
};

class ChunkMaker {
public:
    ChunkMaker(const Imf::Header& header, const ImageData& image)
        : m_image(image), m_pxr24(header.compression() == Imf::PXR24_COMPRESSION),
          m_level(DeflateLevel(m_pxr24 ? -1 : header.zipCompressionLevel()))
    {
        const Imath::Box2i& dw = header.dataWindow();
        m_minY           = dw.min.y;
        m_height         = dw.max.y - dw.min.y + 1;
        m_width          = size_t(dw.max.x - dw.min.x + 1);
        m_linesPerChunk  = header.compression() == Imf::ZIPS_COMPRESSION ? 1 : 16;
        size_t sampleSize = SampleSize(image.sample);
        for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
            size_t index = size_t(std::find(image.channels.begin(), image.channels.end(),
                                            std::string(c.name()))
                                  - image.channels.begin());
            bool half = c.channel().type == Imf::HALF;
            m_channels.push_back({index * sampleSize, half && image.sample == SampleType::Float,
                                  half ? size_t(2) : size_t(4)});
            m_lineBytes += m_width * m_channels.back().storedSize;
        }
    }

    int chunks() const { return (m_height + m_linesPerChunk - 1) / m_linesPerChunk; }

    // Chunk `i` as it lies in the file: its first line, its size, its data.
    void make(int i, std::vector<std::byte>& chunk, std::vector<uint8_t>& raw,
              std::vector<uint8_t>& split, libdeflate_compressor* compressor) const
    {
        int firstLine = i * m_linesPerChunk;
        int lines     = std::min(m_linesPerChunk, m_height - firstLine);
        size_t n      = m_lineBytes * size_t(lines);
        raw.resize(n);
        size_t pixelSize = m_image.pixelSize();
        uint8_t* to      = raw.data();
        for (int l = 0; l < lines; ++l) {
            const std::byte* row = m_image.pixels.data()
                                   + size_t(firstLine + l) * m_width * pixelSize;
            for (const ChannelSource& c : m_channels) {
                const std::byte* from = row + c.offset;
                if (c.toHalf) {
                    for (size_t x = 0; x < m_width; ++x, from += pixelSize, to += 2) {
                        float v;
                        std::memcpy(&v, from, 4);
                        uint16_t bits = Imath::half(v).bits();
                        std::memcpy(to, &bits, 2);
                    }
                } else if (c.storedSize == 4) {
                    for (size_t x = 0; x < m_width; ++x, from += pixelSize, to += 4)
                        std::memcpy(to, from, 4);
                } else {
                    for (size_t x = 0; x < m_width; ++x, from += pixelSize, to += 2)
                        std::memcpy(to, from, 2);
                }
            }
        }

        size_t prepared = m_pxr24 ? Pxr24(raw, lines, split) : Zip(raw, split);

        chunk.resize(8 + n);
        PutInt32(chunk.data(), m_minY + firstLine);
        size_t packed = n > 1 ? libdeflate_zlib_compress(compressor, split.data(), prepared,
                                                         chunk.data() + 8, n - 1)
                              : 0;
        if (packed == 0) {  // no smaller: stored as it is
            std::memcpy(chunk.data() + 8, raw.data(), n);
            packed = n;
        }
        PutInt32(chunk.data() + 4, int32_t(packed));
        chunk.resize(8 + packed);
    }

    int level() const { return m_level; }

private:
    // The even bytes, then the odd ones; each as its difference from the
    // one before.
    static size_t Zip(const std::vector<uint8_t>& raw, std::vector<uint8_t>& split)
    {
        size_t n = raw.size();
        split.resize(n);
        uint8_t* even = split.data();
        uint8_t* odd  = split.data() + (n + 1) / 2;
        for (size_t k = 0; k + 1 < n; k += 2) {
            even[k / 2] = raw[k];
            odd[k / 2]  = raw[k + 1];
        }
        if (n % 2)
            even[n / 2] = raw[n - 1];
        for (size_t k = n - 1; k > 0; --k)
            split[k] = uint8_t(split[k] - split[k - 1] + 128);
        return n;
    }

    // Each channel of each line: the differences of its samples (a float's
    // 24 bits), their most significant bytes, then the next, and so on.
    size_t Pxr24(const std::vector<uint8_t>& raw, int lines, std::vector<uint8_t>& planes) const
    {
        planes.resize(raw.size());
        const uint8_t* from = raw.data();
        uint8_t* to         = planes.data();
        for (int l = 0; l < lines; ++l)
            for (const ChannelSource& c : m_channels) {
                uint32_t previous = 0;
                if (c.storedSize == 2) {
                    for (size_t x = 0; x < m_width; ++x, from += 2) {
                        uint16_t bits;
                        std::memcpy(&bits, from, 2);
                        uint32_t d = uint32_t(bits) - previous;
                        previous   = bits;
                        to[x]           = uint8_t(d >> 8);
                        to[m_width + x] = uint8_t(d);
                    }
                    to += 2 * m_width;
                } else {
                    for (size_t x = 0; x < m_width; ++x, from += 4) {
                        float v;
                        std::memcpy(&v, from, 4);
                        uint32_t bits = Float24(v), d = bits - previous;
                        previous = bits;
                        to[x]               = uint8_t(d >> 16);
                        to[m_width + x]     = uint8_t(d >> 8);
                        to[2 * m_width + x] = uint8_t(d);
                    }
                    to += 3 * m_width;
                }
            }
        return size_t(to - planes.data());
    }

    const ImageData& m_image;
    bool m_pxr24;
    int m_level;
    int m_minY = 0, m_height = 0, m_linesPerChunk = 16;
    size_t m_width = 0, m_lineBytes = 0;
    std::vector<ChannelSource> m_channels;
};

// Compresses chunks on `threads` threads, at most a few ahead of the one
// written next, and hands them over in the order asked.
class ChunkPipeline {
public:
    ChunkPipeline(const ChunkMaker& maker, std::vector<int> order, unsigned threads)
        : m_maker(maker), m_order(std::move(order)), m_slots(size_t(threads) * 2)
    {
        // As many workers as the system starts: one is enough (the
        // system may refuse threads under a limit on them or on memory).
        for (unsigned t = 0; t < threads; ++t) {
            try {
                m_workers.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                if (m_workers.empty())
                    throw;
                break;
            }
        }
    }
    ~ChunkPipeline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
    }

    // The k-th chunk in order; rethrows a worker's failure.
    std::vector<std::byte> take(size_t k)
    {
        std::unique_lock lock(m_mutex);
        Slot& slot = m_slots[k % m_slots.size()];
        m_changed.wait(lock, [&] { return slot.ready || m_failure; });
        if (m_failure)
            std::rethrow_exception(m_failure);
        std::vector<std::byte> chunk = std::move(slot.bytes);
        slot.ready = false;
        ++m_taken;
        lock.unlock();
        m_changed.notify_all();
        return chunk;
    }

private:
    struct Slot {
        std::vector<std::byte> bytes;
        bool ready = false;
    };

    void work()
    {
        std::vector<uint8_t> raw, split;
        std::vector<std::byte> chunk;
        try {
            Compressor compressor(libdeflate_alloc_compressor(m_maker.level()));
            if (!compressor)
                throw std::bad_alloc();
            for (;;) {
                size_t k;
                {
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [&] {
                        return m_stop || m_next >= m_order.size()
                               || m_next < m_taken + m_slots.size();
                    });
                    if (m_stop || m_next >= m_order.size())
                        return;
                    k = m_next++;
                }
                m_maker.make(m_order[k], chunk, raw, split, compressor.get());
                {
                    std::lock_guard lock(m_mutex);
                    Slot& slot = m_slots[k % m_slots.size()];
                    slot.bytes = std::move(chunk);
                    slot.ready = true;
                }
                m_changed.notify_all();
            }
        } catch (...) {
            {
                std::lock_guard lock(m_mutex);
                if (!m_failure)
                    m_failure = std::current_exception();
            }
            m_changed.notify_all();
        }
    }

    const ChunkMaker& m_maker;
    std::vector<int> m_order;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Slot> m_slots;
    size_t m_next = 0, m_taken = 0;
    bool m_stop = false;
    std::exception_ptr m_failure;
    // Last, so that they are joined before the rest goes.
    std::vector<std::jthread> m_workers;
};

}  // namespace



bool
WritesDeflatedScanLines(const Imf::Header& header, const ImageData& image)
{
    Imf::Compression c = header.compression();
    bool layout = std::endian::native == std::endian::little && !header.hasTileDescription()
                  && (c == Imf::ZIP_COMPRESSION || c == Imf::ZIPS_COMPRESSION
                      || c == Imf::PXR24_COMPRESSION)
                  && (header.lineOrder() == Imf::INCREASING_Y
                      || header.lineOrder() == Imf::DECREASING_Y)
                  && (image.sample == SampleType::Half || image.sample == SampleType::Float)
                  && image.parts <= 1;
    // Every channel the picture's, whole, half or float from a picture that holds it.
    for (auto ch = header.channels().begin(); layout && ch != header.channels().end(); ++ch) {
        const Imf::Channel& channel = ch.channel();
        layout = std::find(image.channels.begin(), image.channels.end(), ch.name())
                     != image.channels.end()
                 && channel.xSampling == 1 && channel.ySampling == 1
                 && (channel.type == Imf::HALF
                     || (channel.type == Imf::FLOAT && image.sample == SampleType::Float));
    }
    return layout;
}



bool
WriteDeflatedScanLines(Imf::OStream& out, const Imf::Header& header, const ImageData& image,
                       unsigned threads)
{
    ChunkMaker maker(header, image);
    int chunks = maker.chunks();

    // What the library writes before the first chunk: the version, the
    // header and a table of zeros, where it leaves them for chunks to come.
    std::vector<std::byte> startBytes;
    MemoryOut start(startBytes);
    {
        Imf::OutputFile probe(start, header, 0);
    }
    size_t table = size_t(chunks) * 8;
    int version  = 0;
    if (startBytes.size() >= 8 + table)
        std::memcpy(&version, startBytes.data() + 4, 4);
    if (startBytes.size() < 8 + table || (version & Imf::MULTI_PART_FILE_FLAG)
        || std::any_of(startBytes.end() - ptrdiff_t(table), startBytes.end(),
                       [](std::byte c) { return c != std::byte {0}; }))
        return false;
    uint64_t base    = out.tellp();
    uint64_t tableAt = base + startBytes.size() - table;
    out.write(reinterpret_cast<const char*>(startBytes.data()), int(startBytes.size()));

    std::vector<int> order(static_cast<size_t>(chunks));
    for (int i = 0; i < chunks; ++i)
        order[size_t(i)] = header.lineOrder() == Imf::DECREASING_Y ? chunks - 1 - i : i;
    std::vector<uint64_t> offsets(static_cast<size_t>(chunks));
    auto put = [&](int i, const std::vector<std::byte>& chunk) {
        offsets[size_t(i)] = out.tellp();
        out.write(reinterpret_cast<const char*>(chunk.data()), int(chunk.size()));
    };
    if (threads <= 1) {
        Compressor compressor(libdeflate_alloc_compressor(maker.level()));
        if (!compressor)
            throw std::bad_alloc();
        std::vector<uint8_t> raw, split;
        std::vector<std::byte> chunk;
        for (int i : order) {
            maker.make(i, chunk, raw, split, compressor.get());
            put(i, chunk);
        }
    } else {
        ChunkPipeline pipeline(maker, order, threads);
        for (size_t k = 0; k < order.size(); ++k)
            put(order[k], pipeline.take(k));
    }

    uint64_t end = out.tellp();
    out.seekp(tableAt);
    out.write(reinterpret_cast<const char*>(offsets.data()), int(table));
    out.seekp(end);
    return true;
}

}  // namespace tintpick::exr
