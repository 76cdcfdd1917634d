// HostErrors.cpp

#include "refhost/HostErrors.h"

namespace refhost {

// Looks the code up in a switch and falls back to its number, so a module's own 7 reads "code 7".
// A HostError added without a case here gets the same fallback: 1011 would read "code 1011".
std::string
HostErrorName(ErrorCode code)
{
    switch (code) {
    case ErrNone: return "success";
    case ErrOutOfMemory: return "out of memory";
    case ErrHostUnknownCaller: return "unknown caller";
    case ErrHostNullArgument: return "null argument";
    case ErrHostNullPixels: return "null pixel data";
    case ErrHostBadGeometry: return "bad buffer geometry";
    case ErrHostSizeMismatch: return "size mismatch";
    case ErrHostBadArea: return "bad area";
    case ErrHostBadParamIndex: return "bad parameter index";
    case ErrHostBadParamDefinition: return "bad parameter definition";
    case ErrHostBadStringTable: return "bad string table";
    case ErrHostModuleException: return "an exception escaped the module";
    default: return "code " + std::to_string(code);
    }
}

}  // namespace refhost
