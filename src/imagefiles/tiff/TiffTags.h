// TiffTags.h: a TIFF directory's entries beyond the pixels: the Exif and
// GPS directories, and the private tags a file carries.
//
// The Exif block other codecs carry ("ExifBlock": TIFF-structured, as JPEG's
// APP1 and PNG's eXIf hold it) goes to and from the Exif and GPS
// directories. Reading makes a little-endian block of the same form: IFD0
// holding only the Exif and GPS directory pointers, then those directories.
// Writing parses a block with every offset checked against its size (a
// malformed one is left out whole, with a note), sets every entry libtiff
// knows through its Exif and GPS field tables, and writes the directories
// after the image's own, linked from it; entries libtiff does not take and
// the block's IFD0 entries are left out, counted in a note.
//
// Private tags (GeoTIFF's model and key tags, GDAL's, any tag the reading
// libtiff does not know) and the other entries that describe the picture
// rather than its samples pass to a TIFF output as attributes named
// "tiff:TagN" (N the tag number), their values serialised by this file.
// What might point into the input file (an unknown tag of LONG or IFD
// type) or describes the input's own layout (Photoshop's layers, DNG's
// camera data, ink names) is left out with a note naming it.

#pragma once

#include "TiffFile.h"
#include "imagefiles/core/ImageData.h"

#include <tiffio.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tintpick {

// The image directory's private tags and page number as attributes. Call
// while the image's own directory is current.
void ReadPrivateTags(TIFF* t, ImageData& image, Notes& notes);

// Sets them on the directory being written. `names` keeps the names of the
// fields registered for tags this libtiff does not know; it must outlive
// the handle.
void WritePrivateTags(TIFF* t, const ImageData& image, std::deque<std::string>& names);

// The Exif and GPS directories as an ExifBlock; last, since reading them
// leaves the image's own directory.
void ReadExif(TIFF* t, ImageData& image, Notes& notes);

// Writes the image's directory, then the block's Exif and GPS directories,
// linked from it. Without a block, writes the image's directory alone.
void WriteImageDirectory(TIFF* t, const Attribute* exifBlock, TiffStream& stream, Notes& notes,
                         const TiffFail& fail);

// ---- Pages.

// The pages after the first, for a TIFF output: `file` (the input's bytes)
// is kept as the attribute "tiff:Pages" when it holds more than one
// directory, with a note that only the first is rendered.
void KeepOtherPages(TIFF* t, const std::vector<std::byte>& file, ImageData& image, Notes& notes);

// Appends the pages after the first of "tiff:Pages" to the file being
// written, each as it was: its entries and its strips or tiles byte for
// byte, compression untouched. A reduced-resolution copy or a mask (which
// would show the input rather than the result), and a page this cannot copy
// (old-style JPEG, entries that point into the input), are left out with a
// note. Call once the rendered page's directory is written.
void CopyOtherPages(TIFF* t, const ImageData& image, std::deque<std::string>& names, Notes& notes,
                    const TiffFail& fail);

}  // namespace tintpick
