// TextEncoding.cpp: UTF-8 and Latin-1 (TextEncoding.h).

#include "TextEncoding.h"

#include <cstdint>

namespace tintpick {

namespace {

// The code point of the UTF-8 sequence at text[at], advancing `at`; -1
// when the bytes there are not a well-formed sequence.
int32_t
Decode(std::string_view text, size_t& at)
{
    auto byte = [&](size_t i) { return uint8_t(text[i]); };
    uint8_t lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    int length;
    int32_t code, least;
    // The lead byte fixes the length. 0xC0 and 0xC1 could only start overlong forms and 0xF5
    // upwards only codes past U+10FFFF, so they fail here, as does a stray continuation byte.
    // `least` is the smallest code that needs that length.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    // Checked before the loop reads the continuation bytes, so a sequence cut off by the end of
    // the text is refused.
    if (text.size() - at < size_t(length))
        return -1;
    for (int i = 1; i < length; ++i) {
        uint8_t b = byte(at + i);
        if ((b & 0xC0) != 0x80)
            return -1;
        code = code << 6 | (b & 0x3F);
    }
    // Catches what the lead byte alone can't: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
    // to 0x110000.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return -1;
    // `at` moves only on success, so callers must stop at -1 or they would loop on the same byte.
    at += size_t(length);
    return code;
}

}  // namespace

bool
IsUtf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();)
        if (Decode(text, at) < 0)
            return false;
    return true;
}

std::string
Latin1ToUtf8(std::string_view latin1)
{
    std::string out;
    out.reserve(latin1.size());
    for (char c : latin1) {
        auto b = uint8_t(c);
        if (b < 0x80) {
            out += c;
        } else {
            // Bytes from 0x80 up take two: 0xE9 becomes C3 A9.
            out += char(0xC0 | b >> 6);
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::optional<std::string>
Utf8ToLatin1(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        int32_t code = Decode(utf8, at);
        if (code < 0 || code > 0xFF)
            return std::nullopt;
        out += char(code);
    }
    return out;
}

std::string
TextFromBytes(std::string_view bytes)
{
    return IsUtf8(bytes) ? std::string(bytes) : Latin1ToUtf8(bytes);
}

}  // namespace tintpick
