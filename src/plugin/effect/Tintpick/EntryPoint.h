// EntryPoint.h: the command entry.
//
// `FilterMain` dispatches every command the host sends. Global
// initialisation opens the module's string table (Texts.h) through the
// host's string service and keeps the host's reference behind a host
// handle; global release closes the table and frees the handle; About
// formats the About text; parameter definition and render have units of
// their own.

#pragma once

#include "Texts.h"

extern "C" TINTPICK_EXPORT ErrorCode FilterMain(EffectCommand command,
                                                HostInput* in,
                                                HostOutput* out,
                                                ParamRecord** params,
                                                ImageBuffer* output);
