// MemoryLimit.cpp: the size flag, the cgroup's limit and the machine's
// available memory.

#include "render/MemoryLimit.h"

#include "controls/UsageError.h"
#include "imagefiles/core/SourceFile.h"
#include "imagefiles/memory/AddressSpace.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace tintpick {

namespace {

// Settles how many bytes the process may use, and reads how many it holds. ChooseMemoryLimit tries
// the flag, then the variable, and passes either text through ParseMemorySize; without them
// ReadMemorySources collects up to four optional figures and DefaultMemoryLimit takes three
// quarters of the least. The readers here turn a missing or unreadable source into an empty result
// or 0, while a malformed size raises UsageError. Nothing is cached: a new call reads /proc, the
// cgroup files and the limits again.
constexpr char kVariable[] = "TINTPICK_MEMORY_LIMIT";

// Limits this large (v1's "no limit" is 2^63 less a page) set nothing.
constexpr uint64_t kNoLimit = uint64_t(1) << 62;

// A file that cannot be opened gives an empty text, in which the callers then find no line to use.
std::string
ReadText(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A limit file's value; none for "max", a missing file or no limit.
std::optional<uint64_t>
LimitIn(const fs::path& file)
{
    std::ifstream in(file);
    std::string word;
    if (!(in >> word) || word == "max")
        return std::nullopt;
    // The whole word has to read as a number: "4096" passes, while "4096x" stops strtoull early
    // and leaves *end at 'x'. A number too big for the type comes back as the largest value, which
    // the kNoLimit test turns into none.
    char* end        = nullptr;
    unsigned long long value = std::strtoull(word.c_str(), &end, 10);
    if (end == word.c_str() || *end != 0 || value >= kNoLimit)
        return std::nullopt;
    return uint64_t(value);
}

// The smallest limit in `file` at `cgroup` under `root` and each level above.
std::optional<uint64_t>
SmallestUpward(const fs::path& root, const std::string& cgroup, const char* file)
{
    std::optional<uint64_t> limit;
    // The cgroup path starts with '/', and appending an absolute path would replace root, so the
    // slash comes off first. "/a/b" visits a/b, a and then root itself. The walk goes on after a
    // limit is found, since a level above may set a smaller one.
    fs::path at = fs::path(cgroup).relative_path().lexically_normal();
    while (true) {
        if (auto value = LimitIn(root / at / file))
            limit = limit ? std::min(*limit, *value) : *value;
        if (at.empty() || at == ".")
            break;
        at = at.parent_path();
    }
    return limit;
}

}  // namespace



std::optional<uint64_t>
ParseMemorySize(const std::string& text)
{
    size_t at = 0;
    // Only digits and dots reach stod, so a sign, an exponent or "inf" is never read as part of a
    // size.
    while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.'))
        ++at;
    if (at == 0)
        return std::nullopt;
    double value = 0;
    try {
        size_t used = 0;
        value       = std::stod(text.substr(0, at), &used);
        // stod stops at a second dot: "1.2.3" uses 3 of its 5 characters and is refused.
        if (used != at)
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string unit;
    for (char c : text.substr(at))
        unit += char(std::toupper(static_cast<unsigned char>(c)));
    double scale = 1;
    if (!unit.empty() && unit != "B") {
        const std::string units = "KMGT";
        size_t power            = units.find(unit[0]);
        std::string rest        = unit.substr(1);
        if (power == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB"))
            return std::nullopt;
        // K is at index 0, hence the + 1. "1.5GiB" leaves the unit "GIB": power 2, rest "IB",
        // scale 1024^3, so 1610612736 bytes.
        scale = std::pow(1024.0, double(power + 1));
    }
    double bytes = std::floor(value * scale);
    // The lower bound refuses 0 and parts of a byte such as "0.5"; the upper one keeps the cast to
    // uint64_t in range.
    if (!(bytes >= 1) || bytes >= double(kNoLimit))
        return std::nullopt;
    return uint64_t(bytes);
}

std::optional<uint64_t>
CgroupMemoryLimit(const fs::path& v2Root, const fs::path& v1Root, const std::string& selfCgroup)
{
    std::optional<uint64_t> limit;
    // Where v1 and v2 lines both give a limit, the smaller one stands.
    auto lower = [&](std::optional<uint64_t> value) {
        if (value)
            limit = limit ? std::min(*limit, *value) : *value;
    };
    std::istringstream lines(selfCgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // "0::/path" for v2; "4:memory:/path" (or "4:cpu,memory:/path") for v1.
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        // Only the first two colons split the line, so a path with colons in it stays whole.
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path        = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            lower(SmallestUpward(v2Root, path, "memory.max"));
        } else {
            std::istringstream names(controllers);
            std::string name;
            while (std::getline(names, name, ','))
                if (name == "memory")
                    lower(SmallestUpward(v1Root, path, "memory.limit_in_bytes"));
        }
    }
    return limit;
}

std::optional<uint64_t>
MeminfoField(const std::string& meminfo, const std::string& field)
{
    std::istringstream lines(meminfo);
    std::string line;
    // The colon is part of the match, so "Active" does not pick up "Active(anon):". A line
    // "MemTotal: 2048 kB" gives 2097152.
    const std::string name = field + ":";
    while (std::getline(lines, line))
        if (line.rfind(name, 0) == 0) {
            std::istringstream fields(line.substr(name.size()));
            uint64_t kb = 0;
            if (fields >> kb)
                return kb * 1024;
        }
    return std::nullopt;
}

namespace {

std::optional<uint64_t>
Rlimit(int resource)
{
    // The soft limit is read, as that is the one the kernel enforces.
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur >= kNoLimit)
        return std::nullopt;
    return uint64_t(limit.rlim_cur);
}

}  // namespace

MemorySources
ReadMemorySources()
{
    MemorySources sources;
    sources.cgroup   = CgroupMemoryLimit("/sys/fs/cgroup", "/sys/fs/cgroup/memory",
                                         ReadText("/proc/self/cgroup"));
    sources.physical = MeminfoField(ReadText("/proc/meminfo"), "MemTotal");
    sources.addressSpace = Rlimit(RLIMIT_AS);
    sources.data         = Rlimit(RLIMIT_DATA);
    return sources;
}

MemoryLimit
DefaultMemoryLimit(const MemorySources& sources)
{
    MemoryLimit limit;
    limit.from = "the default";
    uint64_t usable = 0;
    auto consider = [&](const std::optional<uint64_t>& value, const std::string& what) {
        // The first source present sets the figure, and a later one has to be strictly smaller to
        // replace it, so a tie keeps the earlier name in basis.
        if (value && (usable == 0 || *value < usable)) {
            usable      = *value;
            limit.basis = what + FormatBytes(*value);
        }
    };
    consider(sources.physical, "the machine's physical memory of ");
    consider(sources.cgroup, "the cgroup's memory limit of ");
    consider(sources.addressSpace, "the address-space limit (ulimit -v) of ");
    consider(sources.data, "the data limit (ulimit -d) of ");
    if (usable == 0) {
        usable      = uint64_t(1) << 32;
        limit.basis = "4 GiB, since this machine's memory cannot be read";
    }
    // 4 GiB gives 3 GiB. Dividing first keeps the product from exceeding usable, so it cannot
    // overflow.
    limit.bytes = usable / 4 * 3;
    return limit;
}

MemoryLimit
DefaultMemoryLimit()
{
    return DefaultMemoryLimit(ReadMemorySources());
}

std::string
DefaultMemoryLimitText()
{
    MemoryLimit limit = DefaultMemoryLimit();
    return "three quarters of the least of the cgroup's memory limit, the physical memory and "
           "the address-space and data limits (ulimit -v, -d): "
           + FormatBytes(limit.bytes) + " here, of " + limit.basis;
}

std::optional<AddressRoom>
AddressSpaceRoom(uint64_t reserve)
{
    std::optional<AddressSpace> space = AddressSpaceLeft();
    if (!space)
        return std::nullopt;
    // The subtraction is unsigned, so a reserve larger than what is left has to be caught and
    // gives 0. That is a limit with no room under it, unlike none.
    uint64_t left = space->left() > reserve ? space->left() - reserve : 0;
    return AddressRoom {left, space->name + " of " + FormatBytes(space->limit), space->mapped};
}

MemoryLimit
ChooseMemoryLimit(const std::string& flag)
{
    auto bad = [](const std::string& what, const std::string& text) {
        return UsageError(what + " '" + text
                          + "': expected a size such as 600M, 4G or 1.5GiB (K, M, G, T in 1024s)");
    };
    if (!flag.empty()) {
        // A malformed flag throws instead of falling back to the variable or the default, so a
        // typing error does not run under another limit.
        std::optional<uint64_t> bytes = ParseMemorySize(flag);
        if (!bytes)
            throw bad("--memory-limit", flag);
        return {*bytes, "--memory-limit"};
    }
    // A variable set to nothing counts as not set.
    if (const char* variable = std::getenv(kVariable); variable && *variable) {
        std::optional<uint64_t> bytes = ParseMemorySize(variable);
        if (!bytes)
            throw bad(kVariable, variable);
        return {*bytes, kVariable};
    }
    return DefaultMemoryLimit();
}

uint64_t
ResidentBytes()
{
    // statm counts in pages, and its second field is the resident part; 0 stands for a failed
    // read.
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident))
        return 0;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

}  // namespace tintpick

namespace tintpick {

uint64_t
PeakResidentBytes()
{
    std::istringstream lines(ReadText("/proc/self/status"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("VmHWM:", 0) == 0) {
            // 6 is the length of "VmHWM:", and the kernel gives the figure in units of 1024 bytes.
            std::istringstream fields(line.substr(6));
            uint64_t kb = 0;
            if (fields >> kb)
                return kb * 1024;
        }
    return 0;
}

}  // namespace tintpick
