// AddressSpace.cpp: the limits, and what /proc/self/status says they count.

#include "AddressSpace.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tintpick {

namespace {

// A field of /proc/self/status in bytes ("VmSize:   12345 kB").
uint64_t
StatusField(const std::string& status, const std::string& field)
{
    std::istringstream lines(status);
    std::string line;
    // The prefix includes the colon and must start the line, so a longer field name beginning the
    // same way cannot match.
    while (std::getline(lines, line))
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream fields(line.substr(field.size() + 1));
            uint64_t kb = 0;
            if (fields >> kb)
                return kb * 1024;
        }
    // A missing field or an empty status counts as 0, which makes left() report the whole limit.
    return 0;
}

std::optional<uint64_t>
Limit(int resource)
{
    struct rlimit limit {};
    // Only the soft limit counts; a failed query is treated like no limit.
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return uint64_t(limit.rlim_cur);
}

}  // namespace

std::optional<AddressSpace>
AddressSpaceLeft()
{
    std::optional<uint64_t> as = Limit(RLIMIT_AS), data = Limit(RLIMIT_DATA);
    if (!as && !data)
        return std::nullopt;
    std::ifstream in("/proc/self/status");
    std::stringstream text;
    text << in.rdbuf();
    const std::string status = text.str();
    std::optional<AddressSpace> least;
    if (as)
        least = AddressSpace {*as, StatusField(status, "VmSize"),
                              "the address-space limit (ulimit -v)"};
    // With 1024 MiB of address space and 600 mapped, 424 are left; a data limit of 512 with 100
    // used leaves 412 and wins. A tie keeps the address-space limit.
    if (data) {
        AddressSpace d {*data, StatusField(status, "VmData"), "the data limit (ulimit -d)"};
        if (!least || d.left() < least->left())
            least = d;
    }
    return least;
}

void
SmallerThreadStacksUnderALimit()
{
    if (!Limit(RLIMIT_AS) && !Limit(RLIMIT_DATA))
        return;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0)
        return;
    size_t size = 0;
    constexpr size_t kSmall = size_t(2) << 20;
    // Sizes only go down: 8 MiB becomes 2 MiB, while a default of 1 MiB stays.
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > kSmall
        && pthread_attr_setstacksize(&attr, kSmall) == 0)
        pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

uint64_t
ThreadStackBytes()
{
    // Stands in when the default attributes cannot be read.
    size_t size = size_t(8) << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        size_t given = 0;
        if (pthread_attr_getstacksize(&attr, &given) == 0 && given > 0)
            size = given;
        pthread_attr_destroy(&attr);
    }
    // One page is added for the guard: 2 MiB with 4 KiB pages gives 2101248 bytes.
    return uint64_t(size) + uint64_t(sysconf(_SC_PAGESIZE));
}

}  // namespace tintpick
