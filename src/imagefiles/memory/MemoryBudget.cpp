// MemoryBudget.cpp: the shares of a budget.

#include "MemoryBudget.h"

#include "imagefiles/core/ImageError.h"
#include "imagefiles/core/SourceFile.h"

#include <algorithm>

namespace tintpick {

namespace {

// Each thread has its own pointer, so a scope opened on one thread is not seen by another: a
// thread that reads for a frame must open its own CurrentFrameShare. Null outside every scope.
thread_local FrameShare* tCurrent = nullptr;

}  // namespace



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

// Neither waits nor refuses: the shares already given stay as they are, so m_held may pass m_bytes
// until frames let go of some.
void
MemoryBudget::takeForGood(const std::string& what, uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    if (std::find(m_taken.begin(), m_taken.end(), what) != m_taken.end())
        return;
    m_taken.push_back(what);
    // Capped at what is left, so m_forGood never exceeds m_bytes and the subtractions of the two
    // cannot wrap.
    bytes = std::min(bytes, m_bytes - m_forGood);
    m_forGood += bytes;
    m_held += bytes;
    m_mostHeld = std::max(m_mostHeld, m_held);
}

// Only the probing frame measures, so this must be called before the first frame's need is known;
// later it has no effect.
void
MemoryBudget::measureModule()
{
    std::lock_guard lock(m_mutex);
    m_awaitModule = true;
}

uint64_t
MemoryBudget::moduleBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_module;
}

bool
MemoryBudget::fits(uint64_t bytes) const
{
    // The first test guards the subtraction, which would wrap to a huge room when m_held is over
    // the budget.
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
    // The order of the tests matters: growing frames block every start, then an unmeasured module
    // does, and only then is the estimate tried. With no estimate yet, one frame passes as the
    // probe and the rest sleep until it sets m_known or goes.
    b.m_changed.wait(lock, [&] {
        if (!b.m_growing.empty())
            return false;
        if (b.m_awaitModule && b.m_probing && !b.m_moduleKnown)
            return false;
        if (b.m_known) {
            bool go    = b.m_shares == 0 || b.fits(b.m_estimate);
            b.m_waited = b.m_waited || !go;
            return go;
        }
        return !b.m_probing;
    });
    if (b.m_known) {
        // The estimate can exceed the room when moduleUsed has refused a frame, hence the cap.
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
    // A probe that fails before measuring hands its role to the next waiting frame.
    if (m_probe)
        b.m_probing = false;
    // Waiters sleep on different conditions, so all are woken; waking one could pick a frame that
    // still cannot go.
    b.m_changed.notify_all();
}

// Shrinking returns at once; growing gives up all but `holding` and queues. With a budget of 600
// and shares of 200 and 300, the first asking for 350 while holding 40 drops the total to 340; its
// further 310 do not fit in the 260 left, so it waits for the other frame.
void
FrameShare::need(uint64_t need, uint64_t holding, const std::string& what, bool whole)
{
    MemoryBudget& b = m_budget;
    std::unique_lock lock(b.m_mutex);
    uint64_t room = b.m_bytes - b.m_forGood;
    // The module's render comes on top of the frame's own, once measured.
    need += b.m_module;
    if (need > room)
        throw ImageError(m_name + ": cannot read: " + what
                         + (b.m_module > 0 ? " and the module's render (" + FormatBytes(b.m_module) + " of its own)" : "")
                         + " need " + FormatBytes(need) + " at once, more than the " + FormatBytes(room)
                         + " a frame may take within " + b.m_limit);
    if (whole) {
        // What the next frames start from: this frame's most, so far.
        m_whole      = std::max(m_whole, need);
        // Replaced, not raised: a small frame after a large one lowers what the next frames start
        // from.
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
        // When every share is queued, none would release anything, so the oldest goes on even if
        // the total then passes the budget. No new frame can join meanwhile, as the constructor
        // waits for an empty queue.
        bool allWaiting = b.m_growing.size() == b.m_shares;
        return b.m_growing.front() == ticket && (b.fits(need - m_held) || allWaiting);
    });
    b.m_growing.erase(std::find(b.m_growing.begin(), b.m_growing.end(), ticket));
    b.m_held += need - m_held;
    m_held       = need;
    b.m_mostHeld = std::max(b.m_mostHeld, b.m_held);
    // The next ticket is now at the front, and frames waiting to start may find the queue empty.
    b.m_changed.notify_all();
}

bool
FrameShare::measuresModule() const
{
    std::lock_guard lock(m_budget.m_mutex);
    return m_probe && m_budget.m_awaitModule && !m_budget.m_moduleKnown;
}

// The share itself does not grow here; the next call of need() adds m_module to it.
void
FrameShare::moduleUsed(uint64_t bytes, const std::string& what)
{
    MemoryBudget& b = m_budget;
    std::lock_guard lock(b.m_mutex);
    b.m_module      = bytes;
    b.m_moduleKnown = true;
    uint64_t room   = b.m_bytes - b.m_forGood;
    uint64_t need   = m_whole + bytes;
    b.m_estimate    = std::max(b.m_estimate, need);
    b.m_known       = true;
    // Everything is recorded and the waiters woken before the refusal below, so they go on with
    // the figure even if this frame fails.
    b.m_changed.notify_all();
    if (need > room)
        throw ImageError(m_name + ": cannot render: the module took " + FormatBytes(bytes)
                         + " of its own for " + what + "; with the frame's " + FormatBytes(m_whole)
                         + " that is " + FormatBytes(need) + " at once, more than the "
                         + FormatBytes(room) + " a frame may take within " + b.m_limit);
}

void
FrameShare::declared(std::string_view reader, uint64_t fileBytes, uint64_t width, uint64_t height,
                     uint64_t bytesPerPixel, unsigned threads)
{
    if (reader.empty())
        m_budget.takeForGood("general", LibraryFootprint("general"));

    uint64_t pixels  = CappedProduct(width, height);
    m_cost.fileBytes       = fileBytes;
    m_cost.decodedBytes    = CappedProduct(pixels, bytesPerPixel);
    m_cost.keptBytes       = 0;
    m_cost.frameBytes      = CappedProduct(pixels, 4);
    // For 3840 x 2160 pixels of 8 bytes, the samples take 66,355,200 bytes and the 8-bit frame
    // 33,177,600, so the samples count.
    m_cost.outputBytes     = std::max(m_cost.decodedBytes, m_cost.frameBytes);
    m_cost.reader          = ReaderCost(reader);
    m_cost.writer          = WriterCost(writerFormat);
    m_cost.threads         = threads;
    m_cost.framesRendering = framesRendering;
    need(m_cost.peak(), fileBytes,
         "its " + std::to_string(width) + " x " + std::to_string(height) + " pixels", true);
}

// Replaces the header's figures with the real sizes. The file's bytes count as gone, so a wait
// here keeps the decoded samples in the share instead.
void
FrameShare::decoded(const ImageData& file, const Window& layer, bool kept, unsigned threads)
{
    uint64_t layerPixels = CappedProduct(uint64_t(layer.width), uint64_t(layer.height));
    FrameCost& c    = m_cost;
    c.fileBytes     = 0;
    c.decodedBytes  = file.pixels.size();
    c.keptBytes     = kept ? file.pixels.size() : 0;
    c.frameBytes    = CappedProduct(layerPixels, 4);
    c.outputBytes   = outputBytes ? outputBytes(file, layerPixels)
                                  : std::max(c.decodedBytes, c.frameBytes);
    c.writer        = WriterCost(writerFormat);
    c.threads       = threads;
    c.framesRendering = framesRendering;
    need(c.peak(FrameCost::Moment::MakingFrame), c.decodedBytes,
         "its " + std::to_string(layer.width) + " x " + std::to_string(layer.height) + " pixels",
         true);
}

void
FrameShare::rendered()
{
    // Not `whole`: the writing stage alone would understate what the next frames need. Passing
    // m_held as `holding` means nothing is given up if the share must grow, as it may once the
    // module's memory is added.
    need(m_cost.peak(FrameCost::Moment::Writing), m_held, "its pixels", false);
}



CurrentFrameShare::CurrentFrameShare(FrameShare* share) : m_previous(tCurrent)
{
    tCurrent = share;
}

CurrentFrameShare::~CurrentFrameShare()
{
    // Restoring the previous pointer lets scopes nest, provided they end in reverse order on the
    // thread that opened them.
    tCurrent = m_previous;
}

FrameShare*
CurrentFrameShare::get()
{
    return tCurrent;
}

}  // namespace tintpick
