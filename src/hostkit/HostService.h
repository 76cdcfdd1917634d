// HostService.h: the host services a module calls, by name.
//
// The checking hosts (the validator's, the recording host of the module
// tests, the contract-checking host of the robustness tests and the fuzzer)
// log each service call under one of these names.

#pragma once

#include <type_traits>

namespace hostkit {

enum class Service {
    AddParam,
    StringOpen,
    StringGet,
    StringClose,
    Blend,
    Copy,
    Fill,
    Iterate,
    NewHandle,
    DisposeHandle,
    SquareRoot,
    FormatText,
    CopyText,
};

// The service's slot name, as the host interface spells it.
const char* ServiceName(Service s);

// Whether a call of the service can be made to fail: a code (addParam,
// stringOpen and the pixel services), a null handle (newHandle) or a null
// text (stringGet). The others return nothing the module could test.
bool IsFailable(Service s);

// The function type of a service slot, to declare a host's own service
// with the contract's signature: `static ServiceType<CopyProc> Copy;`.
template<class Slot>
using ServiceType = std::remove_pointer_t<Slot>;

}  // namespace hostkit
