// TrapSlots.cpp: one trap function per slot of the utility table.

#include "TrapSlots.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace hostkit {

namespace {

// Fills a table with functions that each know their own slot. FillWithTraps copies in one Trap
// instance per slot, and a called trap passes its byte offset to the calling thread's handler, or
// aborts if there is none.
thread_local TrapHandler t_handler = nullptr;

template<size_t N>
void
Trap()
{
    // With 8-byte slots, slot 3 reports 0x18.
    size_t offset = N * sizeof(HostSlot);
    if (t_handler == nullptr) {
        std::fprintf(stderr, "the module called the host's unnamed utility slot at 0x%zx\n", offset);
        std::abort();
    }
    t_handler(offset);
}

template<size_t... N>
constexpr std::array<HostSlot, sizeof...(N)>
MakeTraps(std::index_sequence<N...>)
{
    return {&Trap<N>...};
}

}  // namespace



void
FillWithTraps(UtilityTable* table)
{
    static const auto traps =
        MakeTraps(std::make_index_sequence<sizeof(UtilityTable) / sizeof(HostSlot)>());
    // Stops the build if the table is not a whole number of slots.
    static_assert(sizeof traps == sizeof(UtilityTable));
    std::memcpy(static_cast<void*>(table), traps.data(), sizeof(UtilityTable));
}



TrapHandler
SetTrapHandler(TrapHandler handler)
{
    TrapHandler previous = t_handler;
    t_handler            = handler;
    return previous;
}

}  // namespace hostkit
