// BoundedText.h: reading a module's texts without trusting them.
//
// Texts reach the host as bare pointers into the module's memory: names in
// fixed fields, popup choices, string-table entries, registration names.
// None comes with a length, so the host reads each only up to a limit it
// chooses, and says whether the text ended within it.

#pragma once

#include <cstddef>
#include <string>

namespace refhost {

struct BoundedText {
    std::string text;
    // False when no terminating zero was met within the limit (the text is
    // then the first `limit` bytes) or the pointer was null.
    bool terminated = false;
};

// Reads the zero-terminated text at `p`, at most `limit` bytes of it. A null
// pointer gives an empty, unterminated text.
BoundedText
ReadBoundedText(const char* p, std::size_t limit);

// The longest module text the host reads through a bare pointer.
inline constexpr std::size_t MaxModuleText = 64 * 1024;

}  // namespace refhost
