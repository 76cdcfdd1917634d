// HostErrors.h: the error codes the reference host's own services return.
//
// A module hands any non-zero code from a host service straight back to the
// host, so the host's codes have to be told apart from the module's own
// (ErrOutOfMemory, 4) and from success. They live in one block starting at
// 1001, far from the small numbers modules tend to use. `HostErrorName`
// turns a code into a short readable name for messages and reports.

#pragma once

#include "HostInterface.h"

#include <string>

namespace refhost {

enum HostError : ErrorCode {
    // The call came with an effectRef or HostInput this host did not hand
    // out, or outside any command.
    ErrHostUnknownCaller = 1001,
    // A required pointer argument (buffer record, colour, function,
    // definition record, table reference) was null.
    ErrHostNullArgument = 1002,
    // A buffer has pixels (width and height above 0) but a null data pointer.
    ErrHostNullPixels = 1003,
    // A buffer's geometry is unusable: negative width or height, or a row
    // stride shorter than its pixels (|rowBytes| < 4 * width).
    ErrHostBadGeometry = 1004,
    // Source and destination (or the two sources, or their areas) differ
    // in size.
    ErrHostSizeMismatch = 1005,
    // An area is inverted or reaches outside its buffer.
    ErrHostBadArea = 1006,
    // addParam was given an index other than -1 or the next position.
    ErrHostBadParamIndex = 1007,
    // addParam was given a definition the host cannot use: an unknown kind,
    // or a popup without choices.
    ErrHostBadParamDefinition = 1008,
    // stringOpen was given an unreadable descriptor or an unknown code.
    ErrHostBadStringTable = 1009,
    // Not a service's: the module let a C++ exception escape its command
    // entry, and the host failed the command with this code.
    ErrHostModuleException = 1010,
};

// A short name for a host code, the module's out-of-memory code or success;
// "code N" for anything else.
std::string
HostErrorName(ErrorCode code);

}  // namespace refhost
