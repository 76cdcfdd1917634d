// FilledMemory.h: the heap and the stack a module sees, filled with a
// pattern the checking host picks.
//
// A module that reads memory it never wrote (a scratch buffer from malloc,
// a local array) gives whatever was there before. The checking host makes
// "whatever was there" a pattern of its choice before each command, so that
// two runs with different patterns show the read as a difference:
//
// - `FillHeap(seed)` has the C library fill every block malloc hands out
//   with one byte and every block freed with another (glibc's M_PERTURB).
//   glibc's per-thread cache of freed blocks skips that fill, so
//   `RestartWithFilledHeap` starts the program again, once, with that cache
//   turned off (GLIBC_TUNABLES glibc.malloc.tcache_count=0); without the
//   restart small blocks may come back unfilled.
// - `FillStack(seed)` writes the pattern into the stack below the caller,
//   where the callee's frames will lie.
//
// Under a sanitizer the sanitizer's own allocator serves malloc and fills
// blocks itself; `HeapFillable` says false there.

#pragma once

#include <cstdint>

namespace hostkit {

// Whether malloc's blocks can be filled with a chosen pattern in this
// process.
bool HeapFillable();

// Starts this program again, with the same arguments, with the C library's
// per-thread cache of freed blocks turned off, unless it is off already or
// the program runs under a sanitizer. Returns only when it did not restart
// (or could not).
void RestartWithFilledHeap();

// New heap blocks are filled with a byte of `seed` from now on, freed ones
// with its complement; no effect where the heap cannot be filled.
void FillHeap(uint8_t seed);

// Fills the stack below the caller's frame with a pattern of `seed`.
void FillStack(uint8_t seed);

}  // namespace hostkit
