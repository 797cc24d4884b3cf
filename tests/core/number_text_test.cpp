#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "core/number_text.h"
#include "core/text.h"

namespace wvl {
namespace {

// The one-decimal text of a double below 2^53 worked out with integers: the
// double is m * 2^e exactly (m < 2^53), so ten times it splits into a whole
// part and a remainder compared with the half without rounding on the way.
std::string exact_one_decimal(double value) {
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent;
    std::uint64_t tenths = mantissa * 10;  // below 2^57
    if (shift >= 58) {
        tenths = 0;  // under half a tenth
    } else if (shift > 0) {
        const std::uint64_t remainder = tenths & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        tenths >>= shift;
        if (remainder > half || (remainder == half && tenths % 2 == 1)) ++tenths;
    }
    const std::uint64_t whole = tenths / 10;
    const auto digit = static_cast<int>(tenths % 10);
    return (std::signbit(value) ? "-" : "") + std::to_string(whole) + "." + std::to_string(digit);
}

TEST(OneDecimalText, RoundsTheBinaryValueHalvesToEven) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},     {0.25, "0.2"},  // exact half: even digit
        {0.75, "0.8"},                    // exact half: even digit upwards
        {12.25, "12.2"},  {0.35, "0.3"},  // stored just below .35
        {0.45, "0.5"},                    // stored just above .45
        {0.15, "0.1"},    {0.05, "0.1"},       {0.04999, "0.0"},
        {99.95, "100.0"},  // stored above: carries into a new digit
        {100.0, "100.0"}, {100.0 / 3, "33.3"}, {-0.25, "-0.2"},
        {-1.75, "-1.8"},  {-0.0, "-0.0"},      {1e20, "100000000000000000000.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_decimal_text(c.value), c.text) << c.value;
    EXPECT_EQ(one_decimal_text(std::numeric_limits<double>::max()).size(), 311u);
}

TEST(OneDecimalText, AgreesWithExactArithmetic) {
    // Every quarter and twentieth up to 1000 (the ties and near-ties a
    // percentage meets), then random values across many magnitudes.
    std::vector<double> values;
    for (int k = 0; k <= 4000; ++k) values.push_back(k / 4.0);
    for (int k = 0; k <= 20000; ++k) values.push_back(k * 0.05);
    for (int k = 0; k <= 2000; ++k) values.push_back(k * 100.0 / 2001);
    std::mt19937_64 random(20261215);
    std::uniform_real_distribution<double> power(-6.0, 12.0);
    for (int k = 0; k < 20000; ++k) values.push_back(std::pow(10.0, power(random)) * (k % 2 ? 1 : -1));
    for (double v : values) ASSERT_EQ(one_decimal_text(v), exact_one_decimal(v)) << v;
}

TEST(ParseNumbers, WholeTextsOnly) {
    EXPECT_EQ(parse_decimal("2.5"), 2.5);
    EXPECT_EQ(parse_decimal("-0.125"), -0.125);
    EXPECT_EQ(parse_decimal("1e3"), 1000.0);
    EXPECT_EQ(parse_decimal("7"), 7.0);
    EXPECT_EQ(parse_decimal(one_decimal_text(0.35)), 0.3);
    for (const char* bad : {"", "2,5", " 2.5", "2.5 ", "+2.5", "0x10", "2.5s", "."})
        EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;

    EXPECT_EQ(parse_integer<int>("8766"), 8766);
    EXPECT_EQ(parse_integer<int>("-12"), -12);
    EXPECT_EQ(parse_integer<long long>("-9223372036854775808"), std::numeric_limits<long long>::min());
    for (const char* bad : {"", "12a", " 12", "+12", "2147483648", "1.0"})
        EXPECT_EQ(parse_integer<int>(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_integer<unsigned>("-1"), std::nullopt);
}

TEST(Ascii, OnlyAsciiLettersChangeCase) {
    EXPECT_EQ(ascii_lower("HTTPS://Host-1.EXAMPLE"), "https://host-1.example");
    EXPECT_EQ(ascii_lower("ÁÉ\xC0I"), "ÁÉ\xC0i");  // bytes above 0x7F stay as they are
    EXPECT_TRUE(is_ascii_alpha('z') && is_ascii_alnum('7') && is_ascii_digit('0'));
    EXPECT_FALSE(is_ascii_alpha('\xE9') || is_ascii_alnum('\xE9') || is_ascii_digit('\xB2'));
}

}  // namespace
}  // namespace wvl
