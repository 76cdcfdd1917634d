// ExrLayout.h: what an OpenEXR file's headers and chunk tables declare, read
// by our own code before the OpenEXR library is given the file.
//
// The library trusts a header: it sizes its chunk tables by the data window
// and the tiles, and a file that declares a 65000 x 65000 picture in tiles
// of one pixel would have it allocate tens of gigabytes before it reads a
// single chunk. ScanExr() walks the headers of every part within the bytes
// the file holds (each attribute's size checked against what is left) and
// works out each part's chunk count from its layout, so that the reader can
// refuse a file whose tables could not fit in it, and check that the part it
// decodes really holds every chunk its header promises (PartChunksPresent),
// before anything the size of the picture is allocated. A file that is cut
// short or lies about its size then costs what it holds.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tintpick::exr {

struct Box {
    int32_t minX = 0, minY = 0, maxX = -1, maxY = -1;
    int64_t width() const { return int64_t(maxX) - minX + 1; }
    int64_t height() const { return int64_t(maxY) - minY + 1; }
};

enum class LevelMode : uint8_t { One = 0, Mipmap = 1, Ripmap = 2 };

struct PartLayout {
    std::string name, view;
    std::string type;  // "scanlineimage", "tiledimage", "deepscanline", "deeptile"
    Box dataWindow;
    int compression = 0;  // OpenEXR's number: 0 none ... 9 dwab
    bool tiled = false, deep = false;
    uint32_t tileWidth = 0, tileHeight = 0;
    LevelMode levels = LevelMode::One;
    bool roundUp = false;
    size_t channels = 0, halfChannels = 0;
    int64_t declaredChunkCount = -1;  // the chunkCount attribute, where there is one
    int64_t chunkCount = 0;           // the declared one, else from the layout
};

struct FileLayout {
    bool multiPart = false;
    std::vector<PartLayout> parts;
    size_t tablesStart = 0;  // where the first part's chunk table begins
    // Why the chunk tables the parts declare cannot fit in the file ("part
    // 2 declares 4294967296 chunks of pixels, more than the file's 74 bytes
    // could index"), or "" when they can.
    std::string tablesProblem;
};

// Throws std::runtime_error with the reason ("its header is cut short",
// "its attribute 'comments' claims 2147483647 bytes, more than the file
// holds") for a file whose headers cannot be what they say.
FileLayout ScanExr(std::span<const std::byte> file);

// Whether part `part` holds every chunk its layout declares: each entry of
// its chunk table points to a chunk that lies within the file, belongs to
// the part and overlaps no other. Where the table is not whole (a file
// whose writer stopped before it wrote the table), the chunks are counted
// by walking them from the end of the tables, as the library rebuilds such
// a table. Returns the chunks found, at most `part.chunkCount`.
int64_t PartChunksPresent(std::span<const std::byte> file, const FileLayout& layout, size_t part);

}  // namespace tintpick::exr
