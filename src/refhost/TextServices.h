// TextServices.h: formatText and copyText, as the host carries them out.
//
// The module formats printf-style, with one difference that matters on a
// 64-bit host: "%ld" (and "%li", "%lu") take a 32-bit integer, the width of
// the contract's long. Handing such a format to the C library would read 64
// bits for each of them, so the host parses the format itself and reads
// every conversion at the contract's width: %d %i %u %x %X %o %c as 32 bits
// (h and hh narrow further), the l forms as 32 bits, ll, j, z and t as 64
// bits, %s, %p, and %f %F %e %E %g %G %a %A as doubles. Flags (- + space #
// 0), width and precision are honoured, each also as '*'. "%%" is a percent
// sign. A conversion the host does not know (such as %n) is written out
// literally, its arguments unread. A null text argument prints "(null)".
//
// Writes are bounded by a capacity that includes the terminating zero,
// which is always written when the capacity is above 0.

#pragma once

#include <cstdarg>
#include <cstddef>
#include <span>
#include <string>

namespace refhost {

// Formats into a string, with no bound.
std::string
VFormatTextToString(const char* format, va_list args);

std::string
FormatTextToString(const char* format, ...);

// Formats into `destination`, cut to fit with its zero. Returns the length
// of the full formatted text (as snprintf does). Nothing is written when the
// destination is empty; a null format writes an empty text.
std::size_t
VFormatTextBounded(std::span<char> destination, const char* format,
                   va_list args);

std::size_t
FormatTextBounded(std::span<char> destination, const char* format, ...);

// Copies `source` with its zero into `destination`, cut to fit; returns the
// source's length. A null source copies an empty text.
std::size_t
CopyTextBounded(std::span<char> destination, const char* source);

}  // namespace refhost
