// Json.h: a small writer of JSON documents for --json output.
//
// Values are added in order; objects and arrays nest with begin/end calls.
// Strings are escaped per RFC 8259; a byte that is not part of well-formed
// UTF-8 (a file name in another encoding) is written as the lone surrogate
// \udc80..\udcff, as Python's surrogateescape error handler reads it back to
// that byte. Numbers that are not finite are written as null, so the output
// always parses. Numbers are written in the fewest digits that read back as the same value, as plain decimals ("50",
// not "5e+01") from 1e-7 up to 1e21.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tintpick {

class JsonWriter {
public:
    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }
    // The key of the next value inside an object.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(double number);
    JsonWriter& value(int64_t number);
    JsonWriter& value(int32_t number) { return value(int64_t(number)); }
    JsonWriter& value(uint32_t number) { return value(int64_t(number)); }
    JsonWriter& value(bool flag);
    JsonWriter& null();

    // The document, indented by two spaces a level, with a final newline.
    std::string str() const { return m_text + "\n"; }

private:
    void separate();
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);

    std::string m_text;
    std::vector<bool> m_first;  // per open container: nothing written yet
    bool m_afterKey = false;
};

}  // namespace tintpick
