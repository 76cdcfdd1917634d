// ExrZip.h: a ZIP or ZIPS scan-line OpenEXR written by our own code, its
// chunks compressed on our own threads with libdeflate.
//
// Through the OpenEXR library, zlib's deflate takes most of the time a
// zip-compressed frame is written in (about 0.4 s of a float 4K frame's
// 0.7 s on 15 threads); libdeflate makes the same kind of stream in about
// 60% of the time, no larger (DeflateLevel in ExrZip.cpp). The header, and the empty chunk table
// after it, are what the library itself writes for the part (it is opened
// on the header and closed before any pixel is written); each chunk is then
// laid out as the library lays it out: its lines, in each line every
// channel in the header's order, the bytes split into the even and the odd
// ones and each byte stored as its difference from the one before, deflated
// in zlib's format at the header's zip level, or stored as they are when
// that is no smaller. Chunks are compressed by `threads` threads and written
// in the part's line order as they are done, then the table is filled in.
// The samples written are the picture's, a half channel of a float picture
// made half as the library makes it, so the pixels read back are the same.

#pragma once

#include "ImageData.h"

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>

namespace tintpick::exr {

// Whether WriteZipScanLines writes this part: one scan-line part (no
// tiles), ZIP or ZIPS, on a little-endian machine.
bool WritesZipScanLines(const Imf::Header& header, const ImageData& image);

// Writes the whole file for `image` under `header` into `out`, or returns
// false having written nothing when the library does not leave its header
// as this expects (the library then writes the file); throws what the
// library or `out` throws.
bool WriteZipScanLines(Imf::OStream& out, const Imf::Header& header, const ImageData& image,
                       unsigned threads);

}  // namespace tintpick::exr
