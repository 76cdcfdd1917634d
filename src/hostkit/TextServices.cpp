// TextServices.cpp: formatText and copyText, held to the field they write.

#include "CheckedServices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hostkit {

// Writes a module's text into the field it names, formatted or copied as it stands. FormatText
// only gathers its arguments for FormatTextList, which the free function of that name also calls.
// Both services turn down null or unterminated input, ask TextCapacity for the field's size,
// report a text that is too long and cut it to fit. The bytes written are then made known to the
// host's arena.
void
CheckedServices::FormatText(char* destination, const char* format, ...)
{
    va_list values;
    va_start(values, format);
    FormatTextList(destination, format, values);
    va_end(values);
}



void
CheckedServices::FormatTextList(char* destination, const char* format, va_list values)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::FormatText);
        return;
    }
    if (!host->enter(Service::FormatText))
        return;
    if (destination == nullptr || format == nullptr || !Terminated(format, kTextBound)) {
        host->violation("formatText was handed a null destination or an unterminated format");
        return;
    }
    // "%ld" takes a 32-bit integer here.
    std::string translated;
    // "%ld px" becomes "%d px": the '%' is copied, 'd' is added, and the skip of 2 plus the loop's
    // own step passes "ld". With a 64-bit long, vsnprintf would otherwise read more than was
    // passed.
    for (const char* p = format; *p != '\0'; ++p) {
        translated += *p;
        if (p[0] == '%' && p[1] == 'l' && p[2] == 'd') {
            translated += 'd';
            p += 2;
        }
    }
    char text[4096];
    // The result is the full length even when the text was cut to the buffer, hence the limit of
    // 4095 below. A negative result means an error and is taken as an empty text.
    int length = std::vsnprintf(text, sizeof text, translated.c_str(), values);
    if (length < 0)
        length = 0;
    size_t capacity = TextCapacity(host, destination);
    size_t n        = std::min(static_cast<size_t>(length), sizeof text - 1);
    // For a field of 32 bytes, 40 characters are reported as 41 bytes and cut to 31, leaving room
    // for the terminator.
    if (capacity != 0 && n + 1 > capacity) {
        host->violation("formatText would write " + std::to_string(n + 1) + " bytes into a field of "
                        + std::to_string(capacity));
        n = capacity - 1;
    }
    // With servicesWrite off, the checks above have still been made but the destination stays
    // untouched.
    if (!host->m_session.options().servicesWrite)
        return;
    std::memcpy(destination, text, n);
    destination[n] = '\0';
    host->m_arena->hostWrote(destination, n + 1);
}



void
CheckedServices::CopyText(char* destination, const char* source)
{
    CommandHost* host = t_host;
    if (host == nullptr) {
        Stray(Service::CopyText);
        return;
    }
    if (!host->enter(Service::CopyText))
        return;
    if (destination == nullptr || source == nullptr || !Terminated(source, kTextBound)) {
        host->violation("copyText was handed a null destination or an unterminated text");
        return;
    }
    size_t length   = std::strlen(source);
    size_t capacity = TextCapacity(host, destination);
    // There is no intermediate buffer here, so where the capacity is unknown the whole text is
    // copied.
    size_t n        = length;
    if (capacity != 0 && length + 1 > capacity) {
        host->violation("copyText was handed a text of " + std::to_string(length + 1)
                        + " bytes for a field of " + std::to_string(capacity)
                        + (capacity == ParamNameCapacity ? " (a name field)" : ""));
        n = capacity - 1;
    }
    if (!host->m_session.options().servicesWrite)
        return;
    std::memcpy(destination, source, n);
    destination[n] = '\0';
    // The terminator counts as written by the host too, hence n + 1.
    host->m_arena->hostWrote(destination, n + 1);
}



void
FormatTextList(char* destination, const char* format, va_list values)
{
    CheckedServices::FormatTextList(destination, format, values);
}

}  // namespace hostkit
