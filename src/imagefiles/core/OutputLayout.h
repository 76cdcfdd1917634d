// OutputLayout.h: what a rendered frame is written as, chosen before any
// pixel is converted (OutputPicture.h converts them).
//
// The rendered frame goes back into the input's layout: the same sample
// type and bit depth where the format holds it (or the one --depth asks
// for), grey again when the result is grey, no alpha channel when the
// input had none and the result is opaque, the other channels (Z, AOVs)
// untouched, the input's windows and every attribute the format can hold.
// What changes on the way, and why, is said in the layout's notes.

#pragma once

#include "FileFrame.h"
#include "FormatTraits.h"
#include "ImageData.h"
#include "ImageError.h"
#include "refhost/Frame.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tintpick {

// The pixel data type to write: the input's, or one chosen with --depth.
enum class Depth { Same, Bits8, Bits16, Half, Float };

// "same", "8", "16", "half", "float"; nullopt for anything else.
std::optional<Depth> ParseDepth(const std::string& text);

struct OutputLayout {
    // The picture to encode but its pixels: the format, the channels in
    // the order they are written and their sample types, the bit depth,
    // whether colour is premultiplied, the windows, the attributes and the
    // other parts of a multi-part input that go through.
    ImageData picture;
    bool grey  = false;      // colour is one grey channel, the rendered red
    bool alpha = false;      // the rendered alpha follows colour
    int colourChannels = 3;  // grey or RGB and alpha: where the others start
    // The input's other channels (Z, AOVs), by index, written after colour
    // and alpha as they are.
    std::vector<int> others;
    Notes notes;  // what changes on the way, and why
};

// The chroma subsamplings a JPEG is written with, by name: 4:4:4, 4:2:2,
// 4:2:0, 4:4:0, 4:1:1. Without one asked for, a JPEG input's own is kept,
// and others are written at kDefaultSubsampling.
inline constexpr const char* kSubsamplings[] = {"4:4:4", "4:2:2", "4:2:0", "4:4:0", "4:1:1"};
inline constexpr const char* kDefaultSubsampling = "4:2:0";

// The layout `rendered` (a frame the size of source.frame) is written in to
// `path`, a file of the format of `traits`, with `subsampling` for a JPEG
// ("" to keep a JPEG input's, else the default). Throws ImageError naming
// the file when the format holds no samples of `depth`.
OutputLayout ChooseOutputLayout(const std::filesystem::path& path, const FormatTraits& traits,
                                const refhost::Frame& rendered, const InputImage& source,
                                Depth depth, const std::string& subsampling = "");

// "openexr files hold no 8-bit samples" when a format of `traits` cannot
// be written at `depth`, else "".
std::string DepthProblem(const FormatTraits& traits, Depth depth);

// The most bytes the picture written for a format of `traits` can take,
// for a file `in` whose layer holds `layerPixels`: what the writer is
// given, before it encodes.
uint64_t OutputPictureBytes(const FormatTraits& traits, const ImageData& in, uint64_t layerPixels,
                            Depth depth = Depth::Same);

}  // namespace tintpick
