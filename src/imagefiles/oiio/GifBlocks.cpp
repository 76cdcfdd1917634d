// GifBlocks.cpp: a GIF's blocks, walked within its bytes.

#include "GifBlocks.h"

namespace tintpick {

namespace {

constexpr size_t kMaxComment = size_t(1) << 20;  // of all the comments together

}  // namespace

GifBlocks
WalkGif(const std::byte* b, size_t size)
{
    GifBlocks g;
    auto at8  = [&](size_t at) { return uint32_t(b[at]); };
    auto at16 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; };
    if (size < 13) {
        g.cut = true;
        return g;
    }
    g.screenWidth  = at16(6);
    g.screenHeight = at16(8);
    size_t at      = 13;
    if (at8(10) & 0x80)
        at += size_t(3) << ((at8(10) & 7) + 1);
    size_t commentBytes = 0;
    // Sub-blocks from `at` to their terminator; false when they run past
    // the end. `into` collects their bytes, when given.
    auto subBlocks = [&](std::string* into) {
        while (at < size) {
            size_t n = at8(at);
            ++at;
            if (n == 0)
                return true;
            if (n > size - at)
                return false;
            if (into && commentBytes + n <= kMaxComment) {
                into->append(reinterpret_cast<const char*>(b + at), n);
                commentBytes += n;
            }
            at += n;
        }
        return false;
    };
    while (at < size) {
        uint32_t kind = at8(at);
        if (kind == 0x3B)  // the trailer
            return g;
        if (kind == 0x21) {  // an extension: its label, then sub-blocks
            if (size - at < 2)
                break;
            bool comment = at8(at + 1) == 0xFE;
            at += 2;
            std::string text;
            if (!subBlocks(comment ? &text : nullptr))
                break;
            if (comment && !text.empty())
                g.comments.push_back(std::move(text));
            continue;
        }
        if (kind != 0x2C || size - at < 10)  // not an image: the reader says what is wrong
            break;
        if (g.images++ == 0) {
            g.x = at16(at + 1), g.y = at16(at + 3);
            g.width = at16(at + 5), g.height = at16(at + 7);
        }
        uint32_t flags = at8(at + 9);
        at += 10;
        if (flags & 0x80) {
            size_t table = size_t(3) << ((flags & 7) + 1);
            if (table > size - at)
                break;
            at += table;
        }
        if (at >= size)  // the LZW code size
            break;
        ++at;
        if (!subBlocks(nullptr))
            break;
    }
    g.cut = true;
    return g;
}

}  // namespace tintpick
