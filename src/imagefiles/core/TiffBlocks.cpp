// TiffBlocks.cpp: the metadata blocks of a TIFF's first directory.

#include "TiffBlocks.h"

#include <cstdint>

namespace tintpick {

TiffBlocks
WalkTiffBlocks(const std::byte* b, size_t size)
{
    TiffBlocks found;
    if (size < 8)
        return found;
    bool big = b[0] == std::byte {'M'} && b[1] == std::byte {'M'};
    if (!big && !(b[0] == std::byte {'I'} && b[1] == std::byte {'I'}))
        return found;
    auto u16 = [&](size_t at) {
        uint32_t x = uint32_t(b[at]), y = uint32_t(b[at + 1]);
        return big ? x << 8 | y : y << 8 | x;
    };
    auto u32 = [&](size_t at) {
        return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at);
    };
    if (u16(2) != 42)
        return found;
    uint32_t ifd = u32(4);
    // `size` is at least 8 here, so the subtraction can't wrap, and the two bytes of the entry
    // count lie within the file.
    if (ifd < 8 || ifd > size - 2)
        return found;
    uint32_t count = u16(ifd);
    // All 12-byte entries must fit or the directory is given up whole; the loop can then read any
    // entry's fields unchecked.
    if (count > (size - ifd - 2) / 12)
        return found;
    for (uint32_t i = 0; i < count; ++i) {
        size_t e      = ifd + 2 + 12 * size_t(i);
        uint32_t tag  = u16(e), type = u16(e + 2), n = u32(e + 4);
        // BYTE, UNDEFINED or LONG values: the block is their bytes.
        size_t unit = type == 1 || type == 7 ? 1 : type == 4 ? 4 : 0;
        // Bounding `n` by size / unit also keeps the product below from overflowing.
        if (!unit || (tag != 700 && tag != 33723 && tag != 34377) || n == 0 || n > size / unit)
            continue;
        size_t length = size_t(n) * unit;
        // A value of up to four bytes sits in the entry itself, a longer one at the offset stored
        // there: one LONG is inline, two (8 bytes) are not.
        size_t at     = length <= 4 ? e + 8 : u32(e + 8);
        // Compared by subtraction, so that a huge offset can't wrap the sum. A bad entry is
        // skipped and the rest still count.
        if (at > size || length > size - at)
            continue;
        const std::byte* p = b + at;
        if (tag == 700)
            found.xmp.assign(reinterpret_cast<const char*>(p), length);
        else if (tag == 33723)
            found.iptc.assign(p, p + length);
        else
            found.photoshop.assign(p, p + length);
    }
    return found;
}

std::vector<std::byte>
IptcAsPhotoshopResource(const std::vector<std::byte>& iptc)
{
    std::vector<std::byte> r;
    // Writes the low `bytes` bytes of `v`, highest first, whatever the machine's order.
    auto put = [&](uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            r.push_back(std::byte(v >> (8 * i) & 0xFF));
    };
    for (char c : {'8', 'B', 'I', 'M'})
        r.push_back(std::byte(c));
    put(0x0404, 2);
    put(0, 2);  // an empty name, padded to an even length
    put(uint32_t(iptc.size()), 4);
    r.insert(r.end(), iptc.begin(), iptc.end());
    // The pad byte isn't in the size written above: a 5-byte record declares 5 and takes 6.
    if (iptc.size() % 2)
        r.push_back(std::byte {0});
    return r;
}

}  // namespace tintpick
