// The JSON writer: numbers as plain decimals that read back exactly, and
// strings that stay valid JSON whatever bytes they hold.

#include "render/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

using tintpick::JsonWriter;

namespace {

template<class T>
std::string
Written(T value)
{
    JsonWriter j;
    j.value(value);
    std::string s = j.str();
    return s.substr(0, s.size() - 1);
}

}  // namespace

TEST(JsonNumbers, PlainDecimals)
{
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {50, "50"},
        {0, "0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1234.5678, "1234.5678"},
        {1e-7, "0.0000001"},
        {123456789012345678.0, "123456789012345680"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Written(c.value), c.text) << c.text;
}

TEST(JsonNumbers, ReadBackExactly)
{
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int i = 0; i < 20000; ++i) {
        double v = mantissa(random) * std::pow(10.0, exponent(random));
        std::string text = Written(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(JsonStrings, AnyBytesStayValidJson)
{
    // Well-formed UTF-8 passes as it is; each byte that starts no
    // well-formed sequence becomes the lone surrogate U+DC80..U+DCFF, as
    // Python's surrogateescape reads it; control characters are escaped.
    struct Case {
        std::string text;
        const char* json;
    } cases[] = {
        {"plain.png", R"("plain.png")"},
        {"\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xa8", "\"\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xa8\""},
        {"a\"b\\c\n\t\x01\x7f", "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\""},
        {std::string("nul\0here", 8), R"("nul\u0000here")"},
        {"latin1 \xe9t\xe9.png", R"("latin1 \udce9t\udce9.png")"},
        {"\xff\xfe", R"("\udcff\udcfe")"},
        {"cut \xe2\x82", R"("cut \udce2\udc82")"},
        {"stray \x80", R"("stray \udc80")"},
        {"overlong \xc0\xaf", R"("overlong \udcc0\udcaf")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \udced\udca0\udc80")"},
        {"beyond \xf4\x90\x80\x80", R"("beyond \udcf4\udc90\udc80\udc80")"},
        {"\xe2\x82\xac\xff\xe2\x82\xac", "\"\xe2\x82\xac\\udcff\xe2\x82\xac\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Written(std::string_view(c.text)), c.json) << c.json;
}
