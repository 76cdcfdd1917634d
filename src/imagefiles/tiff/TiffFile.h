// TiffFile.h: libtiff on bytes in memory, for the TIFF codec's parts.
//
// A file is read from, or built in, a std::vector of bytes through
// TIFFClientOpenExt; nothing touches the disk. Each handle has its own
// error and warning handlers: the first error is kept (it says why; the
// rest follow from it) and becomes the ImageError's reason, warnings become
// notes, and libtiff's process-wide handlers, which print to stderr, are
// silenced. A handle opened for reading may be given a limit on any one
// allocation libtiff makes, so that sizes a header declares cannot make it
// allocate more than the file could justify.

#pragma once

#include "imagefiles/core/ImageError.h"

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tintpick {

// One open TIFF's memory and messages.
struct TiffStream {
    std::vector<std::byte>* bytes = nullptr;  // the file being read or written
    uint64_t pos                  = 0;
    std::string error;
    int errors = 0;  // all of them, the first one's included
    // The first warning that a decoder ran out of data: libtiff's fax and
    // JPEG decoders report a strip cut short as a warning and fill or leave
    // its remaining rows, so the caller fails the read on it.
    std::string cutShort;
    Notes* notes = nullptr;
};

// Makes the error a codec part throws, from what went wrong (libtiff's own
// reason, when it gave one, takes its place).
using TiffFail = std::function<ImageError(const std::string&)>;

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// `mode` as TIFFOpen takes it ("rm" to read, "w" to write). `maxAlloc`, when
// not 0, bounds each allocation libtiff makes for this handle.
TiffPtr OpenTiff(const char* name, const char* mode, TiffStream& stream, uint64_t maxAlloc = 0);

}  // namespace tintpick
