// SourceFile.h: an input file, read once, and the limits it is read within.
//
// Every input is read exactly once, whole, before any codec looks at it: a
// regular file, a FIFO, or standard input (named "-"). Anything else (a
// device such as /dev/zero, a socket, a folder) is refused at once, and a
// FIFO or standard input that carries more than the byte limit is refused
// as soon as it does. Codecs then work on the bytes in memory, so a file
// costs what it holds.
//
// Before a codec allocates pixels for what a header declares, it calls
// checkDeclaredSize(): a frame larger than the pixel limit, or whose
// decoded samples would take more than the byte limit, is refused with a
// message naming the file, the declared size and the limit, and the flag
// that raises it; where the frame has a share of a memory budget
// (MemoryBudget.h), the share weighs all the frame will take instead of
// its samples alone. Metadata (text chunks, ICC profiles, Exif) is bounded
// by kMaxMetadataBytes.

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tintpick {

struct ReadLimits {
    // Pixels in one frame: 2^28, a 16384 x 16384 picture.
    uint64_t maxPixels = uint64_t(1) << 28;
    // Bytes of one frame's decoded samples, and of an input file: 4 GiB,
    // the largest frame allowed in 32-bit float RGBA.
    uint64_t maxBytes = uint64_t(1) << 32;
};

// Any one metadata block (a text chunk, an ICC profile, an Exif or XMP
// packet) that a codec keeps.
inline constexpr size_t kMaxMetadataBytes = size_t(64) << 20;

struct SourceFile {
    std::filesystem::path path;  // as given; "-" for standard input
    std::string name;            // what messages call it: the path, or "standard input"
    std::vector<std::byte> bytes;
    bool regular = false;  // a regular file, which may be opened again by its path
    ReadLimits limits;
    // The part of a multi-part file to read (--part): its name, or its
    // index from 0; "" for the first.
    std::string part;
    // Told every size checkDeclaredSize passes, before the codec allocates
    // for it: the frame's share of the memory budget (MemoryBudget.h)
    // waits there for room, or refuses the frame.
    std::function<void(uint64_t width, uint64_t height, uint64_t bytesPerPixel)> declared;
    // Told what reads the file as a codec goes on ("OpenImageIO's ico
    // reader"), so that a reader that crashes or hangs can be named; may
    // be empty.
    std::function<void(const std::string& what)> reading;
    void tell(const std::string& what) const
    {
        if (reading)
            reading(what);
    }

    // Throws ImageError ("NAME: cannot read: it declares W x H pixels, more
    // than the limit of N pixels (--max-pixels)") when a frame of that size
    // would break a limit. `bytesPerPixel` is all channels together.
    void checkDeclaredSize(uint64_t width, uint64_t height, uint64_t bytesPerPixel) const;
};

// The same check for a frame the reader itself makes (the union of an
// OpenEXR's windows, say); a `bytesPerPixel` of 0 checks the pixels alone.
void CheckFrameSize(const std::string& name, uint64_t width, uint64_t height,
                    uint64_t bytesPerPixel, const ReadLimits& limits);

// Reads `path` (or standard input for "-") within `limits`, a large
// regular file on up to `threads` threads; throws ImageError naming the
// file and the reason.
SourceFile ReadSource(const std::filesystem::path& path, const ReadLimits& limits,
                      unsigned threads = 1);

// The limits every later read in this process uses (the command's flags).
void SetReadLimits(const ReadLimits& limits);
ReadLimits CurrentReadLimits();

// "1.5 GiB", "300 MiB", "12 KiB", "100 bytes".
std::string FormatBytes(uint64_t bytes);

}  // namespace tintpick
