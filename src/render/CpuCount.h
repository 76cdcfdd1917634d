// CpuCount.h: how many frames to render at once by default.
//
// The number of CPUs this process may run on: the CPUs of its affinity mask
// (taskset, a batch scheduler's binding, a container's cpuset), lowered to
// its cgroup v2 CPU quota rounded up (cpu.max "150000 100000" is 1.5 CPUs,
// so 2) where its cgroup or one above it sets one. A machine's core count
// overstates what a process in a container or a farm slot may use, and each
// thread in use holds frames in memory.

#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tintpick {

// At least 1.
unsigned UsableCpus();

// The CPU limit set by cgroup v2 for the process whose /proc/self/cgroup
// reads `selfCgroup`, with the hierarchy mounted at `root`: the smallest
// cpu.max quota of its cgroup and those above it, in CPUs rounded up; none
// when no level sets one.
std::optional<unsigned> CgroupCpuLimit(const std::filesystem::path& root,
                                       const std::string& selfCgroup);

}  // namespace tintpick
