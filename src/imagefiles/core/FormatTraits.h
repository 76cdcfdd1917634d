// FormatTraits.h: what a file format can hold, as its codec declares it,
// for choosing the channels and depth to write (OutputLayout.h).

#pragma once

#include "ImageData.h"

#include <string>
#include <vector>

namespace tintpick {

struct FormatTraits {
    std::string name;                  // "png", "tiff", "openexr", "jpeg", "dpx", ...
    std::vector<SampleType> samples;   // the sample types it stores, narrowest first
    bool alpha          = false;       // an alpha channel
    bool grey           = true;        // one grey channel
    bool greyAlpha      = true;        // grey with alpha (else RGBA is written)
    bool extraChannels  = false;       // channels besides R, G, B, A
    bool mixedChannels  = false;       // a sample type per channel
    bool windows        = false;       // data and display windows
    bool associated     = false;       // stores colour premultiplied by alpha
    bool bitsPerSample  = false;       // integer depths below 16 (10, 12)
    bool subByte        = false;       // integer depths below 8 (bilevel, 2 and 4 bits)
};

}  // namespace tintpick
