// ResidentMemory.cpp: /proc/self/status's VmRSS and VmHWM, and clear_refs.

#include "refhost/ResidentMemory.h"

#include <cstring>
#include <fstream>
#include <string>

namespace refhost {

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
int64_t
StatusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stoll(line.substr(n + 1)) * 1024;
    return -1;
}

}  // namespace



int64_t
ResidentBytes()
{
    return StatusBytes("VmRSS");
}



int64_t
PeakResidentBytes()
{
    return StatusBytes("VmHWM");
}



bool
ResetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace refhost
