// Layout.h: the contract's sizes and offsets as each language sees them.
//
// LayoutC.c and LayoutCxx.cpp expand the one list of LayoutFields.h, each
// with its own compiler and language; the test compares the two tables
// entry by entry, and the enum constants the C view defines.

#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LayoutEntry {
    const char* name;  // "ParamRecord.u.slider.value", "sizeof HostInput"
    size_t value;
} LayoutEntry;

const LayoutEntry* LayoutFromC(size_t* count);
const LayoutEntry* LayoutFromCxx(size_t* count);

// The enum constants as C reads them, in the order of LayoutConstants.h.
const long long* ConstantsFromC(size_t* count);
const long long* ConstantsFromCxx(size_t* count);

#ifdef __cplusplus
}
#endif
