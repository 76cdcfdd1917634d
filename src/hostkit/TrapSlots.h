// TrapSlots.h: a utility table whose unnamed slots tell on the module.
//
// The host's utility table has slots the contract does not name; a module
// that calls one has read the table wrong. `FillWithTraps` puts a trap in
// every slot of a table (the caller then sets the services it serves); a
// trap that is called reports the byte offset of its slot to the handler
// set on the calling thread, or, with none set, prints it and aborts.

#pragma once

#include "HostInterface.h"

#include <cstddef>

namespace hostkit {

using TrapHandler = void (*)(size_t slotOffset);

void FillWithTraps(UtilityTable* table);

// Sets the handler of traps called on this thread; returns the one before.
TrapHandler SetTrapHandler(TrapHandler handler);

}  // namespace hostkit
