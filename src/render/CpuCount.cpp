// CpuCount.cpp: the affinity mask and the cgroup v2 quota.

#include "render/CpuCount.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace tintpick {

namespace {

// CPUs in the affinity mask; 0 when it cannot be read.
unsigned
AffinityCpus()
{
    // The kernel answers EINVAL when the set is smaller than its own CPU mask, so the set doubles
    // from 1024 CPUs until the call succeeds. Another error, or running past 2^20 CPUs, gives 0.
    for (size_t cpus = 1024; cpus <= 1 << 20; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        size_t size    = CPU_ALLOC_SIZE(cpus);
        int ok         = sched_getaffinity(0, size, set);
        int count      = ok == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (ok == 0)
            return unsigned(count);
        if (errno != EINVAL)
            return 0;
    }
    return 0;
}

// A cpu.max file's limit in CPUs, rounded up; none for "max" or no file.
std::optional<unsigned>
QuotaOf(const fs::path& file)
{
    std::ifstream in(file);
    std::string quota;
    double period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0)
        return std::nullopt;
    double limit = 0;
    try {
        limit = std::stod(quota);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Written as a negation so that NaN, which stod accepts, is refused along with zero and
    // negative limits.
    if (!(limit > 0))
        return std::nullopt;
    // "250000 100000" gives 3, and half a CPU gives 1.
    return unsigned(std::max(1.0, std::ceil(limit / period)));
}

}  // namespace

std::optional<unsigned>
CgroupCpuLimit(const fs::path& root, const std::string& selfCgroup)
{
    // The unified hierarchy's line: "0::/some/path".
    std::istringstream lines(selfCgroup);
    std::string line, path;
    bool found = false;
    while (std::getline(lines, line))
        if (line.rfind("0::", 0) == 0) {
            path  = line.substr(3);
            found = true;
        }
    if (!found)
        return std::nullopt;
    std::optional<unsigned> limit;
    // An absolute path would replace `root` in `root / cgroup`, so the leading slash is dropped
    // first.
    fs::path cgroup = fs::path(path).relative_path().lexically_normal();
    while (true) {
        if (auto quota = QuotaOf(root / cgroup / "cpu.max"))
            limit = limit ? std::min(*limit, *quota) : *quota;
        // The root itself is read before the loop ends: "/a/b" tries a/b, then a, then the empty
        // path, and the lowest quota found wins.
        if (cgroup.empty() || cgroup == ".")
            break;
        cgroup = cgroup.parent_path();
    }
    return limit;
}

unsigned
UsableCpus()
{
    unsigned cpus = AffinityCpus();
    // hardware_concurrency may itself be 0 when the number is unknown, which the final max turns
    // into 1.
    if (cpus == 0)
        cpus = std::thread::hardware_concurrency();
    std::ifstream self("/proc/self/cgroup");
    std::stringstream text;
    text << self.rdbuf();
    if (auto limit = CgroupCpuLimit("/sys/fs/cgroup", text.str()))
        cpus = std::min(cpus, *limit);
    return std::max(1u, cpus);
}

}  // namespace tintpick
