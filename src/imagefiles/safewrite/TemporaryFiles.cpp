// TemporaryFiles.cpp: a fixed table of paths that a signal handler can walk.
//
// Each entry is claimed with a compare-and-swap on its state, filled, then
// published; the signal handler reads only published entries and calls
// unlink(), which is async-signal-safe. Paths longer than an entry holds are
// refused rather than cut.

#include "TemporaryFiles.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace tintpick {

namespace {

constexpr int kSlots      = 1024;
constexpr size_t kPathMax = 4096;

// A slot is claimed (Filling), holds its path (InUse), and while its file is
// being created (Creating) names the thread creating it.
enum SlotState : int { SlotFree = 0, SlotFilling = 1, SlotInUse = 2, SlotCreating = 3 };

struct Slot {
    std::atomic<int> state {SlotFree};
    std::atomic<long> creator {0};
};

// The slots apart from their paths, and both zero before the program runs:
// a table of 4 MiB that needed a constructor had every process touch its
// 1,024 pages at start-up; now a path's page is touched when a file takes
// its slot.
constinit Slot gSlots[kSlots];
char gPaths[kSlots][kPathMax];

// Set by RemoveTemporaryFiles: no file is created after it.
std::atomic<bool> gClosed {false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free
              && std::atomic<bool>::is_always_lock_free);

long
ThisThread() noexcept
{
    return ::syscall(SYS_gettid);
}

}  // namespace

TemporaryFile::TemporaryFile(std::string path) : path_(std::move(path))
{
    if (path_.size() >= kPathMax)
        throw std::runtime_error("the path is too long for a temporary file");
    for (int i = 0; i < kSlots; ++i) {
        int expected = SlotFree;
        if (gSlots[i].state.compare_exchange_strong(expected, SlotFilling)) {
            std::memcpy(gPaths[i], path_.c_str(), path_.size() + 1);
            gSlots[i].state.store(SlotInUse, std::memory_order_release);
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
    gSlots[slot_].state.store(SlotFree, std::memory_order_release);
}

int
TemporaryFile::create(int flags, unsigned mode)
{
    Slot& slot = gSlots[slot_];
    slot.creator.store(ThisThread());
    // Either RemoveTemporaryFiles finds this slot Creating and waits for the
    // open below to return, or this thread finds it closed and creates
    // nothing: both use sequentially consistent order.
    slot.state.store(SlotCreating);
    if (gClosed.load()) {
        slot.state.store(SlotInUse);
        errno = ECANCELED;
        return -1;
    }
    int fd;
    do
        fd = ::open(path_.c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    int error = errno;
    slot.state.store(SlotInUse);
    errno = error;
    return fd;
}

void
TemporaryFile::release() noexcept
{
    if (slot_ < 0)
        return;
    gSlots[slot_].state.store(SlotFree, std::memory_order_release);
    slot_ = -1;
}

void
RemoveTemporaryFiles() noexcept
{
    gClosed.store(true);
    const long self = ThisThread();
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = gSlots[i];
        // Another thread's open() is waited for, so that the file it
        // creates is there to remove; this thread's own (a signal that came
        // while it created one) goes no further once the process ends.
        struct timespec pause {0, 1000000};  // 1 ms
        for (int waited = 0; waited < 5000 && s.state.load() == SlotCreating
                             && s.creator.load() != self;
             ++waited)
            ::nanosleep(&pause, nullptr);
        int state = s.state.load();
        if (state == SlotInUse || state == SlotCreating)
            ::unlink(gPaths[i]);
    }
}

int
CountTemporaryFiles() noexcept
{
    int n = 0;
    for (const Slot& s : gSlots)
        n += s.state.load(std::memory_order_acquire) >= SlotInUse;
    return n;
}

}  // namespace tintpick
