// Orientation.h: which way a file's picture is meant to be shown.
//
// Tintpick renders and writes the picture as stored, and its points count
// stored pixels, from the stored picture's top-left. A file may say that
// it is to be shown otherwise (TIFF's Orientation tag, Exif's in a JPEG's,
// PNG's or WebP's block): 1 as stored, 2 mirrored, 3 turned half round, 4
// flipped, 5 to 8 with rows and columns swapped (6: turned a quarter
// clockwise to show). Writing keeps it where the output holds it (TIFF's
// tag, the Exif block carried to JPEG, PNG and WebP), else says it is lost.

#pragma once

#include "ImageData.h"

#include <cstddef>
#include <string>

namespace tintpick {

// The orientation `image` declares, 1 to 8: its "Orientation" attribute,
// else the Orientation entry of its Exif block's first directory (read
// within the block's bytes), else 1.
int OrientationOf(const ImageData& image);

// The Orientation entry (tag 274) of the first directory of a TIFF-structured
// Exif block, 1 to 8; 0 when it has none or the block is malformed.
int ExifOrientation(const std::byte* block, size_t size);

// "turned a quarter clockwise to show", for a message.
std::string OrientationText(int orientation);

}  // namespace tintpick
