// RunBudget.cpp: threads and memory for a render, and the renders in
// flight sharing them.

#include "render/RunBudget.h"

#include "render/CpuCount.h"
#include "render/ModuleCrash.h"

#include "controls/UsageError.h"
#include "imagefiles/codecs/ImageCodecs.h"
#include "imagefiles/core/SourceFile.h"
#include "imagefiles/memory/AddressSpace.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tintpick {

namespace {

// What the renders in flight share, for the life of the process.
struct InFlight {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned renders = 0;
    std::string part;
    RunMemory memory;
    std::unique_ptr<MemoryBudget> budget;
};
InFlight gInFlight;

}  // namespace



unsigned
ThreadsFor(size_t frames, unsigned threads)
{
    if (threads == 0)
        threads = UsableCpus();
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, frames)));
}



ThreadBudget
SplitThreads(size_t frames, unsigned threads, unsigned cpus)
{
    cpus = std::max(1u, cpus);
    // --threads bounds every thread: the frames in flight and their codec
    // threads share it, within the CPUs.
    unsigned all = threads == 0 ? cpus : std::min(threads, cpus);
    ThreadBudget budget;
    budget.frames       = ThreadsFor(frames, threads == 0 ? cpus : threads);
    budget.codecThreads = std::max(1u, all / budget.frames);
    return budget;
}



void
KeepFrameMemoryBounded()
{
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    // Under a limit on the address space, every thread's heap of the C
    // library maps 64 MiB of it, and every thread's stack the stack
    // limit's size: two heaps serve the frames' small allocations (their
    // pixels are mapped one by one, above), and stacks are 2 MiB.
    if (AddressSpaceLeft()) {
#ifdef M_ARENA_MAX
        mallopt(M_ARENA_MAX, 2);
#endif
        SmallerThreadStacksUnderALimit();
    }
}

std::string
RunMemory::text() const
{
    if (!boundBy.empty())
        return boundBy;
    if (limit.from == "the default")
        return "the default memory limit of " + FormatBytes(limit.bytes) + " (three quarters of "
               + limit.basis + "; --memory-limit sets another)";
    return limit.from + " " + FormatBytes(limit.bytes);
}

RunMemory
PlanMemory(const MemoryLimit& limit, uint64_t maxPixels, unsigned threads, unsigned renderThreads)
{
    RunMemory memory;
    memory.limit = limit;
    memory.own   = ResidentBytes();
    if (memory.limit.bytes <= memory.own)
        throw UsageError(memory.text() + " is no more than tintpick holds before reading a frame ("
                         + FormatBytes(memory.own) + ")");
    memory.frames = memory.limit.bytes - memory.own;
    // The threads to come map their stacks, and the C library's second
    // heap (KeepFrameMemoryBounded), out of the same address space.
    constexpr uint64_t kHeaps = uint64_t(64) << 20;
    uint64_t stacks = uint64_t(threads + 2) * ThreadStackBytes()
                    + uint64_t(renderThreads) * RenderThreadBytes() + kHeaps;
    if (std::optional<AddressRoom> room = AddressSpaceRoom(stacks)) {
        if (room->bytes == 0)
            throw UsageError(room->limit + " leaves no room for frames: tintpick maps "
                             + FormatBytes(room->mapped) + " before reading a frame, and its "
                             "threads need " + FormatBytes(stacks) + " more");
        if (room->bytes < memory.frames) {
            memory.frames  = room->bytes;
            memory.boundBy = room->limit;
        }
    }
    SetReadLimits({maxPixels, memory.frames});
    return memory;
}



unsigned
FramesWithinOpenFiles(unsigned wanted, std::string* limit)
{
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return wanted;
    // Those open now, and a few for the libraries opened on the way
    // (each codec's library once, OpenImageIO's plugins).
    uint64_t open = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++open;
    constexpr uint64_t kSpare = 3;
    uint64_t free = files.rlim_cur > open + kSpare ? files.rlim_cur - open - kSpare : 0;
    uint64_t fit  = std::max<uint64_t>(1, free / kFilesPerFrame);
    if (fit >= wanted)
        return wanted;
    if (limit)
        *limit = "ulimit -n " + std::to_string(files.rlim_cur);
    return unsigned(fit);
}



RunShare::RunShare(const RenderPlan& plan)
{
    InFlight& shared = gInFlight;
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return shared.renders == 0 || shared.part == plan.part; });
    unsigned cpus = std::max(1u, UsableCpus() / (shared.renders + 1));
    m_threads     = SplitThreads(plan.frames.jobs.size(), plan.threads, cpus);
    std::string filesLimit;
    unsigned withinFiles = FramesWithinOpenFiles(m_threads.frames, &filesLimit);
    if (withinFiles < m_threads.frames) {
        m_filesNote = std::to_string(withinFiles) + (withinFiles == 1 ? " frame" : " frames")
                      + " at once, not " + std::to_string(m_threads.frames)
                      + ": the limit on open files (" + filesLimit + ") leaves room for no more, "
                      + "a frame holding up to " + std::to_string(kFilesPerFrame) + " at once";
        m_threads.frames       = withinFiles;
        m_threads.codecThreads = std::max(1u, cpus / withinFiles);
    }
    // Under a limit on the address space, the threads' stacks take no more
    // than a quarter of what it leaves.
    if (std::optional<AddressSpace> space = AddressSpaceLeft()) {
        // A frame's own thread has a render thread's larger stack.
        auto stacks = [&] {
            return uint64_t(m_threads.frames) * RenderThreadBytes()
                 + uint64_t(m_threads.frames * m_threads.codecThreads + 2) * ThreadStackBytes();
        };
        while (m_threads.frames > 1 && stacks() > space->left() / 4)
            --m_threads.frames;
        while (m_threads.codecThreads > 1 && stacks() > space->left() / 4)
            --m_threads.codecThreads;
    }
    SetCodecThreads(m_threads.codecThreads, m_threads.frames * m_threads.codecThreads);
    if (shared.renders == 0) {
        // The output's library is loaded by now, so what the process
        // holds before the first frame includes it.
        shared.memory = PlanMemory(plan.memoryLimit, plan.maxPixels,
                                   m_threads.frames * m_threads.codecThreads, m_threads.frames);
        shared.budget = std::make_unique<MemoryBudget>(shared.memory.frames, shared.memory.text());
        if (GeneralCodecLoaded())  // for the output, within what the process holds now
            shared.budget->takeForGood("general", 0);
        shared.part = plan.part;
        SetPartToRead(plan.part);
    } else if (plan.memoryLimit.from != "the default"
               && plan.memoryLimit.bytes != shared.memory.limit.bytes) {
        // Only a limit the caller gave: the default is worked out anew from
        // what the machine has free, and differs from call to call.
        RunMemory mine;
        mine.limit = plan.memoryLimit;
        m_note     = mine.text() + " is not the one kept: renders running at once share one "
                     "budget, the first one's, " + shared.memory.text();
    }
    ++shared.renders;
}



std::string
RunShare::framesAtOnceNote(unsigned threads) const
{
    const MemoryBudget& b = budget();
    if (!b.waited() || b.mostShares() >= threads)
        return "";
    return std::to_string(b.mostShares()) + (b.mostShares() == 1 ? " frame" : " frames")
           + " at once, not " + std::to_string(threads) + ": a frame takes up to "
           + FormatBytes(b.lastNeed())
           + (b.moduleBytes() > 0 ? " (the module's render " + FormatBytes(b.moduleBytes())
                                        + " of it)"
                                  : "")
           + ", and " + memory().text() + " leaves " + FormatBytes(b.frameRoom()) + " for frames";
}



RunShare::~RunShare()
{
    InFlight& shared = gInFlight;
    std::lock_guard lock(shared.mutex);
    if (--shared.renders == 0)
        shared.budget.reset();
    shared.changed.notify_all();
}



const RunMemory&
RunShare::memory() const
{
    return gInFlight.memory;
}



MemoryBudget&
RunShare::budget() const
{
    return *gInFlight.budget;
}

}  // namespace tintpick
