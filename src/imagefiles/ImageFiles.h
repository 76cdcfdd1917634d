// ImageFiles.h: image files in and out of the 8-bit frames the effect works on.
//
// Reading keeps the file (ImageData.h) beside the frame made of it, so that
// writing can give back what the effect does not touch: its layout and
// attributes, and its samples where it has channels the frame does not
// hold. The frame:
//   - covers the union of the data and display windows (only OpenEXR has
//     them apart); pixels outside the data window are transparent black.
//     Its top-left is the union's top-left, so a point in display-window
//     pixels is at (x + display.x - layer.x, y + display.y - layer.y).
//   - holds straight (unassociated) alpha, 8 bits a channel: 8-bit files
//     byte for byte; 16-bit (and 10-, 12-bit) data as round(v * 255 / max);
//     half and float as round(v * 255) after division by alpha when colour
//     is premultiplied (OpenEXR), values outside 0..1 clipped and counted.
//   - one channel is grey (R = G = B), two are grey and alpha, three RGB;
//     without alpha, alpha is 255.
// Writing puts the rendered frame back into the input's layout: the same
// sample type and bit depth where the format holds it (or the one --depth
// asks for), grey again when the result is grey, no alpha channel when the
// input had none and the result is opaque, the other channels (Z, AOVs)
// untouched, the input's windows and every attribute the format can hold.
// What changes on the way is said in the notes returned. The file is
// encoded in memory and written through SafeWrite.h.

#pragma once

#include "imagefiles/codecs/ImageCodecs.h"
#include "imagefiles/core/ImageData.h"
#include "imagefiles/core/ImageError.h"
#include "refhost/Frame.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintpick {

// The pixel data type to write: the input's, or one chosen with --depth.
enum class Depth { Same, Bits8, Bits16, Half, Float };

// "same", "8", "16", "half", "float"; nullopt for anything else.
std::optional<Depth> ParseDepth(const std::string& text);

struct InputImage {
    ImageData file;        // everything the file holds
    refhost::Frame frame;  // the layer the effect sees
    Window layer;          // where the frame lies in the file's pixel coordinates
    // "16-bit", "10-bit", "half float", "float" when the file holds more
    // than 8 bits a channel, else "".
    std::string depth;
    long clippedPixels = 0;  // pixels with a value outside 0..1
    Notes notes;             // what the image library said

    // Offset from display-window pixels to frame pixels.
    double displayToFrameX() const { return file.displayWindow.x - layer.x; }
    double displayToFrameY() const { return file.displayWindow.y - layer.y; }
};

// The file's samples (`file.pixels`) are let go once the frame is made of
// them, unless the file has channels beyond colour and alpha, which
// writing takes from them.
InputImage ReadImage(const std::filesystem::path& path);

// Writes `rendered` (a frame the size of source.frame) in the layout of
// `source`; returns what changed on the way. Throws ImageError. The second
// form lets go of the frame as soon as the picture to encode is made of it,
// so that a frame and its encoding are not held at once.
Notes WriteImage(const std::filesystem::path& path, const refhost::Frame& rendered,
                 const InputImage& source, Depth depth = Depth::Same);
Notes WriteImage(const std::filesystem::path& path, refhost::Frame&& rendered,
                 const InputImage& source, Depth depth = Depth::Same);

// The most bytes the picture WriteImage builds for a format of `traits`
// can take, for a file `in` whose layer holds `layerPixels`: what the
// writer is given, before it encodes.
uint64_t OutputPictureBytes(const FormatTraits& traits, const ImageData& in, uint64_t layerPixels,
                            Depth depth = Depth::Same);

// Writes a picture of the tool's own (the preview): 8-bit RGB or RGBA.
void WritePicture(const std::filesystem::path& path, const refhost::Frame& picture);

// Why `path` cannot be written at `depth`, or "" when it can: an unknown
// format, a missing folder, a folder in its place, a depth it cannot hold.
std::string CheckWritable(const std::filesystem::path& path, Depth depth = Depth::Same);

}  // namespace tintpick
