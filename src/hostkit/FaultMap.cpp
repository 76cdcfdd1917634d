// FaultMap.cpp: a table of named regions a signal handler can read, the
// handler that tells a fault by it, and threads with a stack of the host's
// size.

#include "FaultMap.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace hostkit {

namespace {

#if defined(__SANITIZE_THREAD__)
// With the thread sanitizer built in this is false, and RunOnRenderThread calls its body directly
// on the caller's thread instead of starting one.
constexpr bool kThreadsInChildren = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadsInChildren = false;
#else
constexpr bool kThreadsInChildren = true;
#endif
#else
constexpr bool kThreadsInChildren = true;
#endif

// All zero to begin with, so that the table costs a program that never
// names a region (tintpick render) nothing: no page of it is touched.
struct Region {
    // Zero marks a free place. NameRegion stores the start last, with release order, and AddRegion
    // loads it with acquire, so a reader that sees a start also sees the fields written before it.
    std::atomic<uintptr_t> start {0};
    std::atomic<size_t> size {0};
    // The address that distances are counted from: for an After region the first byte past the
    // end, for a Before region the first byte of the memory itself. Inside regions don't use it.
    uintptr_t origin = 0;
    RegionKind kind  = RegionKind::Inside;
    int64_t id       = 0;  // ids start at 1 << 16
    char text[160] {};
};

// Must stay at or below 65536, because an id keeps the place's index in its low 16 bits.
constexpr int kRegions = 8192;
Region g_regions[kRegions];
std::mutex g_mutex;
// Where the next search for a place begins; like g_made it changes only under g_mutex.
int g_next = 0;
int64_t g_made = 0;

// While this is negative, OnFault writes no message.
int g_fd = -1;
char g_prefix[64];

// The room below a render thread's stack that an overflow lands in: more
// than the largest array a module puts on its stack for a frame.
constexpr size_t kBelowStack = size_t {512} << 20;
constexpr size_t kAltStack   = 64 * 1024;

// A line built without allocating.
struct Line {
    // Not terminated by a zero: `used` alone says how much is valid. The add methods drop what
    // doesn't fit.
    char text[1024];
    size_t used = 0;

    void add(const char* s)
    {
        while (s != nullptr && *s != '\0' && used + 1 < sizeof text)
            text[used++] = *s++;
    }
    void hex(uintptr_t v)
    {
        // Room for the 16 digits of a 64-bit value. They come out lowest first, so they are copied
        // backwards: 0x1c is stored as "c1" and written as "1c". The do-while makes zero print as
        // "0x0".
        char digits[2 + 16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v != 0);
        add("0x");
        while (n > 0 && used + 1 < sizeof text)
            text[used++] = digits[--n];
    }
    void number(size_t v)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && used + 1 < sizeof text)
            text[used++] = digits[--n];
    }
};

const char*
FileName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// ", in Broken.so (Render+0x1c)": where the instruction at `pc` lies.
void
AddPlace(Line& line, uintptr_t pc)
{
    // pc stays zero where OnFault can't read the instruction pointer, and then no place is given.
    if (pc == 0)
        return;
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) {
        line.add(", at instruction ");
        line.hex(pc);
        return;
    }
    line.add(", in ");
    line.add(FileName(info.dli_fname));
    line.add(" (");
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        line.add(info.dli_sname);
        line.add("+");
        // The distance from the nearest symbol that dladdr knows; without a symbol, the distance
        // from where the file was loaded, which doesn't depend on the load address.
        line.hex(pc - reinterpret_cast<uintptr_t>(info.dli_saddr));
    } else {
        line.hex(pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    line.add(")");
}

// The frames of the commands running now, to tell an address as a pixel
// position of one of them.
struct Frame {
    // Zero marks a free place; stored last and cleared first, as with Region's start.
    std::atomic<uintptr_t> data {0};
    // May be negative, when each row lies below the previous one in memory.
    int64_t rowBytes = 0;
    int32_t width = 0, height = 0;
    int64_t id = 0;  // ids start at 1 << 8
    char name[64] {};
};
// At most 256 would fit, since an id keeps the index in its low 8 bits. Unlike a region, a frame
// never pushes out an older one: NameFrame returns -1 when all places are taken.
constexpr int kFrames = 64;
Frame g_frames[kFrames];
int64_t g_framesMade = 0;

// " of the input layer at pixel (212, 155), outside its 64 x 48 pixels",
// when the address is a pixel position near a frame but outside it: what
// a position not clamped to the frame reads.
bool
AddFramePixel(Line& line, uintptr_t address)
{
    // The first frame that gives a plausible outside position wins. Nothing here locks, since the
    // signal may have interrupted a thread that holds g_mutex.
    for (const Frame& f : g_frames) {
        uintptr_t data = f.data.load(std::memory_order_acquire);
        if (data == 0 || f.rowBytes == 0 || f.width <= 0 || f.height <= 0)
            continue;
        // Unsigned subtraction turned signed, so an address below the frame's data gives a
        // negative offset.
        int64_t offset = static_cast<int64_t>(address - data);
        int64_t stride = f.rowBytes < 0 ? -f.rowBytes : f.rowBytes;
        // Brought into 0..stride-1 so that the row rounds down rather than toward zero. With 256
        // bytes per row, offset -4 gives rest 252, so y = (-4 - 252) / 256 = -1 and x = 63: the
        // last pixel of the row above, not pixel -1 of row 0.
        int64_t rest   = ((offset % stride) + stride) % stride;
        int64_t y      = (offset - rest) / f.rowBytes;
        int64_t x      = rest / 4;
        // Far from the frame it is no position of it.
        if (y < -4 * int64_t {f.height} - 64 || y > 5 * int64_t {f.height} + 64)
            continue;
        // A row inside the frame still counts as outside when x lies in the padding after the
        // row's pixels: 64 pixels in rows of 320 bytes make offset 260 pixel (65, 0). An address
        // on a real pixel is left to the region's own text.
        bool rowOutside = y < 0 || y >= f.height;
        if (!rowOutside && x < f.width)
            continue;
        line.add(" of ");
        line.add(f.name);
        line.add(" at pixel (");
        if (x < 0) {
            line.add("-");
            line.number(static_cast<size_t>(-x));
        } else {
            line.number(static_cast<size_t>(x));
        }
        line.add(", ");
        if (y < 0) {
            line.add("-");
            line.number(static_cast<size_t>(-y));
        } else {
            line.number(static_cast<size_t>(y));
        }
        line.add("), outside its ");
        line.number(static_cast<size_t>(f.width));
        line.add(" x ");
        line.number(static_cast<size_t>(f.height));
        line.add(" pixels (a position not clamped to the frame?)");
        return true;
    }
    return false;
}

void
AddRegion(Line& line, uintptr_t address)
{
    // The smallest named region holding the address: the one that says most.
    const Region* best = nullptr;
    for (const Region& r : g_regions) {
        uintptr_t start = r.start.load(std::memory_order_acquire);
        size_t size     = r.size.load(std::memory_order_relaxed);
        // Comparing address - start with the size, after checking address >= start, avoids a start
        // + size that could wrap around.
        if (start != 0 && address >= start && address - start < size
            && (best == nullptr || size < best->size.load(std::memory_order_relaxed)))
            best = &r;
    }
    // Past a frame, or in no region at all: a pixel position of a frame of
    // the running command says most, if the address is one.
    if ((best == nullptr || best->kind != RegionKind::Inside) && AddFramePixel(line, address))
        return;
    if (best == nullptr) {
        line.add(" at ");
        line.hex(address);
        line.add(", which is no memory the host handed out");
        return;
    }
    line.add(" of ");
    // Counted from one: an address equal to origin is 1 byte past the end, and origin - 1 is 1
    // byte before the start.
    if (best->kind == RegionKind::After && address >= best->origin) {
        line.number(address - best->origin + 1);
        line.add(address - best->origin == 0 ? " byte past the end of " : " bytes past the end of ");
    } else if (best->kind == RegionKind::Before && address < best->origin) {
        line.number(best->origin - address);
        line.add(best->origin - address == 1 ? " byte before the start of " : " bytes before the start of ");
    }
    line.add(best->text);
    line.add(" (at ");
    line.hex(address);
    line.add(")");
}

// Builds the whole message in a Line on the handler's stack and sends it with write, without
// allocating or taking g_mutex. After a fault, returning retries the instruction under the default
// action. An abort or a trap has nothing to retry, so it is raised again; the signal is blocked
// while the handler runs and takes effect on return.
void
OnFault(int sig, siginfo_t* info, void* context)
{
    int saved = errno;
    Line line;
    line.add(g_prefix);
    uintptr_t pc = 0;
    bool write   = false;
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    pc    = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    // Bit 1 of the x86 page fault error code is set when the access was a write.
    write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    (void)context;
#endif
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        line.add(write ? "a write" : "a read");
        AddRegion(line, reinterpret_cast<uintptr_t>(info->si_addr));
        AddPlace(line, pc);
        break;
    case SIGFPE:
        line.add(info->si_code == FPE_INTDIV   ? "an integer division by zero"
                 : info->si_code == FPE_INTOVF ? "an integer overflow (INT_MIN / -1?)"
                                               : "a floating-point exception (were traps turned on?)");
        AddPlace(line, pc);
        break;
    case SIGILL:
        line.add("an illegal instruction (a trap the compiler put where behaviour is undefined, "
                 "or code built for another processor)");
        AddPlace(line, pc);
        break;
    case SIGTRAP:
        line.add("a trap instruction");
        AddPlace(line, pc);
        break;
    // No place is added: the instruction pointer would lie in the C library, not in the code that
    // called abort.
    case SIGABRT:
        line.add("abort() was called (a failed assertion, std::terminate, or a heap the C library "
                 "found corrupted)");
        break;
    default: break;
    }
    line.add("\n");
    if (g_fd >= 0) {
        const char* p = line.text;
        size_t left   = line.used;
        while (left > 0) {
            // write may take only part of the message, so the rest is sent in further calls; an
            // error ends the attempt.
            ssize_t n = ::write(g_fd, p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    errno = saved;
    // The handler was reset on entry: the signal, raised again or met
    // again when the instruction is retried, ends the process.
    if (sig == SIGABRT || sig == SIGTRAP)
        raise(sig);
}

// Owns one thread's signal stack and gives it back when the thread ends. It is disabled before it
// is unmapped, so the kernel never holds a signal stack that is gone.
struct AltStack {
    void* memory = nullptr;
    ~AltStack()
    {
        if (memory == nullptr)
            return;
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kAltStack);
    }
};

thread_local AltStack t_altStack;

// Lives on the stack of RunOnRenderThread, which joins the thread before leaving, so the pointer
// stays valid for the thread's whole run.
struct ThreadStart {
    void (*body)(void*);
    void* context;
};

void*
RenderThreadMain(void* p)
{
    const auto* start = static_cast<const ThreadStart*>(p);
    // Signal stacks belong to one thread and aren't inherited by a new one. Without this, an
    // overflow of the render stack would leave the handler no stack to run on.
    PrepareThread();
    start->body(start->context);
    return nullptr;
}

}  // namespace



// Returns an id for ForgetRegion, or -1 for a null start or an empty region, which ForgetRegion
// ignores. When 64 places from the cursor on are all taken, the one under the cursor is
// overwritten.
int64_t
NameRegion(const void* start, size_t size, const char* what, RegionKind kind, const void* origin)
{
    if (start == nullptr || size == 0)
        return -1;
    std::lock_guard lock(g_mutex);
    // A free place near the cursor, else the one under it (the oldest).
    int i = g_next;
    for (int tried = 0; tried < 64; ++tried)
        if (g_regions[(g_next + tried) % kRegions].start.load(std::memory_order_relaxed) == 0) {
            i = (g_next + tried) % kRegions;
            break;
        }
    Region& r = g_regions[i];
    // Cleared before the fields change, so that a handler scanning the table meanwhile passes over
    // this place.
    r.start.store(0, std::memory_order_release);
    size_t n = std::min(std::strlen(what), sizeof r.text - 1);
    std::memcpy(r.text, what, n);
    r.text[n] = '\0';
    r.kind    = kind;
    r.origin  = reinterpret_cast<uintptr_t>(origin);
    // The third region made, put in place 5, gets (3 << 16) | 5 = 196613. The count makes ids of a
    // reused place differ.
    r.id      = (++g_made << 16) | i;
    r.size.store(size, std::memory_order_relaxed);
    r.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
    g_next = (i + 1) % kRegions;
    return r.id;
}



void
ForgetRegion(int64_t id)
{
    if (id < 0)
        return;
    std::lock_guard lock(g_mutex);
    Region& r = g_regions[id & 0xFFFF];
    // If the place has been given to a newer region since, the ids differ and the newer one stays.
    if (r.id == id)
        r.start.store(0, std::memory_order_release);
}



int64_t
NameFrame(const uint8_t* data, int32_t rowBytes, int32_t width, int32_t height, const char* what)
{
    if (data == nullptr || width <= 0 || height <= 0)
        return -1;
    std::lock_guard lock(g_mutex);
    for (int i = 0; i < kFrames; ++i) {
        Frame& f = g_frames[i];
        // Places are taken from the lowest free index, under the lock.
        if (f.data.load(std::memory_order_relaxed) != 0)
            continue;
        size_t n = std::min(std::strlen(what), sizeof f.name - 1);
        std::memcpy(f.name, what, n);
        f.name[n]  = '\0';
        f.rowBytes = rowBytes;
        f.width    = width;
        f.height   = height;
        f.id       = (++g_framesMade << 8) | i;
        f.data.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
        return f.id;
    }
    return -1;
}



void
ForgetFrame(int64_t id)
{
    if (id < 0)
        return;
    std::lock_guard lock(g_mutex);
    Frame& f = g_frames[id & 0xFF];
    // A stale id doesn't match the place's present one and changes nothing.
    if (f.id == id)
        f.data.store(0, std::memory_order_release);
}



void
InstallCrashReport(int fd, const char* prefix)
{
    // The descriptor and prefix are set before any handler is installed, since OnFault reads both.
    g_fd = fd;
    size_t n = std::min(std::strlen(prefix), sizeof g_prefix - 1);
    std::memcpy(g_prefix, prefix, n);
    g_prefix[n] = '\0';
    // Covers the calling thread only; other threads need their own PrepareThread call.
    PrepareThread();
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // SA_ONSTACK lets the handler run after a stack overflow; SA_RESETHAND restores the default
    // action on entry, so a second fault, even inside the handler, ends the process.
    action.sa_flags     = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
        sigaction(sig, &action, nullptr);
}



void
PrepareThread()
{
    // Calling again on the same thread does nothing. If the mapping or sigaltstack fails, the
    // thread simply goes on without a signal stack.
    if (t_altStack.memory != nullptr)
        return;
    void* memory = mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t stack {};
    stack.ss_sp   = memory;
    stack.ss_size = kAltStack;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAltStack);
        return;
    }
    t_altStack.memory = memory;
}



// Runs body exactly once and returns when it is done: on a new thread, or on the caller's when the
// mapping or any step of starting the thread fails.
void
RunOnRenderThread(void (*body)(void*), void* context)
{
    if (!kThreadsInChildren) {
        body(context);
        return;
    }
    size_t total = kBelowStack + HostRenderStack;
    // All of it starts inaccessible, and MAP_NORESERVE keeps the large size from being charged as
    // memory. Only the top HostRenderStack bytes are opened below; the stack grows down from there
    // into the closed part, where an overflow faults.
    void* region = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        body(context);
        return;
    }
    auto* stack = static_cast<uint8_t*>(region) + kBelowStack;
    pthread_attr_t attributes;
    pthread_t thread {};
    bool started = false;
    if (mprotect(stack, HostRenderStack, PROT_READ | PROT_WRITE) == 0
        && pthread_attr_init(&attributes) == 0) {
        // Named so that AddRegion can tell an overflow from other bad accesses.
        int64_t id = NameRegion(region, kBelowStack,
                            "the room below the render thread's stack of 8 MiB, which the render "
                            "overflowed (a frame or a large array on the stack, or recursion per "
                            "row or pixel?)");
        ThreadStart start {body, context};
        started = pthread_attr_setstack(&attributes, stack, HostRenderStack) == 0
                  && pthread_create(&thread, &attributes, RenderThreadMain, &start) == 0;
        pthread_attr_destroy(&attributes);
        if (started)
            pthread_join(thread, nullptr);
        // Forgotten before the unmapping, since a later mapping may land on the same addresses and
        // would be reported as a stack overflow.
        ForgetRegion(id);
    }
    munmap(region, total);
    if (!started)
        body(context);
}

}  // namespace hostkit
