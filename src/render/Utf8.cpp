// Utf8.cpp: the decoder, as RFC 3629 defines well-formed sequences.

#include "render/Utf8.h"

namespace tintpick {

size_t
Utf8Sequence(std::string_view text, size_t at, char32_t& codePoint)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t length   = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // The smallest code point that needs this length, which tells an overlong form: C0 80 decodes
    // to 0, below 0x80, and is refused.
    char32_t lowest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
    if (length == 0 || lead > 0xF4 || at + length > text.size())
        return 0;
    // Keeps the lead byte's payload bits: for E2 82 AC the mask is 0x0F, and c goes from 0x2 to
    // 0x82 to 0x20AC.
    char32_t c = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (byte(i) & 0x3F);
    }
    if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    codePoint = c;
    return length;
}

}  // namespace tintpick
