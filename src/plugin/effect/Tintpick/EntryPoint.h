// EntryPoint.h: the command entry, the global data and the string table.
//
// `FilterMain` dispatches every command the host sends. Global
// initialisation opens the module's string table through the host's string
// service and keeps the host's reference in an 8-byte block behind a host
// handle; About and the parameter definitions fetch texts through it; global
// release closes the table and frees the handle.

#pragma once

#include "Tintpick.h"

extern "C" TINTPICK_EXPORT ErrorCode FilterMain(EffectCommand command,
                                                HostInput* in,
                                                HostOutput* out,
                                                ParamRecord** params,
                                                ImageBuffer* output);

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

// The default text of string `index` (what follows the key's "="), from the
// module's own table.
const char* DefaultText(int32_t index);

// Text `index` as the host's string service gives it, read through the
// global data. Falls back to the default text where the host gives none or
// the effect was never initialised, so the result is never null.
const char* FetchText(HostInput* in, int32_t index);
