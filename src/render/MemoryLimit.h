// MemoryLimit.h: how much memory a run may take.
//
// --memory-limit SIZE, else the TINTPICK_MEMORY_LIMIT variable, else three
// quarters of what this process may use, taken from what does not shift
// under it while it runs: the smallest memory limit its cgroup or one above
// it sets (cgroup v2's memory.max; v1's memory.limit_in_bytes where that
// hierarchy is mounted), the machine's physical memory (MemTotal), and the
// address-space and data limits set on it (RLIMIT_AS, RLIMIT_DATA: ulimit
// -v and -d, as batch schedulers set them), whichever is least. Not the
// memory free at the moment: a momentary shortage on a busy node would
// otherwise refuse frames that fit; frames wait for those in flight instead
// (imagefiles/memory/MemoryBudget.h). The quarter left is for the page cache
// and the other programs of the same node or job. The limit covers the
// whole process: what the process holds before the first frame (the module,
// the libraries) comes off it, and the frames in flight share the rest.
//
// The address-space and data limits count what is mapped rather than what
// is resident (thread stacks, the C library's heaps), so whatever the
// memory limit, the frames get no more than those limits leave of what is
// mapped now, less the threads' stacks (AddressSpaceRoom).

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tintpick {

// "600M", "2G", "1.5GiB", "512MB", "800k", "1000000" (bytes); K, M, G and
// T count in 1024s, with or without a trailing "B" or "iB", in any case.
// None for anything else, or for 0.
std::optional<uint64_t> ParseMemorySize(const std::string& text);

// The smallest memory limit set for the process whose /proc/self/cgroup
// reads `selfCgroup`: by cgroup v2's memory.max under `v2Root`, or v1's
// memory.limit_in_bytes under `v1Root` (its memory controller's mount), at
// the process's cgroup or one above it; none when no level sets one.
std::optional<uint64_t> CgroupMemoryLimit(const std::filesystem::path& v2Root,
                                          const std::filesystem::path& v1Root,
                                          const std::string& selfCgroup);

// A field of a /proc/meminfo text ("MemTotal", "MemAvailable"), in bytes.
std::optional<uint64_t> MeminfoField(const std::string& meminfo, const std::string& field);

struct MemoryLimit {
    uint64_t bytes = 0;
    std::string from;  // "--memory-limit", "TINTPICK_MEMORY_LIMIT" or "the default"
    // For the default, what it is three quarters of: "the cgroup's limit
    // of 400 MiB", "the machine's 23 GiB of memory", "the address-space
    // limit (ulimit -v) of 2.0 GiB".
    std::string basis;
};

// What the default comes from, each of them where set: the cgroup's limit,
// the physical memory, RLIMIT_AS and RLIMIT_DATA.
struct MemorySources {
    std::optional<uint64_t> cgroup, physical, addressSpace, data;
};
MemorySources ReadMemorySources();

// Three quarters of the least of `sources` (4 GiB when none is known),
// with what it comes from.
MemoryLimit DefaultMemoryLimit(const MemorySources& sources);
MemoryLimit DefaultMemoryLimit();

// For --help: "three quarters of the least of the cgroup's limit, the
// physical memory and the address-space limits: 17 GiB here, of the
// machine's 23 GiB of memory".
std::string DefaultMemoryLimitText();

// What RLIMIT_AS and RLIMIT_DATA leave of what they count now (VmSize,
// VmData), less `reserve` (the stacks of the threads to come): the smaller,
// with the limit's name; none when neither is set.
struct AddressRoom {
    uint64_t bytes = 0;
    std::string limit;  // "the address-space limit (ulimit -v) of 2.0 GiB"
    uint64_t mapped = 0;  // what the limit counts now
};
std::optional<AddressRoom> AddressSpaceRoom(uint64_t reserve);


// The limit for `flag` (the option's text, "" when not given: the command
// line refuses an empty value, so "" here is the caller's default). Throws
// UsageError for a malformed size, naming the flag or the variable.
MemoryLimit ChooseMemoryLimit(const std::string& flag);

// The resident memory of this process now, and the most it has held
// (since it started this program).
uint64_t ResidentBytes();
uint64_t PeakResidentBytes();

}  // namespace tintpick
