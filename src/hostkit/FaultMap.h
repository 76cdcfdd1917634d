// FaultMap.h: what the memory a module faulted on was, told when it
// crashes.
//
// A module that reads past a frame, writes the read-only layer, keeps a
// record of an earlier render or overflows its stack dies of a signal; the
// signal alone does not say which of these it was. The checking host names
// every region it hands out (a frame's pixels, the unreadable pages around
// them, the records, the records and frames of commands that have ended,
// the room below a render thread's stack) in a table that a signal handler
// can read without taking a lock or allocating. `InstallCrashReport` sets
// such a handler for the signals a fault raises: it writes one line saying
// what the faulting address was, and where in which library the faulting
// instruction lies, to a descriptor, then lets the signal end the process
// as it would have.
//
// Each thread that may run module code needs an alternate signal stack for
// the handler to run on when the thread's own stack is what overflowed:
// `PrepareThread` gives it one.

#pragma once

#include <cstddef>
#include <cstdint>

namespace hostkit {

// How a fault in a region is told: by the region's text alone, or as so
// many bytes past the end or before the start of what `origin` bounds.
enum class RegionKind { Inside, After, Before };

// Names [start, start + size) until `ForgetRegion` is called with the id
// returned. The text is copied (at most 159 bytes). The table holds the
// latest 8192 regions: an older one may be forgotten to make room, which
// costs only the words of a message.
int64_t NameRegion(const void* start, size_t size, const char* what,
                   RegionKind kind = RegionKind::Inside, const void* origin = nullptr);
void ForgetRegion(int64_t id);

// A frame of the command running now, so that a fault at an address that
// is a pixel position outside it is told as that position ("the input
// layer at pixel (212, 155), outside its 64 x 48 pixels").
int64_t NameFrame(const uint8_t* data, int32_t rowBytes, int32_t width, int32_t height,
                  const char* what);
void ForgetFrame(int64_t id);

// From now on a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) or an
// abort on any thread writes, to `fd`, `prefix` and then one line on what
// happened and where, before the process ends of its signal.
void InstallCrashReport(int fd, const char* prefix);
// Gives the calling thread an alternate signal stack (once per thread).
void PrepareThread();

// Runs `body(context)` on a thread of its own whose stack is
// `HostRenderStack` bytes, with a wide unreadable region below it named in
// the table, so that an overflow faults there and is told as one. Under
// ThreadSanitizer, which cannot start threads in a forked child, it runs on
// the calling thread.
inline constexpr size_t HostRenderStack = size_t {8} << 20;
void RunOnRenderThread(void (*body)(void*), void* context);

}  // namespace hostkit
