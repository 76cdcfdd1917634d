// FilledMemory.cpp: M_PERTURB, a restart without the allocator's cache, and
// a pattern below the stack pointer.

#include "FilledMemory.h"

#include "GuardedMemory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hostkit {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) \
    || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr char kTunable[] = "glibc.malloc.tcache_count=0";

bool
CacheOff()
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::strstr(tunables, kTunable) != nullptr;
}

// How much of the stack below the caller is filled: more than the frames
// of any command a module runs, less than a thread's smallest stack.
constexpr size_t kStackFill = 48 * 1024;

}  // namespace



bool
HeapFillable()
{
    return !kSanitized && CacheOff();
}



void
RestartWithFilledHeap()
{
    if (kSanitized || CacheOff())
        return;
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (all.empty())
        return;
    if (all.back() != '\0')
        all.push_back('\0');
    std::vector<char*> argv;
    for (size_t at = 0; at < all.size(); at = all.find('\0', at) + 1)
        argv.push_back(all.data() + at);
    argv.push_back(nullptr);
    const char* before = std::getenv("GLIBC_TUNABLES");
    std::string tunables = before != nullptr && *before != '\0' ? std::string(before) + ":" + kTunable
                                                                : std::string(kTunable);
    setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    execv("/proc/self/exe", argv.data());
    // Not restarted: go on with the cache, which leaves small blocks
    // unfilled now and then.
    if (before != nullptr)
        setenv("GLIBC_TUNABLES", before, 1);
    else
        unsetenv("GLIBC_TUNABLES");
}



void
FillHeap(uint8_t seed)
{
    if (kSanitized)
        return;
    // Zero would turn the fill off.
    int value = static_cast<uint8_t>(seed ^ 0x6B);
    mallopt(M_PERTURB, value != 0 ? value : 0x6B);
}



__attribute__((noinline)) void
FillStack(uint8_t seed)
{
    uint8_t below[kStackFill];
    FillPattern(below, sizeof below, static_cast<uint8_t>(seed ^ 0x2D));
    // The fill is what this function is for: keep the compiler from
    // dropping it as dead.
    asm volatile("" : : "r"(below) : "memory");
}

}  // namespace hostkit
