// ExrDeflate.h: a ZIP, ZIPS or PXR24 scan-line OpenEXR written by our own
// code, its chunks deflated on our own threads with libdeflate.
//
// Through the OpenEXR library, zlib's deflate takes most of the time such
// a frame is written in (about 0.4 s of a float 4K zip frame's 0.7 s on 15
// threads); libdeflate makes the same kind of stream in about 60% of the
// time, no larger (DeflateLevel in ExrDeflate.cpp). The header, and the
// empty chunk table after it, are what the library itself writes for the
// part (it is opened on the header and closed before any pixel is
// written); each chunk is then laid out as the library lays it out: its
// lines, in each line every channel in the header's order, then
//   ZIP, ZIPS: the bytes split into the even and the odd ones, each byte
//              stored as its difference from the one before;
//   PXR24:     each channel of each line as the differences of its samples
//              (a float made 24 bits, its significand rounded to 15 bits),
//              their bytes apart, the most significant first;
// deflated in zlib's format at the level the library uses (the header's
// zip level for ZIP and ZIPS, zlib's default for PXR24), or the samples
// stored as they are when that is no smaller. Chunks are compressed by
// `threads` threads and written in the part's line order as they are done,
// then the table is filled in. The samples written are the picture's, a
// half channel of a float picture made half as the library makes it, so
// the pixels read back are the library's own.

#pragma once

#include "imagefiles/core/ImageData.h"

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>

namespace tintpick::exr {

// Whether WriteDeflatedScanLines writes this part: one scan-line part (no
// tiles), ZIP, ZIPS or PXR24, on a little-endian machine.
bool WritesDeflatedScanLines(const Imf::Header& header, const ImageData& image);

// Writes the whole file for `image` under `header` into `out`, or returns
// false having written nothing when the library does not leave its header
// as this expects (the library then writes the file); throws what the
// library or `out` throws.
bool WriteDeflatedScanLines(Imf::OStream& out, const Imf::Header& header, const ImageData& image,
                            unsigned threads);

}  // namespace tintpick::exr
