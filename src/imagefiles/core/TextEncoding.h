// TextEncoding.h: the text of string attributes, between UTF-8 and Latin-1.
//
// Every string attribute of an ImageData holds UTF-8. A codec converts on
// the way in and out wherever its format says otherwise: PNG's tEXt and
// zTXt chunks hold Latin-1 (ISO 8859-1), its iTXt chunks UTF-8. Fields
// whose format names no encoding (a JPEG comment, TIFF's and Exif's ASCII
// fields) are read with TextFromBytes(): as UTF-8 when their bytes are
// valid UTF-8, else as Latin-1; they are written as UTF-8, as current
// readers expect. Text is never copied as raw bytes into a field of
// another encoding.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tintpick {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool IsUtf8(std::string_view text);

// Latin-1 bytes as UTF-8.
std::string Latin1ToUtf8(std::string_view latin1);

// The Latin-1 bytes of UTF-8 text, or nullopt when it holds a character
// Latin-1 has not (or is not UTF-8).
std::optional<std::string> Utf8ToLatin1(std::string_view utf8);

// Bytes of no declared encoding as UTF-8: themselves when they are UTF-8,
// else read as Latin-1.
std::string TextFromBytes(std::string_view bytes);

}  // namespace tintpick
