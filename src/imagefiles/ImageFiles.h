// ImageFiles.h: image files in and out of the 8-bit frames the effect works on.
//
// The image-file library's front: a file read into the frame the effect
// sees, and a rendered frame written back. Reading keeps the file
// (ImageData.h) beside the frame made of it (core/FileFrame.h says how), so
// that writing can give back what the effect does not touch: its layout
// and attributes, and its samples where it has channels the frame does not
// hold. Writing chooses the output's layout (core/OutputLayout.h: the
// input's sample type, channels, windows and attributes, as near as the
// format allows), converts the frame into it (core/OutputPicture.h), and
// encodes it through the format's codec (codecs/ImageCodecs.h) straight
// into a temporary file that replaces the output only once it is whole
// (safewrite/SafeWrite.h). What changes on the way is said in the notes
// returned.

#pragma once

#include "imagefiles/codecs/ImageCodecs.h"
#include "imagefiles/core/FileFrame.h"
#include "imagefiles/core/ImageData.h"
#include "imagefiles/core/ImageError.h"
#include "imagefiles/core/OutputLayout.h"
#include "refhost/Frame.h"

#include <filesystem>
#include <string>

namespace tintpick {

// The file's samples (`file.pixels`) are let go once the frame is made of
// them, unless the file has channels beyond colour and alpha, which
// writing takes from them.
InputImage ReadImage(const std::filesystem::path& path);

// Writes `rendered` (a frame the size of source.frame) in the layout of
// `source`; returns what changed on the way. Throws ImageError. The second
// form lets go of the frame as soon as the picture to encode is made of it,
// so that a frame and its encoding are not held at once. `subsampling` is
// a JPEG output's chroma subsampling ("": a JPEG input's, else the
// default; core/OutputLayout.h).
Notes WriteImage(const std::filesystem::path& path, const refhost::Frame& rendered,
                 const InputImage& source, Depth depth = Depth::Same,
                 const std::string& subsampling = "");
Notes WriteImage(const std::filesystem::path& path, refhost::Frame&& rendered,
                 const InputImage& source, Depth depth = Depth::Same,
                 const std::string& subsampling = "");

// Writes a picture of the tool's own (the preview): 8-bit RGB or RGBA.
void WritePicture(const std::filesystem::path& path, const refhost::Frame& picture);

// Why `path` cannot be written at `depth`, or "" when it can: an unknown
// format, a missing folder, a folder in its place, a depth it cannot hold.
std::string CheckWritable(const std::filesystem::path& path, Depth depth = Depth::Same);

}  // namespace tintpick
