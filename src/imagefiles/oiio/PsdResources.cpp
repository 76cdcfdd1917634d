// PsdResources.cpp: a Photoshop file's image resources, walked within its bytes.

#include "PsdResources.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tintpick {

PsdResources
WalkPsdResources(const std::byte* b, size_t size)
{
    PsdResources found;
    auto be16 = [&](size_t at) { return uint32_t(b[at]) << 8 | uint32_t(b[at + 1]); };
    auto be32 = [&](size_t at) { return be16(at) << 16 | be16(at + 2); };
    // The header (26 bytes), the colour mode data (its length, then it),
    // then the image resources (their length, then them).
    if (size < 30)
        return found;
    size_t at = 26 + 4 + size_t(be32(26));
    if (at < 30 || at > size - 4)
        return found;
    size_t length = be32(at);
    at += 4;
    if (length > size - at)
        return found;
    size_t end = at + length;
    // Each: "8BIM", its ID, a Pascal name padded to an even length, the
    // data's length and the data, padded to an even length.
    while (end - at >= 12 && std::memcmp(b + at, "8BIM", 4) == 0) {
        size_t start = at;
        uint32_t id  = be16(at + 4);
        size_t name  = (size_t(b[at + 6]) + 2) & ~size_t(1);
        if (name > end - at - 6 || end - at - 6 - name < 4)
            break;
        size_t data  = at + 6 + name + 4;
        size_t bytes = be32(data - 4);
        if (bytes > end - data)
            break;
        size_t next = data + bytes + (bytes & 1);
        if (id == 0x0404)
            found.iptc.assign(b + start, b + std::min(next, end));
        else if (id == 0x0424)
            found.xmp.assign(reinterpret_cast<const char*>(b + data), bytes);
        if (next >= end)
            break;
        at = next;
    }
    return found;
}

}  // namespace tintpick
