// Json.cpp: the JSON writer.

#include "render/Json.h"

#include "render/Utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tintpick {

void
JsonWriter::separate()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_first.empty()) {
        if (!m_first.back())
            m_text += ',';
        m_first.back() = false;
        m_text += '\n';
        m_text.append(m_first.size() * 2, ' ');
    }
}



JsonWriter&
JsonWriter::open(char bracket)
{
    separate();
    m_text += bracket;
    m_first.push_back(true);
    return *this;
}



JsonWriter&
JsonWriter::close(char bracket)
{
    bool empty = m_first.back();
    m_first.pop_back();
    if (!empty) {
        m_text += '\n';
        m_text.append(m_first.size() * 2, ' ');
    }
    m_text += bracket;
    return *this;
}



JsonWriter&
JsonWriter::key(std::string_view name)
{
    value(name);
    m_text += ": ";
    m_afterKey = true;
    return *this;
}



JsonWriter&
JsonWriter::value(std::string_view text)
{
    separate();
    m_text += '"';
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        char escaped[8];
        char32_t codePoint = 0;
        size_t length      = c < 0x80 ? 1 : Utf8Sequence(text, at, codePoint);
        if (length == 0) {
            // Not UTF-8 (a file name in another encoding): the byte as the
            // lone surrogate U+DC80..U+DCFF, as Python's surrogateescape
            // reads it, so that the document stays valid and the name can
            // be had back byte for byte.
            std::snprintf(escaped, sizeof escaped, "\\udc%02x", c);
            m_text += escaped;
            ++at;
            continue;
        }
        if (length > 1) {
            m_text.append(text.substr(at, length));
            at += length;
            continue;
        }
        ++at;
        switch (c) {
        case '"': m_text += "\\\""; break;
        case '\\': m_text += "\\\\"; break;
        case '\n': m_text += "\\n"; break;
        case '\r': m_text += "\\r"; break;
        case '\t': m_text += "\\t"; break;
        default:
            if (c < 0x20) {
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                m_text += escaped;
            } else {
                m_text += static_cast<char>(c);
            }
        }
    }
    m_text += '"';
    return *this;
}



JsonWriter&
JsonWriter::value(double number)
{
    if (!std::isfinite(number))
        return null();
    separate();
    // The shortest digits that read back as the same double, as a plain
    // decimal (50, 0.25, 0.0000001) across the range people meet, and with
    // an exponent only beyond it, where plain digits would run to dozens.
    double magnitude = std::fabs(number);
    auto format      = magnitude == 0 || (magnitude >= 1e-7 && magnitude < 1e21)
                           ? std::chars_format::fixed
                           : std::chars_format::general;
    char digits[128];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number, format);
    if (ec != std::errc())
        end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    m_text.append(digits, end);
    return *this;
}



JsonWriter&
JsonWriter::value(int64_t number)
{
    separate();
    m_text += std::to_string(number);
    return *this;
}



JsonWriter&
JsonWriter::value(bool flag)
{
    separate();
    m_text += flag ? "true" : "false";
    return *this;
}



JsonWriter&
JsonWriter::null()
{
    separate();
    m_text += "null";
    return *this;
}

}  // namespace tintpick
