// ByteSink.h: where an encoder puts a file's bytes as it makes them.
//
// An encoder that can stream (the OpenEXR one) writes its file through a
// ByteSink instead of building it whole in memory: SafeWrite.h hands it
// one that goes straight into the hidden temporary file, so that the
// writes overlap the encoding and no second copy of the file is held.
// Writing is at a position, like a file's: after seek() to a place already
// written, the next write replaces bytes there (a format's table of
// offsets, filled in once its chunks are written). A sink that cannot take
// the bytes throws; the encoder lets that through.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tintpick {

class ByteSink {
public:
    // Writes `bytes` at the position and moves past them.
    virtual void write(std::span<const std::byte> bytes) = 0;
    // Moves to `position`, at most the end of what is written.
    virtual void seek(uint64_t position) = 0;
    virtual uint64_t position() const = 0;

protected:
    ~ByteSink() = default;
};

}  // namespace tintpick
