// ZeroedMemory.h: zeroed blocks for pixels, large ones straight from the
// system in huge pages.
//
// A frame-sized buffer taken from the C library and zeroed (or first
// written) costs a page fault every 4 KiB: about 8,000 for a 4K frame,
// which took more time than the pixels' own work in a render of an
// uncompressed TIFF. Blocks of kLargeBlockBytes or more are mapped here
// directly and marked for huge pages (the kernel gives them where
// transparent_hugepage is "madvise" or "always"), so that the kernel zeroes
// them 2 MiB at a time as they are first touched, and no pass of our own
// zeroes them; the pages no write reaches are never touched. Smaller
// blocks come from calloc. Header-only, so that the codec libraries, which
// link nothing of ours, use it too.

#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace refhost {

inline constexpr std::size_t kLargeBlockBytes = std::size_t(4) << 20;

// `bytes` zeroed bytes, aligned as malloc aligns them (a page for large
// blocks); throws std::bad_alloc. Freed by FreeZeroed with the same size.
inline void*
AllocateZeroed(std::size_t bytes)
{
    if (bytes >= kLargeBlockBytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
        return p;
    }
    void* p = bytes ? std::calloc(bytes, 1) : nullptr;
    if (bytes && !p)
        throw std::bad_alloc();
    return p;
}

inline void
FreeZeroed(void* p, std::size_t bytes) noexcept
{
    if (!p)
        return;
    if (bytes >= kLargeBlockBytes)
        ::munmap(p, bytes);
    else
        std::free(p);
}

// Marks the whole pages of [p, p + bytes), memory not yet touched (a
// vector's reserved capacity), for huge pages as above; advice only, for
// blocks of kLargeBlockBytes or more.
inline void
AdviseHugePages(void* p, std::size_t bytes) noexcept
{
#ifdef MADV_HUGEPAGE
    if (bytes < kLargeBlockBytes)
        return;
    constexpr std::size_t kPage = 4096;
    auto from = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) / kPage * kPage;
    auto to   = (reinterpret_cast<std::uintptr_t>(p) + bytes) / kPage * kPage;
    if (to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p, (void)bytes;
#endif
}

}  // namespace refhost
