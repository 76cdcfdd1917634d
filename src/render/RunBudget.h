// RunBudget.h: the threads and the memory a render may take, and what the
// renders one process runs at once share of them.
//
// The CPUs come from CpuCount.h, the memory limit from MemoryLimit.h (read
// once, in the plan); what one frame costs on its way from file to file is
// the image-file library's reckoning (imagefiles/memory/FrameCost.h), which
// the budget made here holds the frames in flight to.

#pragma once

#include "render/MemoryLimit.h"
#include "render/RenderPlan.h"

#include "imagefiles/memory/MemoryBudget.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tintpick {

// The threads a render of `frames` frames uses when asked for `threads`
// (0: as many as this process may run on): at most one per frame.
unsigned ThreadsFor(size_t frames, unsigned threads);

// One budget of threads for a render: the frames in flight, and the
// threads each frame's codecs may use to decode and encode (OpenEXR's
// chunks, PNG's rows, the conversions to and from the 8-bit frame).
// Frames in flight times codec threads stay within `cpus`, the CPUs this
// process may use, and within `threads` (--threads; 0: the CPUs): one frame
// gets all of them, a long sequence a frame per thread with one codec
// thread each, and in between they are shared out. Asking for more frames
// than CPUs gives each frame one codec thread. The render services run
// each frame's fill, copy and blend on its codec threads too (Renderer.h).
struct ThreadBudget {
    unsigned frames       = 1;  // frames in flight
    unsigned codecThreads = 1;  // threads each frame's codecs use
};
ThreadBudget SplitThreads(size_t frames, unsigned threads, unsigned cpus);

// Frame buffers (megabytes each) are taken from and given back to the
// system directly. Left to itself, the C library raises its mmap threshold
// past a frame's size after the first frees, then keeps the freed frames
// in heaps that fragment, so a long run's memory grew with its length
// rather than with the frames in flight (and the process held up to twice
// its memory limit). Called before the first frame; it holds for the rest
// of the process (the Python package calls it at its first render_file).
void KeepFrameMemoryBounded();

// The memory a run's frames share: `limit` less what the process holds
// now, and no more than the address-space and data limits leave once
// `threads` more threads have their stacks, and `renderThreads` more the
// larger stack of a frame's thread (RenderThreadStack); the read limits follow it, with
// `maxPixels` for a frame. Throws UsageError when the limit is not more
// than the process holds already, or those limits leave nothing.
struct RunMemory {
    MemoryLimit limit;
    uint64_t own    = 0;  // held before the first frame
    uint64_t frames = 0;  // what the frames share
    // When an address-space or data limit leaves the frames less than the
    // memory limit does: that limit ("the address-space limit (ulimit -v)
    // of 2.0 GiB").
    std::string boundBy;
    // "--memory-limit 600 MiB", "TINTPICK_MEMORY_LIMIT 2.0 GiB", "the
    // default memory limit of 17 GiB (three quarters of the machine's
    // physical memory of 23 GiB; --memory-limit sets another)", or the
    // address-space limit that binds.
    std::string text() const;
};
RunMemory PlanMemory(const MemoryLimit& limit, uint64_t maxPixels, unsigned threads = 0,
                     unsigned renderThreads = 0);

// The frames that may be in flight at once within the process's limit on
// open files (ulimit -n): each holds up to kFilesPerFrame at once (its
// input or a temporary copy for a reader that opens files by name, the
// socket to its thread's reader process, its output), beside those open
// now and a few for libraries opened on the way. `wanted` when the limit allows them, at least 1. `limit` gets the
// limit when it binds ("ulimit -n 10").
constexpr unsigned kFilesPerFrame = 3;
unsigned FramesWithinOpenFiles(unsigned wanted, std::string* limit = nullptr);

// One render's share of what the renders in flight in this process share:
// the CPUs (each render's frames and codec threads come from the CPUs
// divided by the renders running when it starts, as one render divides
// them between its frames), one memory budget for all their frames (made
// by the first from its plan's memory limit, and kept while any runs), and
// the part of a multi-part file to read, which the image-file library
// takes from a process-wide setting (a render of another part waits until
// those in flight are done). The command runs one render; the Python
// package runs one per render_file call in flight.
class RunShare {
public:
    // Waits for the part; sets the codecs' threads. Throws UsageError for
    // a memory limit below what the process holds.
    explicit RunShare(const RenderPlan& plan);
    ~RunShare();
    RunShare(const RunShare&)            = delete;
    RunShare& operator=(const RunShare&) = delete;

    ThreadBudget threads() const { return m_threads; }
    // When fewer frames are in flight than the CPUs allow because of the
    // limit on open files, a note that says so; else "".
    const std::string& filesNote() const { return m_filesNote; }
    const RunMemory& memory() const;
    MemoryBudget& budget() const;

    // What the caller should be told of the share: "" or that this plan's
    // own memory limit is not the one kept, renders running at once sharing
    // the first one's.
    const std::string& note() const { return m_note; }

    // "" or, once the frames are done, that the memory limit held fewer
    // frames at once than `threads`: "11 frames at once, not 15: a frame
    // takes up to 22 MiB, and --memory-limit 300 MiB leaves 290 MiB for
    // frames".
    std::string framesAtOnceNote(unsigned threads) const;

private:
    ThreadBudget m_threads;
    std::string m_filesNote;
    std::string m_note;
};

}  // namespace tintpick
