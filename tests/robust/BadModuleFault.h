// BadModuleFault.h: the faults the deliberately faulty test module commits.
//
// The module behaves like a small well-formed effect (a string table of
// two texts, one slider, a render that fills with the input's first pixel)
// until a test picks a fault through its exported `BadModuleFault` word;
// then it commits that one fault at the command named below. Built once
// with both exports and once without its command entry.

#pragma once

#include <cstdint>

enum BadFault : int32_t {
    BadNone = 0,
    // Parameter definition: addParam handed a definition of kind 99.
    BadUnknownKind,
    // Parameter definition: addParam handed a null record.
    BadNullRecord,
    // Parameter definition: addParam handed index 7 with nothing before it.
    BadParamIndex,
    // Parameter definition: stringGet asked for indices 42 and -1, the
    // answers used as the slider's name.
    BadStringIndex,
    // Parameter definition: a name of 32 characters with no zero.
    BadUnterminatedName,
    // Render: iterate with a pixel function that fails with 77.
    BadPixelFunction,
    // Render: fill handed an effectRef the host never gave out.
    BadEffectRef,
    // Render: fill handed a buffer with pixels but no pixel memory.
    BadNullPixels,
    // Global initialisation: fails with 5 and no message.
    BadStartUp,
};

inline constexpr int32_t BadPixelFunctionCode = 77;
