// Tintpick.h: what the pieces of the Tintpick module share.
//
// The effect fills its output with one colour: the weighted mean of a disc
// around a sample point on the input layer. Its controls stand in `params`
// at fixed indices, the input layer first; the averaging popup counts its
// modes from 1. The module is plain functions and plain records, exports only
// `FilterMain` and `PluginDataEntryFunction`, and reaches everything beyond
// arithmetic through the host's services.

#pragma once

#include "HostInterface.h"

#if defined(__GNUC__)
#define TINTPICK_EXPORT __attribute__((visibility("default")))
#else
#define TINTPICK_EXPORT
#endif

// Indices into params; each defined control's id equals its index.
enum : int32_t {
    ParamInput         = 0,
    ParamSamplePoint   = 1,
    ParamSampleRadius  = 2,
    ParamAverageMode   = 3,
    ParamMaintainAlpha = 4,
    ParamBlend         = 5,
    ParamCount         = 6,
};

// The averaging popup's choices.
enum : int32_t {
    ModeSkipEmpty        = 1,
    ModeAll              = 2,
    ModeAllPremultiplied = 3,
    ModeIncludingAlpha   = 4,
};
