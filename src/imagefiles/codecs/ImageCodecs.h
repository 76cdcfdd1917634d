// ImageCodecs.h: the file formats behind ImageFiles, each reading a file
// into an ImageData and encoding one into bytes in memory.
//
// Codecs never write the final file themselves: the bytes they return go
// through SafeWrite.h. What a library says in passing (a warning about a
// damaged chunk, say) is handed back in `notes`, never printed.

#pragma once

#include "imagefiles/core/ByteSink.h"
#include "imagefiles/core/FormatTraits.h"
#include "imagefiles/core/ImageData.h"
#include "imagefiles/core/ImageError.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tintpick {

// The traits of the format `path`'s extension names; empty `name` when no
// codec writes it, with the reason in `problem`.
FormatTraits TraitsFor(const std::filesystem::path& path, std::string& problem);

// Throws ImageError naming the file and the reason. Reading goes by the
// file's first bytes (it is read once, within CurrentReadLimits(), as
// SourceFile.h says; "-" is standard input), writing by the extension.
ImageData DecodeFile(const std::filesystem::path& path, Notes& notes);
std::vector<std::byte> EncodeImage(const std::filesystem::path& path, const ImageData& image,
                                   Notes& notes);
// The same into `sink`: as the codec encodes where it can (OpenEXR), else
// its bytes once they are made.
void EncodeImage(const std::filesystem::path& path, const ImageData& image, Notes& notes,
                 ByteSink& sink);

// The threads a codec may use for one file, and for all the files in
// flight together (the caller's share of the CPUs: see ThreadBudget in the
// render library's render/RunBudget.h). 1 and 1 until set: a codec then
// works on the calling thread alone.
void SetCodecThreads(unsigned perFile, unsigned inAll);
unsigned CodecThreads();

// The part of a multi-part file that later reads take (--part): a name or
// an index from 0; "" for the first.
void SetPartToRead(const std::string& part);
std::string PartToRead();

// Whether the general codec's library (OpenImageIO) is loaded by now. Its
// own memory is large: when it is loaded in the middle of a run, the run's
// memory budget gives it room (MemoryBudget.h).
bool GeneralCodecLoaded();

}  // namespace tintpick
