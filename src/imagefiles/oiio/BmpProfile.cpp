// BmpProfile.cpp: a version-5 BMP's embedded ICC profile.

#include "BmpProfile.h"

#include <cstdint>
#include <cstring>

namespace tintpick {

std::vector<std::byte>
BmpProfile(const std::byte* b, size_t size)
{
    // The file header (14 bytes), then the info header: its size, and in
    // version 5 (124 bytes) the colour space at 56, the profile's offset
    // from the info header at 112 and its size at 116.
    constexpr size_t kInfo = 14;
    auto le32 = [&](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16
               | uint32_t(b[at + 3]) << 24;
    };
    auto be32 = [&](size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8
               | uint32_t(b[at + 3]);
    };
    if (size < kInfo + 124 || le32(kInfo) < 124)
        return {};
    // PROFILE_EMBEDDED, the characters 'MBED' as a little-endian number.
    if (le32(kInfo + 56) != 0x4D424544)
        return {};
    uint64_t at = kInfo + uint64_t(le32(kInfo + 112)), length = le32(kInfo + 116);
    if (length < 128 || at > size || length > size - at)
        return {};
    const std::byte* p = b + at;
    if (be32(at) != length || std::memcmp(p + 36, "acsp", 4) != 0)
        return {};
    return std::vector<std::byte>(p, p + length);
}

}  // namespace tintpick
