// PngBytes.h: PNG files built byte by byte, for the tests that need files no
// writer would make (lying headers, chunks that declare more than the file
// holds).

#pragma once

#include <cstdint>
#include <string>

namespace tooltest {

inline std::string
BigEndian32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The CRC-32 of PNG (and zlib, and gzip).
inline uint32_t
Crc32(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string
PngChunk(const std::string& type, const std::string& data)
{
    return BigEndian32(uint32_t(data.size())) + type + data + BigEndian32(Crc32(type + data));
}

// The signature and an IHDR chunk declaring `width` x `height` at `depth`
// bits in PNG's colour type `colour`, not interlaced unless asked.
inline std::string
PngHeader(uint32_t width, uint32_t height, int depth, int colour, bool interlaced = false)
{
    return std::string("\x89PNG\r\n\x1A\n", 8)
           + PngChunk("IHDR", BigEndian32(width) + BigEndian32(height) + char(depth) + char(colour)
                                  + std::string(2, '\0') + char(interlaced ? 1 : 0));
}

}  // namespace tooltest
