// Texts.h: the module's localizable texts and the global data that reaches
// them.
//
// The module keeps one string table of eight "key=default" texts. Global
// initialisation hands the table's descriptor to the host's string service
// and keeps the host's reference in an 8-byte block behind a host handle;
// About and the parameter definitions fetch their texts through it, falling
// back to the table's own defaults where the host gives none.

#pragma once

#include "Tintpick.h"

// The block behind the global-data handle.
struct EffectGlobals {
    void* tableRef;
};
static_assert(sizeof(EffectGlobals) == 8);

// Indices of the localizable texts.
enum : int32_t {
    TextAbout           = 0,
    TextSamplePoint     = 1,
    TextSampleRadius    = 2,
    TextAverageMode     = 3,
    TextAverageChoices  = 4,
    TextMaintainName    = 5,
    TextMaintainLabel   = 6,
    TextBlend           = 7,
    TextCount           = 8,
};

// The global-data block, or null when the host holds none (the effect was
// never initialised, or already released).
EffectGlobals* Globals(Handle handle);

// The descriptor of the module's string table, the starting value of the
// table reference handed to stringOpen.
const StringTableDescriptor* StringTableAddress();

// The default text of string `index` (what follows the key's "="), from the
// module's own table.
const char* DefaultText(int32_t index);

// Text `index` as the host's string service gives it, read through the
// global data. Falls back to the default text where the host gives none or
// the effect was never initialised, so the result is never null.
const char* FetchText(HostInput* in, int32_t index);
