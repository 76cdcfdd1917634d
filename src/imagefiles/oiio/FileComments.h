// FileComments.h: the comments of PNM and JPEG 2000 files, which
// OpenImageIO's readers do not pass on.

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tintpick {

// The `#` lines of a PNM header (P1 to P6), each without its `#` and line
// break, in order. Never reads past the end.
std::vector<std::string> PnmComments(const std::byte* bytes, size_t size);

// The text comments (COM segments of Latin-1 text) of a JPEG 2000 main
// header, in a JP2 file's codestream box or a bare codestream. Never reads
// past the end, whatever the segments declare.
std::vector<std::string> Jpeg2000Comments(const std::byte* bytes, size_t size);

}  // namespace tintpick
