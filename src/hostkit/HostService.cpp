// HostService.cpp: service names.

#include "HostService.h"

namespace hostkit {

const char*
ServiceName(Service s)
{
    // Without a default case, compilers that check enum switches can warn when a new service has
    // no name here. A value outside the enumerators falls through to "?".
    switch (s) {
    case Service::AddParam: return "addParam";
    case Service::StringOpen: return "stringOpen";
    case Service::StringGet: return "stringGet";
    case Service::StringClose: return "stringClose";
    case Service::Blend: return "blend";
    case Service::Copy: return "copy";
    case Service::Fill: return "fill";
    case Service::Iterate: return "iterate";
    case Service::NewHandle: return "newHandle";
    case Service::DisposeHandle: return "disposeHandle";
    case Service::SquareRoot: return "squareRoot";
    case Service::FormatText: return "formatText";
    case Service::CopyText: return "copyText";
    }
    return "?";
}



// A newly added service counts as not failable until it is listed here, because the default case
// takes it without a warning.
bool
IsFailable(Service s)
{
    switch (s) {
    case Service::AddParam:
    case Service::StringOpen:
    case Service::StringGet:
    case Service::Blend:
    case Service::Copy:
    case Service::Fill:
    case Service::Iterate:
    case Service::NewHandle: return true;
    default: return false;
    }
}

}  // namespace hostkit
