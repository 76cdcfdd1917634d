// TextServices.cpp: the format parser behind formatText.

#include "refhost/TextServices.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace refhost {

namespace {

// The arguments being consumed; wrapping the va_list lets the helpers take
// it by reference on every ABI.
struct Arguments {
    va_list list;
};

enum class Length { None, Char, Short, Long, LongLong, Size, Max, Diff, LongDouble };

// One conversion in the format as written, from '%' to its letter.
struct Conversion {
    std::string flags;
    bool widthFromArgument     = false;
    int width                  = -1;
    bool precisionFromArgument = false;
    int precision              = -1;
    bool hasPrecision          = false;
    Length length              = Length::None;
    char letter                = 0;
};



// Reads a run of decimal digits, saturating far above any sensible width.
int
ReadNumber(const char*& p)
{
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        value = std::min(value * 10 + (*p - '0'), 1 << 20);
        ++p;
    }
    return value;
}



// Parses the conversion after a '%'. On return `p` is past the last
// character examined; false means the text ended inside the conversion.
bool
ParseConversion(const char*& p, Conversion& c)
{
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr)
        c.flags += *p++;
    if (*p == '*') {
        c.widthFromArgument = true;
        ++p;
    } else if (*p >= '0' && *p <= '9') {
        c.width = ReadNumber(p);
    }
    if (*p == '.') {
        ++p;
        c.hasPrecision = true;
        if (*p == '*') {
            c.precisionFromArgument = true;
            ++p;
        } else {
            c.precision = ReadNumber(p);
        }
    }
    switch (*p) {
    case 'h':
        ++p;
        c.length = Length::Short;
        if (*p == 'h') {
            ++p;
            c.length = Length::Char;
        }
        break;
    case 'l':
        ++p;
        c.length = Length::Long;
        if (*p == 'l') {
            ++p;
            c.length = Length::LongLong;
        }
        break;
    case 'j': ++p; c.length = Length::Max; break;
    case 'z': ++p; c.length = Length::Size; break;
    case 't': ++p; c.length = Length::Diff; break;
    case 'L': ++p; c.length = Length::LongDouble; break;
    default: break;
    }
    if (*p == '\0')
        return false;
    c.letter = *p++;
    return true;
}



// The printf directive for one value: flags, width and precision resolved to
// numbers, and `lengthAndLetter` as the C library must see them.
std::string
CDirective(const Conversion& c, int width, int precision, const char* lengthAndLetter)
{
    std::string directive = "%";
    directive += c.flags;
    if (width >= 0)
        directive += std::to_string(width);
    if (c.hasPrecision) {
        directive += '.';
        directive += std::to_string(std::max(precision, 0));
    }
    directive += lengthAndLetter;
    return directive;
}



template <typename T>
void
AppendValue(std::string& out, const std::string& directive, T value)
{
    char small[128];
    int n = std::snprintf(small, sizeof small, directive.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.append(small, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), directive.c_str(), value);
    out.append(big.data(), static_cast<std::size_t>(n));
}



bool
IsIntegerLetter(char letter)
{
    return std::strchr("diuxXoc", letter) != nullptr;
}



bool
IsFloatLetter(char letter)
{
    return std::strchr("fFeEgGaA", letter) != nullptr;
}



// Formats one known conversion, reading its value at the contract's width.
void
AppendConversion(std::string& out, Conversion c, Arguments& args)
{
    int width     = c.width;
    int precision = c.precision;
    if (c.widthFromArgument) {
        width = va_arg(args.list, int);
        if (width < 0) {  // a negative '*' width means left-justified
            c.flags += '-';
            width = width == INT32_MIN ? 0 : -width;
        }
    }
    if (c.precisionFromArgument) {
        precision = va_arg(args.list, int);
        if (precision < 0)  // a negative '*' precision is as if omitted
            c.hasPrecision = false;
    }
    // Bounded so that one conversion cannot ask for gigabytes.
    width     = std::min(width, 4096);
    precision = std::min(precision, 4096);

    const char letter = c.letter;
    if (letter == 's') {
        const char* text = va_arg(args.list, const char*);
        AppendValue(out, CDirective(c, width, precision, "s"), text ? text : "(null)");
    } else if (letter == 'p') {
        AppendValue(out, CDirective(c, width, precision, "p"), va_arg(args.list, void*));
    } else if (IsFloatLetter(letter)) {
        const char directive[] = {letter, '\0'};
        if (c.length == Length::LongDouble)
            AppendValue(out, CDirective(c, width, precision, (std::string("L") + letter).c_str()),
                        va_arg(args.list, long double));
        else
            AppendValue(out, CDirective(c, width, precision, directive), va_arg(args.list, double));
    } else if (letter == 'c') {
        AppendValue(out, CDirective(c, width, precision, "c"), va_arg(args.list, int));
    } else {
        const bool isSigned = letter == 'd' || letter == 'i';
        const char directive[]   = {'l', 'l', letter, '\0'};
        // Every value is widened to 64 bits after being read at its width.
        int64_t value = 0;
        switch (c.length) {
        case Length::LongLong:
        case Length::Max:
        case Length::Size:
        case Length::Diff: value = va_arg(args.list, int64_t); break;
        default: {
            // The contract's long is 32 bits: "%ld" reads an int like "%d".
            int32_t v = va_arg(args.list, int32_t);
            if (c.length == Length::Short)
                v = isSigned ? static_cast<int16_t>(v) : static_cast<uint16_t>(v);
            else if (c.length == Length::Char)
                v = isSigned ? static_cast<int8_t>(v) : static_cast<uint8_t>(v);
            value = isSigned ? static_cast<int64_t>(v)
                             : static_cast<int64_t>(static_cast<uint32_t>(v));
            break;
        }
        }
        if (isSigned)
            AppendValue(out, CDirective(c, width, precision, directive),
                        static_cast<long long>(value));
        else
            AppendValue(out, CDirective(c, width, precision, directive),
                        static_cast<unsigned long long>(value));
    }
}



std::string
Format(const char* format, Arguments& args)
{
    std::string out;
    if (format == nullptr)
        return out;
    const char* p = format;
    while (*p != '\0') {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            out.append(p);
            break;
        }
        out.append(p, percent);
        p = percent + 1;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        Conversion c;
        bool complete = ParseConversion(p, c);
        bool known    = complete
                     && (IsIntegerLetter(c.letter) || IsFloatLetter(c.letter)
                         || c.letter == 's' || c.letter == 'p')
                     && (c.length != Length::LongDouble || IsFloatLetter(c.letter));
        if (!known) {
            // Written as it stands, from the '%' to where parsing stopped.
            out.append(percent, p);
            continue;
        }
        AppendConversion(out, c, args);
    }
    return out;
}

}  // namespace



std::string
VFormatTextToString(const char* format, va_list args)
{
    Arguments a;
    va_copy(a.list, args);
    std::string text = Format(format, a);
    va_end(a.list);
    return text;
}



std::string
FormatTextToString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = VFormatTextToString(format, args);
    va_end(args);
    return text;
}



std::size_t
VFormatTextBounded(std::span<char> destination, const char* format, va_list args)
{
    std::string text = VFormatTextToString(format, args);
    CopyTextBounded(destination, text.c_str());
    return text.size();
}



std::size_t
FormatTextBounded(std::span<char> destination, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::size_t length = VFormatTextBounded(destination, format, args);
    va_end(args);
    return length;
}



std::size_t
CopyTextBounded(std::span<char> destination, const char* source)
{
    std::size_t length = source != nullptr ? std::strlen(source) : 0;
    if (destination.empty())
        return length;
    std::size_t n = std::min(length, destination.size() - 1);
    if (n > 0)
        std::memmove(destination.data(), source, n);
    destination[n] = '\0';
    return length;
}

}  // namespace refhost
