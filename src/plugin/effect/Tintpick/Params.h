// Params.h: the effect's five controls.
//
// `HandleDefineParams` answers CmdDefineParams: it hands the host one
// definition at a time through addParam, reusing one record, in the order in
// which the controls stand in `params` at render time, and reports six
// parameters (the five and the host's input layer).

#pragma once

#include "Tintpick.h"

ErrorCode HandleDefineParams(HostInput* in, HostOutput* out,
                             ParamRecord** params, ImageBuffer* output);
