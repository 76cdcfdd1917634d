// ProbeAccess.h: reaching the probe module's control block from a test.

#pragma once

#include "ProbeState.h"

#include <dlfcn.h>

#include <stdexcept>

// The probe's control block, cleared. The probe must already be loaded (by
// a refhost::Module); the loader hands back the same library.
inline ProbeState&
ResetProbe()
{
    void* library = dlopen(PROBE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr)
        throw std::logic_error("the probe module is not loaded");
    auto* state = static_cast<ProbeState*>(dlsym(library, "ProbeControl"));
    dlclose(library);
    if (state == nullptr)
        throw std::logic_error("the probe module exports no ProbeControl");
    *state = {};
    return *state;
}
