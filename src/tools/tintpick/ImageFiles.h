// ImageFiles.h: image files in and out of 8-bit effect frames.
//
// Reading goes through OpenImageIO, so any format it reads will do. The
// frame the effect works on holds straight (unassociated) alpha, 8 bits a
// channel:
//   - 8-bit files are taken byte for byte. PNG and TIFF are opened with
//     "oiio:UnassociatedAlpha", so the colour under low or zero alpha stays
//     as stored and an 8-bit straight-alpha file round-trips exactly.
//   - 16-bit data is scaled as round(v * 255 / 65535); float data is held
//     to 0..1 and scaled as round(v * 255).
//   - Files whose alpha is associated (premultiplied), as OpenEXR's always
//     is, are divided by alpha where alpha is above 0.
//   - One channel is grey, two are grey and alpha, three are RGB; a file
//     without alpha gets alpha 255.
// Writing picks the format from the output's extension and writes 8 bits a
// channel with straight alpha, except OpenEXR (half floats, premultiplied,
// as that format expects) and formats without alpha, such as JPEG, which
// get the colour only. The file is written beside its final name and renamed
// into place, so it is never left half-written.

#pragma once

#include "refhost/Frame.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tintpick {

// An image file that cannot be read or written; the message names the file.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

refhost::Frame ReadImage(const std::filesystem::path& path);

// Throws ImageError for an unknown format, a missing folder, or a failed
// write; nothing is left at `path` or beside it then.
void WriteImage(const std::filesystem::path& path, const refhost::Frame& frame);

// Whether a writer exists for the extension of `path`; "" when it does,
// else the reason.
std::string CheckWritable(const std::filesystem::path& path);

}  // namespace tintpick
