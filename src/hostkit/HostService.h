// HostService.h: the host services a module calls, by name.
//
// The checking hosts (the validator's, the recording host of the module
// tests, the contract-checking host of the robustness tests and the fuzzer)
// log each service call under one of these names.

#pragma once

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

}  // namespace hostkit
