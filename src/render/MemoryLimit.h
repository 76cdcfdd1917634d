// MemoryLimit.h: how much memory a run may take.
//
// --memory-limit SIZE, else the TINTPICK_MEMORY_LIMIT variable, else three
// quarters of what this process may use: the smallest memory limit its
// cgroup or one above it sets (cgroup v2's memory.max; v1's
// memory.limit_in_bytes where that hierarchy is mounted), or the machine's
// available memory (MemAvailable) when that is less. The quarter left is
// for the page cache and the other programs of the same node or job. The
// limit covers the whole process: what the process holds before the first
// frame (the module, the libraries) comes off it, and the frames in flight
// share the rest (imagefiles/memory/MemoryBudget.h).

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

// MemAvailable of a /proc/meminfo text, in bytes.
std::optional<uint64_t> AvailableMemory(const std::string& meminfo);

struct MemoryLimit {
    uint64_t bytes = 0;
    std::string from;  // "--memory-limit", "TINTPICK_MEMORY_LIMIT" or "the default"
};

// Three quarters of the smaller of the cgroup's limit and the machine's
// available memory.
uint64_t DefaultMemoryLimit();

// For --help: "3/4 of the memory this process may use (the cgroup's limit
// or the machine's available memory, whichever is less): 15 GiB here".
std::string DefaultMemoryLimitText();

// The limit for `flag` (the option's text, "" when not given). Throws
// UsageError for a malformed size, naming the flag or the variable.
MemoryLimit ChooseMemoryLimit(const std::string& flag);

// The resident memory of this process now, and the most it has held
// (since it started this program).
uint64_t ResidentBytes();
uint64_t PeakResidentBytes();

}  // namespace tintpick
