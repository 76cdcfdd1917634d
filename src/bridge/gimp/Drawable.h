// Drawable.h: a GIMP drawable's pixels as the effect takes them, and the
// result written back as GIMP's filters write theirs.
//
// The effect works on 8-bit frames with straight alpha, so the whole
// drawable (the effect samples anywhere in the layer, whatever is
// selected) is read at 8 bits a channel in its perceptual encoding: GIMP's
// own "R'G'B'A u8" (grey: "Y'A u8", spread to R = G = B) in the image's
// colour space, converted by GIMP's babl from whatever precision the image
// has. 8-bit images are read byte for byte; 16-bit values v become
// round(v × 255 / 65535), float and half values round(v × 255), as the
// tintpick command takes the same values from a file. A linear-light
// image is read in its perceptual encoding, as GIMP shows it, not as 8-bit
// linear values, which would band the shadows; so the effect averages the
// colours one sees.
//
// The result goes back through the drawable's shadow buffer and GIMP's
// merge, which keeps the pixels outside the selection and mixes those at a
// feathered edge by the selection's strength, as one undo step; babl
// converts it to the image's precision (8-bit values k become k × 257 in a
// 16-bit image, k / 255 in a float one, encoded back to linear light for a
// linear image). A drawable without alpha whose result is not opaque
// everywhere gets an alpha channel if it is a layer (a note says so), or
// keeps none (a channel or mask: the colour is kept, the alpha left out,
// and a note says so); a grey drawable whose result is not grey keeps
// GIMP's grey of it (babl's luminance), with a note.

#pragma once

#include "refhost/Frame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tintpick::gimp {

struct DrawablePixels {
    int32_t drawable = -1;
    int32_t width = 0, height = 0;
    int32_t offsetX = 0, offsetY = 0;  // the drawable's place in the image
    bool grey  = false;
    bool alpha = false;
    bool isLayer = false;
    // The precision as GIMP names it, when above 8 bits ("16-bit integer",
    // "32-bit floating point"), else "".
    std::string deepPrecision;
    refhost::Frame frame;  // the whole drawable, in the effect's layout
};

// Throws bridge::RenderFailed for a drawable the effect cannot take.
DrawablePixels ReadDrawable(int32_t drawable);

// Writes `result` (a frame of the drawable's size) into the drawable as
// described above and updates the display; returns the notes for the user.
std::vector<std::string> WriteDrawable(const DrawablePixels& source, const refhost::Frame& result);

// The result's pixels of the drawable's region (x, y, width, height) as the
// 8-bit bytes of the drawable's own type (RGB, RGBA, grey, grey with
// alpha), for GIMP's preview.
std::vector<uint8_t> PreviewBytes(const DrawablePixels& source, const refhost::Frame& result,
                                  int32_t x, int32_t y, int32_t width, int32_t height);

}  // namespace tintpick::gimp
