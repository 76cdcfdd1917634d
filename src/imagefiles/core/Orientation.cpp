// Orientation.cpp: a file's orientation, from its attribute or its Exif block.

#include "Orientation.h"

#include <cstdint>
#include <cstring>

namespace tintpick {

// Works out how a picture is to be turned, taking a plain attribute first and walking the first
// directory of an Exif block second. The block parser answers 0 for anything it cannot use, which
// lets the lookup fall through to 1, so callers of the lookup always get 1 to 8. That number can
// then be put into words for a message.
int
ExifOrientation(const std::byte* b, size_t size)
{
    if (size < 8)
        return 0;
    bool big = b[0] == std::byte {'M'} && b[1] == std::byte {'M'};
    if (!big && !(b[0] == std::byte {'I'} && b[1] == std::byte {'I'}))
        return 0;
    auto u16 = [&](size_t at) {
        uint32_t x = uint32_t(b[at]), y = uint32_t(b[at + 1]);
        return big ? x << 8 | y : y << 8 | x;
    };
    auto u32 = [&](size_t at) {
        return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at);
    };
    uint32_t ifd = u32(4);
    // The offset must leave two bytes for the entry count; size is at least 8 here, so the
    // subtraction cannot wrap.
    if (ifd > size - 2 || ifd < 8)
        return 0;
    uint32_t count = u16(ifd);
    // Entries must fit whole: 26 bytes with the directory at 8 leave 16 after the count, room for
    // one entry of 12.
    if (count > (size - ifd - 2) / 12)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        size_t e = ifd + 2 + 12 * size_t(i);
        // SHORT, one value, in the entry itself.
        if (u16(e) == 274 && u16(e + 2) == 3 && u32(e + 4) == 1) {
            uint32_t v = u16(e + 8);
            return v >= 1 && v <= 8 ? int(v) : 0;
        }
    }
    return 0;
}

int
OrientationOf(const ImageData& image)
{
    if (const Attribute* a = image.find("Orientation");
        a && a->type == "int" && a->data.size() == 4) {
        int32_t v = 0;
        std::memcpy(&v, a->data.data(), 4);
        // A number out of range is passed over and the Exif block tried.
        if (v >= 1 && v <= 8)
            return v;
    }
    if (const Attribute* exif = image.find("ExifBlock"); exif && !exif->data.empty())
        if (int v = ExifOrientation(exif->data.data(), exif->data.size()))
            return v;
    return 1;
}

std::string
OrientationText(int orientation)
{
    switch (orientation) {
    case 2: return "mirrored left to right to show";
    case 3: return "turned half round to show";
    case 4: return "flipped top to bottom to show";
    case 5: return "mirrored and turned a quarter anticlockwise to show";
    case 6: return "turned a quarter clockwise to show";
    case 7: return "mirrored and turned a quarter clockwise to show";
    case 8: return "turned a quarter anticlockwise to show";
    }
    return "shown as stored";
}

}  // namespace tintpick
