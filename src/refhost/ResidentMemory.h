// ResidentMemory.h: the process's resident memory, now and at its peak, as
// the system counts it; what a host measures a module's commands by.

#pragma once

#include <cstdint>

namespace refhost {

// The process's resident memory now, and at its peak since the peak was
// last set back (-1 where the system does not say).
int64_t ResidentBytes();
int64_t PeakResidentBytes();
// Sets the peak back to the resident memory now; false where it cannot.
bool ResetPeakResident();

}  // namespace refhost
