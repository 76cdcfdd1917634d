// TemporaryFiles.cpp: a fixed table of paths that a signal handler can walk.
//
// Each entry is claimed with a compare-and-swap on its state, filled, then
// published; the signal handler reads only published entries and calls
// unlink(), which is async-signal-safe. Paths longer than an entry holds are
// refused rather than cut.

#include "TemporaryFiles.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace tintpick {

namespace {

constexpr int kSlots      = 1024;
constexpr size_t kPathMax = 4096;

enum SlotState : int { SlotFree = 0, SlotFilling = 1, SlotInUse = 2 };

// The states apart from the paths, and both zero before the program runs
// (SlotFree is 0): a table of 4 MiB that needed a constructor had every
// process touch its 1,024 pages at start-up, about 3 ms; now a path's
// page is touched when a file takes its slot.
constinit std::atomic<int> gStates[kSlots] {};
char gPaths[kSlots][kPathMax];
static_assert(SlotFree == 0);

}  // namespace

TemporaryFile::TemporaryFile(std::string path) : path_(std::move(path))
{
    if (path_.size() >= kPathMax)
        throw std::runtime_error("the path is too long for a temporary file");
    for (int i = 0; i < kSlots; ++i) {
        int expected = SlotFree;
        if (gStates[i].compare_exchange_strong(expected, SlotFilling)) {
            std::memcpy(gPaths[i], path_.c_str(), path_.size() + 1);
            gStates[i].store(SlotInUse, std::memory_order_release);
            slot_ = i;
            return;
        }
    }
    throw std::runtime_error("too many temporary files at once");
}

TemporaryFile::~TemporaryFile()
{
    if (slot_ < 0)
        return;
    ::unlink(path_.c_str());
    gStates[slot_].store(SlotFree, std::memory_order_release);
}

void
TemporaryFile::release() noexcept
{
    if (slot_ < 0)
        return;
    gStates[slot_].store(SlotFree, std::memory_order_release);
    slot_ = -1;
}

void
RemoveTemporaryFiles() noexcept
{
    for (int i = 0; i < kSlots; ++i)
        if (gStates[i].load(std::memory_order_acquire) == SlotInUse)
            ::unlink(gPaths[i]);
}

int
CountTemporaryFiles() noexcept
{
    int n = 0;
    for (const std::atomic<int>& state : gStates)
        n += state.load(std::memory_order_acquire) == SlotInUse;
    return n;
}

}  // namespace tintpick
