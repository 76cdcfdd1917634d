// Utf8.h: reading UTF-8 one character at a time, for the writers that must
// pass text on whole (JSON documents, lines for a terminal) whatever bytes a
// file name or a request holds.

#pragma once

#include <cstddef>
#include <string_view>

namespace tintpick {

// The length of the well-formed UTF-8 sequence starting at text[at] (1 to
// 4), with its code point in `codePoint`; 0 when the byte there starts none:
// a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate (U+D800 to U+DFFF) or a code point beyond U+10FFFF.
size_t Utf8Sequence(std::string_view text, size_t at, char32_t& codePoint);

}  // namespace tintpick
