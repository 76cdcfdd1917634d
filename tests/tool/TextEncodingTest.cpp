// Text between UTF-8 and Latin-1: what is well-formed UTF-8, and the
// conversions both ways, with the cases that break naive code.

#include "imagefiles/core/TextEncoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tintpick {
namespace {

TEST(TextEncoding, TellsWellFormedUtf8)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"ASCII", "plain text", true},
        {"two, three and four bytes", "\xC2\xA9 \xE2\x98\x83 \xF0\x9F\x8E\xA8", true},
        {"Latin-1 copyright sign", "\xA9 2013", false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut inside a character", "caf\xC3", false},
        {"continuation without a lead", "\x80", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUtf8(c.bytes), c.utf8) << c.name;
}

TEST(TextEncoding, ConvertsBetweenLatin1AndUtf8)
{
    const std::string latin1("caf\xE9 \xA9 \xFF\x01", 9), utf8("caf\xC3\xA9 \xC2\xA9 \xC3\xBF\x01", 12);
    EXPECT_EQ(Latin1ToUtf8(latin1), utf8);
    EXPECT_EQ(Utf8ToLatin1(utf8), latin1);
    EXPECT_EQ(Utf8ToLatin1("snow \xE2\x98\x83"), std::nullopt) << "beyond Latin-1";
    EXPECT_EQ(Utf8ToLatin1("\xA9"), std::nullopt) << "not UTF-8";
    // Bytes of no declared encoding: UTF-8 as it is, anything else as Latin-1.
    EXPECT_EQ(TextFromBytes(utf8), utf8);
    EXPECT_EQ(TextFromBytes(latin1), utf8);
}

}  // namespace
}  // namespace tintpick
