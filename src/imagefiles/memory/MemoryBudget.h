// MemoryBudget.h: a budget of memory that the frames in flight share.
//
// What one frame takes at each moment of its way comes from FrameCost.h.
//
// A MemoryBudget is shared by the frames of one run. Each frame holds a
// FrameShare from before its file is read until it is written: a share
// starts at what the last frame needed and is set to the frame's own need
// as soon as its header is read (SourceFile::checkDeclaredSize) and again
// once it is decoded (ReadImage), each time before the pixels are
// allocated. A frame waits while its need does not fit beside the shares
// of the frames in flight, so the frames in flight are as many as the
// budget holds; a frame that alone needs more than the whole budget is
// refused with a message naming what it needs and the limit. While no
// frame of the run has been measured yet, one reads its header and the
// others wait for its figure.
//
// When frames of one run differ in size and a larger one waits for room,
// it keeps only its file's bytes in its share; should every frame in
// flight be waiting so, the one that has waited longest goes on.
//
// The module renders in the same process, and its own memory counts too.
// A budget told to (measureModule) keeps the first frame alone until it
// has rendered and the memory its render took has been measured
// (FrameShare::moduleUsed); every frame's need includes that from then on,
// so the frames in flight are fewer by it, and a frame whose need with it
// exceeds the budget is refused.

#pragma once

#include "FrameCost.h"
#include "imagefiles/core/ImageData.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tintpick {

class MemoryBudget {
public:
    // `limit` names the limit the budget comes from, for messages:
    // "--memory-limit 600 MiB".
    explicit MemoryBudget(uint64_t bytes, std::string limit = "the memory limit")
        : m_bytes(bytes), m_limit(std::move(limit))
    {
    }
    MemoryBudget(const MemoryBudget&)            = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    uint64_t bytes() const { return m_bytes; }
    // The shares held now, and the most they ever added up to.
    uint64_t held() const;
    uint64_t mostHeld() const;
    // The most frames that held a share at once; whether a frame ever
    // waited for room, and what the last frame measured needs.
    unsigned mostShares() const;
    bool waited() const;
    uint64_t lastNeed() const;
    // What one frame may need: the budget less what is taken for good.
    uint64_t frameRoom() const;
    // Takes `bytes` out of the budget for good, once for each `what` (a
    // library's own memory, the first time it is used).
    void takeForGood(const std::string& what, uint64_t bytes);
    // The first frame is to measure what the module's render takes before
    // any other starts.
    void measureModule();
    // What a render of the module takes of its own, as measured (0 before).
    uint64_t moduleBytes() const;

private:
    friend class FrameShare;

    bool fits(uint64_t bytes) const;  // with m_mutex held

    const uint64_t m_bytes;
    const std::string m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_held = 0, m_mostHeld = 0, m_forGood = 0;
    unsigned m_mostShares = 0;
    bool m_waited         = false;
    uint64_t m_estimate  = 0;  // the need of the last frame measured
    bool m_known         = false;
    bool m_probing       = false;
    bool m_awaitModule   = false;  // the probe measures the module
    bool m_moduleKnown   = false;
    uint64_t m_module    = 0;      // a render's own memory
    unsigned m_shares    = 0;  // frames holding a share
    uint64_t m_nextTicket = 0;
    std::deque<uint64_t> m_growing;  // frames waiting to grow, oldest first
    std::vector<std::string> m_taken;  // what takeForGood has taken
};

// One frame's share of a budget; released when it goes.
class FrameShare {
public:
    // Waits until a frame like the last one measured fits beside the
    // others, or none is in flight. `name` is the input, for messages.
    FrameShare(MemoryBudget& budget, std::string name);
    ~FrameShare();
    FrameShare(const FrameShare&)            = delete;
    FrameShare& operator=(const FrameShare&) = delete;

    // Sets the share to `need`, the most the frame holds from now on,
    // waiting while that does not fit; `holding` is what it already holds
    // (its file's bytes), kept in the share while it waits. Throws
    // ImageError "NAME: cannot read: WHAT need N at once, more than the
    // R a frame may take within LIMIT" when need > the budget, with `what`
    // such as "its 3840 x 2160 pixels".
    // `whole`: `need` counts the frame's whole way, so that the next
    // frames start from it.
    void need(uint64_t need, uint64_t holding, const std::string& what, bool whole = false);

    // The moments of a frame, as FrameCost counts them, each with the
    // threads its file is given (CodecThreads()). The header's sizes
    // (before the samples are allocated), read by `reader` (as ReaderCost
    // names it) from a file of `fileBytes`:
    void declared(std::string_view reader, uint64_t fileBytes, uint64_t width, uint64_t height,
                  uint64_t bytesPerPixel, unsigned threads);
    // The file decoded, before the frame of `layer` is made of it; `kept`:
    // whether its samples are kept for writing.
    void decoded(const ImageData& file, const Window& layer, bool kept, unsigned threads);
    // Rendered: what writing holds.
    void rendered();
    // Whether this frame is to measure the module's render.
    bool measuresModule() const;
    // The module's render took `bytes` of its own memory (`what`: "one
    // render of 64 x 48 pixels"); from now on every frame's need includes
    // it. Throws ImageError "NAME: cannot render: ..." when this frame's
    // need with it exceeds the budget.
    void moduleUsed(uint64_t bytes, const std::string& what);

    uint64_t bytes() const { return m_held; }
    MemoryBudget& budget() { return m_budget; }
    // The most the frame needs at once, as far as measured.
    uint64_t most() const { return m_whole; }
    const FrameCost& cost() const { return m_cost; }

    // What reading a frame needs to know of its writing, set by the
    // program before the frame is read: the output's format, the frames
    // held while rendering, and the size of the picture built for the
    // writer from the decoded file (empty: the larger of the decoded
    // samples and the frame).
    std::string writerFormat;
    unsigned framesRendering = 2;
    std::function<uint64_t(const ImageData& file, uint64_t layerPixels)> outputBytes;

private:
    MemoryBudget& m_budget;
    std::string m_name;
    uint64_t m_held  = 0;
    uint64_t m_whole = 0;  // the most this frame needs, as far as known
    bool m_probe     = false;
    FrameCost m_cost;
};

// The share the reads on this thread belong to, while a scope is alive.
class CurrentFrameShare {
public:
    explicit CurrentFrameShare(FrameShare* share);
    ~CurrentFrameShare();
    CurrentFrameShare(const CurrentFrameShare&)            = delete;
    CurrentFrameShare& operator=(const CurrentFrameShare&) = delete;
    static FrameShare* get();

private:
    FrameShare* m_previous;
};

}  // namespace tintpick
