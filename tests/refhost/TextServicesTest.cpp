// TextServicesTest.cpp: formatText's own format parser and the bounds of
// both text services.

#include "refhost/TextServices.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

using refhost::CopyTextBounded;
using refhost::FormatTextBounded;
using refhost::FormatTextToString;

// "%ld" reads 32 bits. Each value carries garbage in its upper 32 bits,
// which a 64-bit read would show; ten of them, so that both the register
// and the stack slots of the variadic call are covered.
TEST(FormatText, LongConversionsReadThirtyTwoBits)
{
    const int64_t garbage = int64_t{0x5A5A5A5A} << 32;
    EXPECT_EQ(FormatTextToString("%ld %ld %li %ld %ld %ld %ld %ld %ld %ld", garbage | 1,
                                 garbage | 0, garbage | 0xFFFFFFFE, garbage | 3, garbage | 4,
                                 garbage | 5, garbage | 6, garbage | 7, garbage | 8,
                                 garbage | 0x80000000),
              "1 0 -2 3 4 5 6 7 8 -2147483648");
    EXPECT_EQ(FormatTextToString("%lu %lx %d", garbage | 0xFFFFFFFF, garbage | 0xBEEF,
                                 garbage | 9),
              "4294967295 beef 9");
    // "%lld" and "%zu" are the 64-bit ones.
    EXPECT_EQ(FormatTextToString("%lld %zu", int64_t{-5000000000}, uint64_t{1} << 40),
              "-5000000000 1099511627776");
}

TEST(FormatText, FollowsPrintfConventions)
{
    EXPECT_EQ(FormatTextToString("[%5d|%-5d|%05d|%+d|% d]", 42, 42, 42, 42, 42),
              "[   42|42   |00042|+42| 42]");
    EXPECT_EQ(FormatTextToString("%x %X %#o %c%c", 255, 255, 8, 'o', 'k'), "ff FF 010 ok");
    EXPECT_EQ(FormatTextToString("%hd %hhu", 70000, 300), "4464 44");
    EXPECT_EQ(FormatTextToString("%.2f %e %g %G", 3.14159, 1234.5, 0.0001, 1e20),
              "3.14 1.234500e+03 0.0001 1E+20");
    EXPECT_EQ(FormatTextToString("%s|%.3s|%6s|%s", "text", "abcdef", "ab", nullptr),
              "text|abc|    ab|(null)");
    EXPECT_EQ(FormatTextToString("%*d|%-*d|%*d|%.*f|%.*d", 5, 1, 3, 2, -3, 4, 1, 2.25, -1, 7),
              "    1|2  |4  |2.2|7");
    EXPECT_EQ(FormatTextToString("100%% %p", nullptr), "100% (nil)");
}

// A conversion the host does not know is written as it stands and takes
// no argument, so the ones after it still get theirs.
TEST(FormatText, UnknownConversionsAreWrittenLiterally)
{
    EXPECT_EQ(FormatTextToString("%q %d %n %Ld %d", 5, 6), "%q 5 %n %Ld 6");
    EXPECT_EQ(FormatTextToString("end %"), "end %");
    EXPECT_EQ(FormatTextToString("end %5l"), "end %5l");
    EXPECT_EQ(FormatTextToString(nullptr), "");
}

// Bounded writes keep the zero inside the destination and leave every byte
// after it alone, and report the full length.
TEST(FormatText, BoundedWritesStopAtTheirCapacity)
{
    std::array<char, 12> buffer;
    buffer.fill('#');
    EXPECT_EQ(FormatTextBounded(std::span(buffer.data(), 8), "%s-%ld", "abcdef", 12345), 12u);
    EXPECT_STREQ(buffer.data(), "abcdef-");
    EXPECT_EQ(std::string(buffer.data() + 8, 4), "####");

    buffer.fill('#');
    EXPECT_EQ(CopyTextBounded(std::span(buffer.data(), 4), "copied"), 6u);
    EXPECT_STREQ(buffer.data(), "cop");
    EXPECT_EQ(buffer[4], '#');

    buffer.fill('#');
    EXPECT_EQ(CopyTextBounded(std::span(buffer.data(), 0), "copied"), 6u);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(CopyTextBounded(buffer, nullptr), 0u);
    EXPECT_STREQ(buffer.data(), "");
}
