// RunBudget.cpp: threads and memory for a render, and the renders in
// flight sharing them.

#include "render/RunBudget.h"

#include "render/CpuCount.h"

#include "controls/UsageError.h"
#include "imagefiles/codecs/ImageCodecs.h"
#include "imagefiles/core/SourceFile.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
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
}

std::string
RunMemory::text() const
{
    if (limit.from == "the default")
        return "the default memory limit of " + FormatBytes(limit.bytes) + " (--memory-limit)";
    return limit.from + " " + FormatBytes(limit.bytes);
}

RunMemory
PlanMemory(const MemoryLimit& limit, uint64_t maxPixels)
{
    RunMemory memory;
    memory.limit = limit;
    memory.own   = ResidentBytes();
    if (memory.limit.bytes <= memory.own)
        throw UsageError(memory.text() + " is no more than tintpick holds before reading a frame ("
                         + FormatBytes(memory.own) + ")");
    memory.frames = memory.limit.bytes - memory.own;
    SetReadLimits({maxPixels, memory.frames});
    return memory;
}



RunShare::RunShare(const RenderPlan& plan)
{
    InFlight& shared = gInFlight;
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return shared.renders == 0 || shared.part == plan.part; });
    unsigned cpus = std::max(1u, UsableCpus() / (shared.renders + 1));
    m_threads     = SplitThreads(plan.frames.jobs.size(), plan.threads, cpus);
    SetCodecThreads(m_threads.codecThreads, m_threads.frames * m_threads.codecThreads);
    if (shared.renders == 0) {
        // The output's library is loaded by now, so what the process
        // holds before the first frame includes it.
        shared.memory = PlanMemory(plan.memoryLimit, plan.maxPixels);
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
