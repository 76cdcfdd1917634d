// The JSON writer's numbers: plain decimals that read back exactly.

#include "render/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

using tintpick::JsonWriter;

namespace {

std::string
Written(double value)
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
