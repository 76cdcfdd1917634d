// HostService.h: the host services by name, for the test hosts, which log
// each call under these names. They are the host kit's.

#pragma once

#include "hostkit/HostService.h"

using hostkit::Service;
using hostkit::ServiceName;
