// CodecPlugin.h: what a codec library loaded at run time hands the image-file library.
//
// The image libraries are not linked into the programs: each codec is a
// small shared library of ours beside the executable (tintpick_png.so on
// libpng, tintpick_jpeg.so on libjpeg, tintpick_exr.so on the OpenEXR
// library, tintpick_dpx.so on nothing but our code, tintpick_tiff.so on
// libtiff, tintpick_webp.so on libwebp, tintpick_gif.so on giflib (writing
// alone), tintpick_oiio.so on OpenImageIO for
// every other format), opened
// through SideLibrary.h the first time a file needs it. `--help`, `info`
// and usage errors load none; a PNG, JPEG, OpenEXR, DPX, TIFF or WebP render
// loads that format's library alone. Each
// library exports TintpickCodecPlugin(), returning its table; the table's
// functions throw ImageError as ImageCodecs.h describes, or
// std::domain_error for a file or layout the general codec is to take.
// `setThreads`, where a codec has it (it may be null), gives the threads
// one file may use and those of every file at once (the frames in flight
// times that); it is called when the library is opened and again whenever
// SetCodecThreads() changes them. `encodeTo`, where a codec has it, writes
// the file through a ByteSink as it encodes instead of returning its bytes;
// like `encode`, it throws std::domain_error only before it writes.

#pragma once

#include "ByteSink.h"
#include "FormatTraits.h"
#include "ImageData.h"
#include "ImageError.h"
#include "SourceFile.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tintpick {

inline constexpr int kCodecPluginVersion = 5;

struct CodecPlugin {
    int version;
    FormatTraits (*traits)(const std::filesystem::path& path, std::string& problem);
    ImageData (*decode)(const SourceFile& source, Notes& notes);
    std::vector<std::byte> (*encode)(const std::filesystem::path& path, const ImageData& image,
                                     Notes& notes);
    void (*setThreads)(unsigned perFile, unsigned inAll) = nullptr;
    void (*encodeTo)(const std::filesystem::path& path, const ImageData& image, Notes& notes,
                     ByteSink& sink) = nullptr;
};

}  // namespace tintpick

extern "C" __attribute__((visibility("default"))) const tintpick::CodecPlugin*
TintpickCodecPlugin();
