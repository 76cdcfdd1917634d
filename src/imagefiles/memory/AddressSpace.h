// AddressSpace.h: what the limits on the address space leave of it.
//
// A batch scheduler (or ulimit -v, -d) may cap the process's address space
// (RLIMIT_AS, counted as VmSize) or its data (RLIMIT_DATA, counted as
// VmData). Those count what is mapped, not what is resident: every thread's
// stack, every library's mapping, the C library's heaps, whether touched or
// not. A library that maps hundreds of megabytes (OpenImageIO, with all it
// links) and starts threads as it is loaded aborts the process when the
// limit stops it there, so its loader asks first (ImageCodecs.h).

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tintpick {

struct AddressSpace {
    uint64_t limit  = 0;  // the limit's bytes
    uint64_t mapped = 0;  // what it counts now
    std::string name;     // "the address-space limit (ulimit -v)", "the data limit (ulimit -d)"
    uint64_t left() const { return limit > mapped ? limit - mapped : 0; }
};

// The one of RLIMIT_AS and RLIMIT_DATA that leaves the least now; none
// when neither is set.
std::optional<AddressSpace> AddressSpaceLeft();

// Under such a limit, new threads get stacks of 2 MiB (the C library's
// size when the stack limit is unlimited) rather than the stack limit's,
// commonly 8 MiB, all of it counted against the limit. Does nothing
// without one. Call it before threads are started.
void SmallerThreadStacksUnderALimit();

// The address space one more thread maps: its stack and guard page, as
// new threads get them now.
uint64_t ThreadStackBytes();

}  // namespace tintpick
