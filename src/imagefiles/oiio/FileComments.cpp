// FileComments.cpp: PNM's and JPEG 2000's comments, read within the bytes.

#include "FileComments.h"

#include <cstdint>

namespace tintpick {

namespace {

constexpr size_t kMaxComments = size_t(1) << 20;  // of all the comments together

}  // namespace

std::vector<std::string>
PnmComments(const std::byte* b, size_t size)
{
    std::vector<std::string> found;
    if (size < 2 || b[0] != std::byte {'P'} || b[1] < std::byte {'1'} || b[1] > std::byte {'6'})
        return found;
    // The header's numbers: width and height, and the largest value but
    // in the bilevel P1 and P4; comments may come between any of them.
    int fields = b[1] == std::byte {'1'} || b[1] == std::byte {'4'} ? 2 : 3;
    size_t at = 2, kept = 0;
    while (at < size && fields > 0) {
        char c = char(b[at]);
        if (c == '#') {
            size_t start = ++at;
            while (at < size && b[at] != std::byte {'\n'} && b[at] != std::byte {'\r'})
                ++at;
            std::string text(reinterpret_cast<const char*>(b + start), at - start);
            if (!text.empty() && text.front() == ' ')
                text.erase(0, 1);
            if ((kept += text.size()) > kMaxComments)
                break;
            found.push_back(std::move(text));
        } else if (c >= '0' && c <= '9') {
            while (at < size && b[at] >= std::byte {'0'} && b[at] <= std::byte {'9'})
                ++at;
            --fields;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++at;
        } else {
            break;  // not a header: its reader says so
        }
    }
    return found;
}

std::vector<std::string>
Jpeg2000Comments(const std::byte* b, size_t size)
{
    std::vector<std::string> found;
    auto be16 = [&](size_t at) { return uint32_t(b[at]) << 8 | uint32_t(b[at + 1]); };
    auto be32 = [&](size_t at) { return be16(at) << 16 | be16(at + 2); };
    size_t at = 0, end = size;
    if (size >= 12 && be32(0) == 12 && be32(4) == 0x6A502020) {
        // Boxes, to the codestream's.
        for (;;) {
            if (at > size || size - at < 8)
                return found;
            uint64_t box = be32(at), head = 8;
            if (box == 1) {
                if (size - at < 16)
                    return found;
                box  = uint64_t(be32(at + 8)) << 32 | be32(at + 12);
                head = 16;
            } else if (box == 0) {
                box = size - at;
            }
            if (box < head || box > size - at)
                return found;
            if (be32(at + 4) == 0x6A703263) {  // 'jp2c'
                end = at + size_t(box);
                at += size_t(head);
                break;
            }
            at += size_t(box);
        }
    }
    if (end - at < 4 || be16(at) != 0xFF4F)
        return found;
    at += 2;
    size_t kept = 0;
    // The main header's segments, each a marker and a length that counts
    // itself, to the first tile-part (SOT).
    while (end - at >= 4 && be16(at) != 0xFF90 && (be16(at) & 0xFF00) == 0xFF00) {
        uint32_t length = be16(at + 2);
        if (length < 2 || length > end - at - 2)
            break;
        // COM: Rcom 1 is Latin-1 text; 0 is binary.
        if (be16(at) == 0xFF64 && length >= 4 && be16(at + 4) == 1) {
            if ((kept += length - 4) > kMaxComments)
                break;
            found.emplace_back(reinterpret_cast<const char*>(b + at + 6), length - 4);
        }
        at += 2 + length;
    }
    return found;
}

}  // namespace tintpick
