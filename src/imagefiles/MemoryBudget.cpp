// MemoryBudget.cpp: a frame's cost, and the shares of a budget.

#include "MemoryBudget.h"

#include "ImageFiles.h"
#include "SourceFile.h"

#include <algorithm>
#include <cmath>

namespace tintpick {

namespace {

uint64_t
Times(uint64_t bytes, double share)
{
    return uint64_t(std::ceil(double(bytes) * share));
}

uint64_t
Product(uint64_t a, uint64_t b)
{
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

thread_local FrameShare* tCurrent = nullptr;

constexpr uint64_t kFrameSlack = uint64_t(2) << 20;

}  // namespace



uint64_t
FrameCost::peak(Moment from) const
{
    using M = Moment;
    uint64_t reading = fileBytes + decodedBytes + reader.bytes(decodedBytes, threads);
    uint64_t making  = decodedBytes + frameBytes;
    uint64_t rendering = keptBytes + uint64_t(framesRendering) * frameBytes;
    uint64_t writing   = keptBytes
                       + std::max(frameBytes + outputBytes,
                                  outputBytes + writer.bytes(outputBytes, threads));
    uint64_t most = writing;
    if (from <= M::Rendering)
        most = std::max(most, rendering);
    if (from <= M::MakingFrame)
        most = std::max(most, making);
    if (from <= M::Reading)
        most = std::max(most, reading);
    // The small change: row buffers, a thread's stack and heap, the
    // libraries' tables.
    return most + kFrameSlack + most / 64;
}



uint64_t
LibraryCost::bytes(uint64_t samples, unsigned t) const
{
    uint64_t most = Times(samples, share) + fixed;
    if (threadShare > 0)
        most = std::min(most, Product(std::max(1u, t), Times(samples, threadShare) + threadFixed));
    return most;
}



// Measured with bench/peak_memory.sh's formats at 3840 x 2160 (noise, so
// that nothing compresses): the peak resident memory of one frame, less the
// process's own, against the samples each library was given. Rounded up.
//
// OpenEXR's line and tile buffers are two for each of the file's threads
// (our own deflating writer's chunks in flight the same), each a chunk's samples and
// its compressor's work, and no more than the file has chunks. Measured as
// the rise of the peak resident memory over the library's call, on the
// bench plates of every layout at 3840 x 2160, 1920 x 1080 and 1280 x 720
// on 1 to 15 threads: on one thread at most 9.4 MB beside a 7 MB picture
// (720p half dwab, whose chunks hold 256 lines); with every chunk in
// flight, 2.17 times the picture reading and 2.33 writing (4K half dwab),
// and more on small pictures, where the compressors' tables tell (720p
// half piz: 29 MB beside a 7 MB picture, writing on 15 threads). A
// thread's share is 0.8 of the picture: on two threads a 1080p dwab frame
// (five chunks of 256 lines, four of them in flight) took 0.7 of it a
// thread, reading and writing, and 12 MiB more for the compressors.
constexpr LibraryCost kOpenExrReader {2.2, 24 << 20, 0.8, 12 << 20};
constexpr LibraryCost kOpenExrWriter {2.4, 24 << 20, 0.8, 12 << 20};

LibraryCost
ReaderCost(std::string_view reader)
{
    if (reader == "png")
        return {0.1, 1 << 20};  // rows go straight into the samples
    if (reader == "jpeg")
        return {1.0, 1 << 20};  // a progressive file's coefficients
    if (reader == "openexr")
        return kOpenExrReader;
    if (reader == "dpx")
        return {0.5, 4 << 20};  // line buffers, per thread
    if (reader == "tiff")
        return {1.0, 4 << 20};  // strips, tiles and planes rearranged
    if (reader == "webp")
        return {1.3, 1 << 20};  // libwebp's picture and its lossless decoder's rows
    // OpenImageIO reads through buffers of its own, some of them a whole
    // frame, besides a chunk of up to 64 MiB.
    return {2.0, 64 << 20};
}

LibraryCost
WriterCost(std::string_view format)
{
    if (format == "png")
        return {2.0, 0};  // the filtered rows and the compressed stream
    if (format == "jpeg")
        return {0.5, 0};
    if (format == "dpx")
        return {1.0, 0};
    // The file goes out as it is encoded: what is held is the buffers.
    if (format == "openexr")
        return kOpenExrWriter;
    if (format == "tiff")
        return {1.5, 0};
    // libwebp's lossless encoder: its own ARGB copy of the picture, hash
    // chains and backward references. Measured on noise (the most) and
    // gradients from 640 x 360 to 7680 x 4320: 8.0 times the picture at 4K
    // and 8K, more at small sizes, where a part of it is fixed (23.7 MiB
    // for a 0.9 MiB picture).
    if (format == "webp")
        return {8.0, 32 << 20};
    return {3.0, 0};
}

uint64_t
LibraryFootprint(std::string_view codec)
{
    // OpenImageIO, loaded for the formats the focused codecs leave to it:
    // its tables and thread pool, measured on a 16 x 16 picture.
    if (codec == "general")
        return uint64_t(160) << 20;
    return 0;
}



uint64_t
MemoryBudget::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

uint64_t
MemoryBudget::mostHeld() const
{
    std::lock_guard lock(m_mutex);
    return m_mostHeld;
}

unsigned
MemoryBudget::mostShares() const
{
    std::lock_guard lock(m_mutex);
    return m_mostShares;
}

bool
MemoryBudget::waited() const
{
    std::lock_guard lock(m_mutex);
    return m_waited;
}

uint64_t
MemoryBudget::lastNeed() const
{
    std::lock_guard lock(m_mutex);
    return m_estimate;
}

uint64_t
MemoryBudget::frameRoom() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes > m_forGood ? m_bytes - m_forGood : 0;
}

void
MemoryBudget::takeForGood(const std::string& what, uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    if (std::find(m_taken.begin(), m_taken.end(), what) != m_taken.end())
        return;
    m_taken.push_back(what);
    bytes = std::min(bytes, m_bytes - m_forGood);
    m_forGood += bytes;
    m_held += bytes;
    m_mostHeld = std::max(m_mostHeld, m_held);
}

bool
MemoryBudget::fits(uint64_t bytes) const
{
    return m_held <= m_bytes && bytes <= m_bytes - m_held;
}



FrameShare::FrameShare(MemoryBudget& budget, std::string name)
    : m_budget(budget), m_name(std::move(name))
{
    MemoryBudget& b = m_budget;
    std::unique_lock lock(b.m_mutex);
    // Frames waiting to grow go first; a frame alone always starts.
    if (b.m_known && b.m_shares > 0 && !b.fits(b.m_estimate))
        b.m_waited = true;
    b.m_changed.wait(lock, [&] {
        if (!b.m_growing.empty())
            return false;
        if (b.m_known)
            return b.m_shares == 0 || b.fits(b.m_estimate);
        return !b.m_probing;
    });
    if (b.m_known) {
        m_held = std::min(b.m_estimate, b.m_bytes - b.m_forGood);
    } else {
        m_probe      = true;
        b.m_probing  = true;
    }
    b.m_held += m_held;
    ++b.m_shares;
    b.m_mostHeld   = std::max(b.m_mostHeld, b.m_held);
    b.m_mostShares = std::max(b.m_mostShares, b.m_shares);
}

FrameShare::~FrameShare()
{
    MemoryBudget& b = m_budget;
    std::lock_guard lock(b.m_mutex);
    b.m_held -= m_held;
    --b.m_shares;
    if (m_probe)
        b.m_probing = false;
    b.m_changed.notify_all();
}

void
FrameShare::need(uint64_t need, uint64_t holding, const std::string& what, bool whole)
{
    MemoryBudget& b = m_budget;
    std::unique_lock lock(b.m_mutex);
    uint64_t room = b.m_bytes - b.m_forGood;
    if (need > room)
        throw ImageError(m_name + ": cannot read: " + what + " need " + FormatBytes(need)
                         + " at once, more than the " + FormatBytes(room)
                         + " a frame may take within " + b.m_limit);
    if (whole) {
        // What the next frames start from: this frame's most, so far.
        m_whole      = std::max(m_whole, need);
        b.m_estimate = m_whole;
        b.m_known    = true;
    }
    if (need <= m_held) {
        b.m_held -= m_held - need;
        m_held = need;
        b.m_changed.notify_all();
        return;
    }
    // Larger than the share: keep what is held already, and wait for room
    // beside the others, or until every frame in flight waits so (those
    // hold their files' bytes alone, so one of them must go on).
    holding = std::min(holding, m_held);
    b.m_held -= m_held - holding;
    m_held          = holding;
    uint64_t ticket = b.m_nextTicket++;
    b.m_growing.push_back(ticket);
    b.m_waited = b.m_waited || !b.fits(need - m_held);
    b.m_changed.notify_all();
    // In the order they came, so that a large frame is not passed for ever.
    b.m_changed.wait(lock, [&] {
        bool allWaiting = b.m_growing.size() == b.m_shares;
        return b.m_growing.front() == ticket && (b.fits(need - m_held) || allWaiting);
    });
    b.m_growing.erase(std::find(b.m_growing.begin(), b.m_growing.end(), ticket));
    b.m_held += need - m_held;
    m_held       = need;
    b.m_mostHeld = std::max(b.m_mostHeld, b.m_held);
    b.m_changed.notify_all();
}

void
FrameShare::declared(std::string_view reader, uint64_t fileBytes, uint64_t width, uint64_t height,
                     uint64_t bytesPerPixel)
{
    if (reader.empty())
        m_budget.takeForGood("general", LibraryFootprint("general"));

    uint64_t pixels  = Product(width, height);
    m_cost.fileBytes       = fileBytes;
    m_cost.decodedBytes    = Product(pixels, bytesPerPixel);
    m_cost.keptBytes       = 0;
    m_cost.frameBytes      = Product(pixels, 4);
    m_cost.outputBytes     = std::max(m_cost.decodedBytes, m_cost.frameBytes);
    m_cost.reader          = ReaderCost(reader);
    m_cost.writer          = WriterCost(writerFormat);
    m_cost.threads         = CodecThreads();
    m_cost.framesRendering = framesRendering;
    need(m_cost.peak(), fileBytes,
         "its " + std::to_string(width) + " x " + std::to_string(height) + " pixels", true);
}

void
FrameShare::decoded(const ImageData& file, const Window& layer, bool kept)
{
    uint64_t layerPixels = Product(uint64_t(layer.width), uint64_t(layer.height));
    FrameCost& c    = m_cost;
    c.fileBytes     = 0;
    c.decodedBytes  = file.pixels.size();
    c.keptBytes     = kept ? file.pixels.size() : 0;
    c.frameBytes    = Product(layerPixels, 4);
    c.outputBytes   = outputBytes ? outputBytes(file, layerPixels)
                                  : std::max(c.decodedBytes, c.frameBytes);
    c.writer        = WriterCost(writerFormat);
    c.threads       = CodecThreads();
    c.framesRendering = framesRendering;
    need(c.peak(FrameCost::Moment::MakingFrame), c.decodedBytes,
         "its " + std::to_string(layer.width) + " x " + std::to_string(layer.height) + " pixels",
         true);
}

void
FrameShare::rendered()
{
    need(m_cost.peak(FrameCost::Moment::Writing), m_held, "its pixels", false);
}



CurrentFrameShare::CurrentFrameShare(FrameShare* share) : m_previous(tCurrent)
{
    tCurrent = share;
}

CurrentFrameShare::~CurrentFrameShare()
{
    tCurrent = m_previous;
}

FrameShare*
CurrentFrameShare::get()
{
    return tCurrent;
}

}  // namespace tintpick
