// TemporaryFiles.cpp: temporary files created under random names, a fixed
// table of them that a signal handler can walk, and the two spans an end
// waits for.
//
// Each entry is claimed with a compare-and-swap on its state, filled, then
// published; the handler reads only published entries, and removes a file
// only when lstat() finds this very file (device and inode) at its name.
// Paths longer than an entry holds are refused rather than cut.
//
// The spans: a thread closes its signals (pthread_sigmask), counts itself
// in gBusy, and only then looks at gEnding; the end sets gEnding and only
// then waits for gBusy to fall to zero. Both are sequentially consistent,
// so either the thread sees the end and backs out, or the end sees the
// thread and waits for it.

#include "TemporaryFiles.h"

#include "StaleTemporaries.h"
#include "imagefiles/core/ImageError.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tintpick {

namespace {

constexpr int kSlots      = 1024;
constexpr size_t kPathMax = 4096;
// Names tried before giving up: each taken one is someone else's file,
// and 36^12 random names leave no honest way to meet more than one.
constexpr int kAttempts = 64;
// How long an end waits for the spans in progress.
constexpr long kEndWaitMs = 5000;

enum SlotState : int { SlotFree = 0, SlotFilling = 1, SlotInUse = 2 };

struct Slot {
    std::atomic<int> state {SlotFree};
    dev_t device = 0;
    ino_t inode  = 0;
};

// The slots apart from their paths, and both zero before the program runs:
// a table of 4 MiB that needed a constructor had every process touch its
// 1,024 pages at start-up; now a path's page is touched when a file takes
// its slot.
constinit Slot gSlots[kSlots];
char gPaths[kSlots][kPathMax];
std::atomic<int> gBusy {0};
std::atomic<bool> gEnding {false};
thread_local OutputRecord* tRecord = nullptr;

// Signals closed on this thread for one span; reopened when it goes,
// unless handed on (to an OutputRecord).
struct ClosedSignals {
    sigset_t previous {};
    bool closed = false;
    ClosedSignals()
    {
        sigset_t all;
        sigfillset(&all);
        closed = pthread_sigmask(SIG_BLOCK, &all, &previous) == 0;
    }
    ~ClosedSignals()
    {
        if (closed)
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
};

std::atomic<bool> gParkOnceEnding {false};

// Counts this thread into the spans an end waits for; false (and not
// counted) when the process is ending. Where the program asked for it
// (ParkWritersOnceEnding), a thread that finds the end waits here, signals
// closed, for the process to end, rather than fail and have its failure
// recorded after the end began.
bool
EnterSpan() noexcept
{
    gBusy.fetch_add(1);
    if (gEnding.load()) {
        gBusy.fetch_sub(1);
        if (gParkOnceEnding.load())
            for (;;)
                ::pause();
        return false;
    }
    return true;
}

void
LeaveSpan() noexcept
{
    gBusy.fetch_sub(1);
}

// Twelve characters of 0-9a-z, from the kernel's random bytes.
void
RandomPart(char (&text)[13])
{
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[12];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < sizeof bytes) {
        // No random source: the clock's nanoseconds and a counter, which
        // no other user sees.
        static std::atomic<unsigned long> counter {0};
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long mix = (unsigned long long)now.tv_nsec * 0x9E3779B97F4A7C15ULL
                                 ^ (unsigned long long)now.tv_sec ^ counter.fetch_add(1) << 32;
        for (size_t i = got; i < sizeof bytes; ++i) {
            bytes[i] = (unsigned char)(mix >> (8 * (i % 8)));
            mix      = mix * 6364136223846793005ULL + 1442695040888963407ULL;
        }
    }
    for (size_t i = 0; i < sizeof bytes; ++i)
        text[i] = kAlphabet[bytes[i] % 36];
    text[12] = 0;
}

bool
StillAt(const char* path, dev_t device, ino_t inode) noexcept
{
    struct stat st;
    return ::lstat(path, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void
RemoveRegistered() noexcept
{
    for (int i = 0; i < kSlots; ++i) {
        const Slot& s = gSlots[i];
        if (s.state.load(std::memory_order_acquire) == SlotInUse
            && StillAt(gPaths[i], s.device, s.inode))
            ::unlink(gPaths[i]);
    }
}

size_t
NameMaxOf(const std::filesystem::path& folder)
{
    long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return max > 0 ? size_t(max) : 255;
}

}  // namespace



TemporaryFile::TemporaryFile(const std::filesystem::path& finalPath)
{
    auto fail = [&](const std::string& why) {
        return ImageError(finalPath.string() + ": cannot create its temporary file: " + why);
    };
    std::filesystem::path folder = finalPath.parent_path();
    const size_t nameMax = NameMaxOf(folder.empty() ? std::filesystem::path(".") : folder);
    const std::string finalName = finalPath.filename().string();

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        char random[13];
        RandomPart(random);
        m_path = finalPath;
        m_path.replace_filename(TemporaryNameFor(finalName, ::getpid(), random, nameMax));
        const std::string& text = m_path.native();
        if (text.size() >= kPathMax)
            throw fail("its path is longer than " + std::to_string(kPathMax - 1) + " bytes");

        // Created and registered with signals closed, so that no end finds
        // the file made but not yet registered.
        ClosedSignals closed;
        if (!EnterSpan())
            throw fail("the process is ending");
        struct Leave {
            ~Leave() { LeaveSpan(); }
        } leave;
        int slot = -1;
        for (int i = 0; i < kSlots && slot < 0; ++i) {
            int expected = SlotFree;
            if (gSlots[i].state.compare_exchange_strong(expected, SlotFilling))
                slot = i;
        }
        if (slot < 0)
            throw fail("too many temporary files at once");
        int fd;
        do
            fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) != 0) {
            int error = errno;
            ::unlink(text.c_str());
            ::close(fd);
            fd    = -1;
            errno = error;
        }
        if (fd < 0) {
            int error = errno;
            gSlots[slot].state.store(SlotFree, std::memory_order_release);
            if (error == EEXIST)
                continue;  // someone else's file: a new name, this one untouched
            throw fail(std::strerror(error));
        }
        Slot& s = gSlots[slot];
        s.device = st.st_dev;
        s.inode  = st.st_ino;
        std::memcpy(gPaths[slot], text.c_str(), text.size() + 1);
        s.state.store(SlotInUse, std::memory_order_release);
        m_fd     = fd;
        m_slot   = slot;
        m_device = st.st_dev;
        m_inode  = st.st_ino;
        return;
    }
    throw fail(std::to_string(kAttempts) + " random names in a row were taken by other files");
}

TemporaryFile::~TemporaryFile()
{
    if (m_slot >= 0) {
        if (StillAt(m_path.c_str(), m_device, m_inode))
            ::unlink(m_path.c_str());
        gSlots[m_slot].state.store(SlotFree, std::memory_order_release);
    }
    close();
}

int
TemporaryFile::close() noexcept
{
    if (m_fd < 0)
        return 0;
    int fd = m_fd;
    m_fd   = -1;
    return ::close(fd) == 0 ? 0 : errno;
}

int
TemporaryFile::placeAt(const std::filesystem::path& finalPath) noexcept
{
    ClosedSignals closed;
    if (!EnterSpan())
        return EINTR;
    if (::rename(m_path.c_str(), finalPath.c_str()) != 0) {
        int error = errno;
        LeaveSpan();
        return error;
    }
    gSlots[m_slot].state.store(SlotFree, std::memory_order_release);
    m_slot = -1;
    if (OutputRecord* record = tRecord) {
        // Held until the record is made: the signals stay closed (as the
        // first placement found them), the span counted.
        if (record->m_holding++ == 0) {
            record->m_mask = closed.previous;
            closed.closed  = false;
        }
        return 0;
    }
    LeaveSpan();
    return 0;
}



OutputRecord::OutputRecord() noexcept : m_outer(tRecord)
{
    tRecord = this;
}

OutputRecord::~OutputRecord()
{
    tRecord = m_outer;
    if (m_holding > 0) {
        for (int i = 0; i < m_holding; ++i)
            LeaveSpan();
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }
}



void
EndWriting() noexcept
{
    gEnding.store(true);
    timespec pause {0, 1'000'000};
    for (long waited = 0; gBusy.load() > 0 && waited < kEndWaitMs; ++waited)
        ::nanosleep(&pause, nullptr);
    RemoveRegistered();
}

void
ParkWritersOnceEnding() noexcept
{
    gParkOnceEnding.store(true);
}

void
RemoveTemporaryFiles() noexcept
{
    RemoveRegistered();
}

int
CountTemporaryFiles() noexcept
{
    int n = 0;
    for (const Slot& s : gSlots)
        n += s.state.load(std::memory_order_acquire) == SlotInUse;
    return n;
}

}  // namespace tintpick
