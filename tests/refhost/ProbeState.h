// ProbeState.h: the control block of the probe module.
//
// The probe is a small module built to the host contract for the host's
// own tests: it misbehaves on request (fails start-up, leaks a handle,
// fails a render, overflows the message area, hands addParam scripted
// definitions and scribbles over each record right after the call). The
// tests reach this block, exported as `ProbeControl`, through the loader.

#pragma once

#include "HostInterface.h"

struct ProbeState {
    int32_t initCount;
    int32_t releaseCount;
    // Returned by the render command, with a flagged message, when not 0.
    ErrorCode renderCode;
    // The parameter-definition script: one addParam call per entry.
    int32_t definitionCount;
    int32_t indices[8];
    bool nullRecord[8];
    ParamRecord definitions[8];
    char choices[8][64];  // for popups: the choices text, copied to a local
    // When not empty, About formats this ("%s") into the message area, and
    // command 100 copies it there with copyText.
    char longText[1024];
};

// The command with which the probe copies `longText` into the message.
enum : EffectCommand { ProbeCmdCopyLongText = 100 };
