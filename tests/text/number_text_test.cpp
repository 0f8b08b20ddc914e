// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/number_text.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace quarn {
namespace {

// Checks the number and text helpers against tables of inputs and exact expected results. Numbers
// go out through formatNumber, formatSigned and formatWhole, and come in through parseNumber and
// then toInt32, whose rounding has a table of its own as well. Upper-casing and text search are
// tested last. The expected text for the smallest denormal, 3.64519953188247E-4951, holds only
// where Number is the 80-bit extended type.
constexpr Number INF = std::numeric_limits<Number>::infinity();
const Number NOT_A_NUMBER = std::numeric_limits<Number>::quiet_NaN();

struct FormatCase {
    Number value;
    // The most significant digits the text may show; trailing zeros are not filled in, so 44100 at
    // 15 digits stays "44100".
    int digits;
    const char* text;
};

class FormatNumberTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatNumberTest, GivesText) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(formatNumber(c.value, c.digits), c.text)
        << "value " << static_cast<double>(c.value) << ", " << c.digits << " digits";
}

// The cases sit on both sides of the switch to an exponent. 999999999999999 fits in 15 digits,
// while 1e15 needs 16 and becomes "1E+15". Among fractions, 1e-15 still fits in 15 decimals and
// 1e-16 does not. 1/30 would need a leading zero as well as its 15 digits, so it turns into
// "3.33333333333333E-2", while 1/3 stays plain. Infinity gives as many nines as there are digits,
// with exponent 998, and NaN gives "0".
INSTANTIATE_TEST_SUITE_P(
    FifteenDigits, FormatNumberTest,
    ::testing::Values(
        FormatCase{44100, 15, "44100"}, FormatCase{0, 15, "0"}, FormatCase{-3, 15, "-3"},
        FormatCase{12345.5L, 15, "12345.5"}, FormatCase{250000.25L, 15, "250000.25"},
        FormatCase{0.25L, 15, ".25"}, FormatCase{-0.125L, 15, "-.125"},
        FormatCase{1.0L / 3, 15, ".333333333333333"}, FormatCase{2.0L / 3, 15, ".666666666666667"},
        FormatCase{1.0L / 30, 15, "3.33333333333333E-2"},
        FormatCase{2147483647.0L / 3, 15, "715827882.333333"},
        FormatCase{999999999999999.0L, 15, "999999999999999"}, FormatCase{1e15L, 15, "1E+15"},
        FormatCase{123456789012345678.0L, 15, "1.23456789012346E+17"},
        FormatCase{1e-15L, 15, ".000000000000001"}, FormatCase{1e-16L, 15, "1E-16"},
        FormatCase{INF, 15, "9.99999999999999E+998"},
        FormatCase{-INF, 15, "-9.99999999999999E+998"}, FormatCase{NOT_A_NUMBER, 15, "0"}));

// With seven digits the switch comes sooner: 12345678 has eight, so it is rounded to 1.234568 and
// given an exponent. Infinity shows seven nines here.
INSTANTIATE_TEST_SUITE_P(SevenDigits, FormatNumberTest,
                         ::testing::Values(FormatCase{16, 7, "16"}, FormatCase{32767, 7, "32767"},
                                           FormatCase{-1, 7, "-1"}, FormatCase{0.125L, 7, ".125"},
                                           FormatCase{12345678, 7, "1.234568E+7"},
                                           FormatCase{INF, 7, "9.999999E+998"}));

// Rounding to N digits looks at the one digit after the N-th, and a carry
// can run out of the first digit.
INSTANTIATE_TEST_SUITE_P(
    Rounding, FormatNumberTest,
    ::testing::Values(
        FormatCase{1.000000000000005L, 15, "1"}, FormatCase{1.0000000000000051L, 15, "1"},
        FormatCase{1.000000000000015L, 15, "1.00000000000002"},
        FormatCase{1.000000000000006L, 15, "1.00000000000001"}, FormatCase{9999999.5L, 7, "1E+7"},
        FormatCase{12345665, 7, "1.234566E+7"}, FormatCase{12345675, 7, "1.234568E+7"},
        FormatCase{99999995, 7, "1E+8"}, FormatCase{0.99999999999999999L, 15, "1"},
        FormatCase{-0.0L, 15, "0"}, FormatCase{1e4000L, 15, "1E+4000"},
        FormatCase{1e-4000L, 15, "1E-4000"},
        FormatCase{std::numeric_limits<Number>::denorm_min(), 15, "3.64519953188247E-4951"},
        FormatCase{std::numeric_limits<Number>::max(), 15, "1.18973149535723E+4932"}));

// The blank stands where a minus sign would be. Negative zero and NaN both come out as " 0", so
// neither may take the minus branch.
TEST(FormatSignedTest, GivesBlankBeforeNonNegative) {
    const struct {
        Number value;
        const char* text;
    } cases[] = {{57, " 57"},
                 {0, " 0"},
                 {-0.0L, " 0"},
                 {NOT_A_NUMBER, " 0"},
                 {2147483647, " 2147483647"},
                 {-1, "-1"},
                 {-2147483646, "-2147483646"},
                 {0.5L, " .5"},
                 {INF, " 9.99999999999999E+998"}};
    // EXPECT does not end the test, so one failing row still lets the later rows run; the streamed
    // value tells which row it was.
    for (const auto& c : cases) {
        EXPECT_EQ(formatSigned(c.value), c.text) << static_cast<double>(c.value);
    }
}

// Ties go to the even neighbour: 2.5 gives "2", 3.5 gives "4" and -1.5 gives "-2". A negative
// value that rounds to zero loses its sign, so -0.5 gives "0" and not "-0". No exponent is used at
// any size.
TEST(FormatWholeTest, GivesEveryDigitOfTheRoundedValue) {
    const struct {
        Number value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {12, "12"},
        {-5, "-5"},
        {2147483649.0L, "2147483649"},
        {-2147483646, "-2147483646"},
        {2.5L, "2"},
        {3.5L, "4"},
        {0.4L, "0"},
        {-0.4L, "0"},
        {-0.5L, "0"},
        {-1.5L, "-2"},
        {NOT_A_NUMBER, "0"},
        {999999999999999999.0L, "999999999999999999"},
        // Beyond 18 digits only the first 18 come from the value.
        {1234567890123456789012.0L, "1234567890123456790000"},
        {1e25L, "10000000000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatWhole(c.value), c.text) << static_cast<double>(c.value);
    }
    // Infinity is written out as the number with exponent 998, which has 999 digits.
    EXPECT_EQ(formatWhole(INF).size(), 999u);
    // Twenty characters cover the minus sign, the 18 nines that count as significant and the first
    // of the filling zeros.
    EXPECT_EQ(formatWhole(-INF).substr(0, 20), "-9999999999999999990");
}

// Reading stops at the first character that cannot continue the number, and text without a number
// gives 0. An exponent without digits is left out, so "7e+" is 7. For "&H" values the digits as
// written, leading zeros included, set the width: "&HFFFF" has four and reads as 16-bit -1, while
// "&H0FFFF" has five and reads as 65535. A suffix can set it instead: "&HFFFF&" is 65535.
TEST(ParseNumberTest, ReadsTheLongestNumberPrefix) {
    const struct {
        const char* text;
        Number value;
        // What toInt32 makes of the parsed value. INT32_MIN is the mark for out of range as well
        // as a true result, as for "-2147483648".
        std::int32_t whole;
    } cases[] = {
        {"60", 60, 60},
        {"  60", 60, 60},
        {"\t+60", 60, 60},
        {"\n60", 60, 60},
        {"\r60", 0, 0},  // carriage return is not skipped
        {"-5", -5, -5},
        {"1.5e2", 150, 150},
        {"1.5E2", 150, 150},
        {"12D1", 120, 120},
        {"12d1", 120, 120},
        {"15e-1", 1.5L, 2},
        {"60 s", 60, 60},
        {"1,000", 1, 1},
        {".5", 0.5L, 0},
        {"2.5", 2.5L, 2},
        {"3.5", 3.5L, 4},
        {"10.5", 10.5L, 10},
        {"11.5", 11.5L, 12},
        {"-2.5", -2.5L, -2},
        {"- 5", 0, 0},
        {"+-5", 0, 0},
        {"", 0, 0},
        {"   ", 0, 0},
        {".", 0, 0},
        {"...", 0, 0},
        {"-", 0, 0},
        {"abc", 0, 0},
        {"E5", 0, 0},
        {"1.2.3", 1.2L, 1},
        {"7e", 7, 7},
        {"7e+", 7, 7},
        {"7e+1x", 70, 70},
        {"1e10", 1e10L, INT32_MIN},
        {"2147483647.5", 2147483647.5L, INT32_MIN},
        {"2147483647", 2147483647, 2147483647},
        {"-2147483648", -2147483648.0L, INT32_MIN},
        {"-2147483648.5", -2147483648.5L, INT32_MIN},
        {"0.50000000000000000001", 0.5L, 0},
        {"0012", 12, 12},
        {"0.0005", 0.0005L, 0},
        // Past 18 significant digits, digits are dropped, not rounded, but
        // still count for the place of the point.
        {"1234567890123456789", 1234567890123456780.0L, INT32_MIN},
        {"9999999999999999999e-19", 0.999999999999999999L, 1},
        {"1e99999999999999999999", INF, INT32_MIN},
        {"1e-99999999999999999999", 0, 0},
        {"0e5000", 0, 0},
        {"&H3C", 60, 60},
        {"&h3c", 60, 60},
        {"&O74", 60, 60},
        {"&o74", 60, 60},
        {"&Q74", 60, 60},
        {"&74", 60, 60},
        {"&B111100", 60, 60},
        {"&HFFFF", -1, -1},
        {"&H0FFFF", 65535, 65535},
        {"&H8000", -32768, -32768},
        {"&H7FFF", 32767, 32767},
        {"&HFFFFFFFF", -1, -1},
        {"&H80000000", -2147483648.0L, INT32_MIN},
        {"&HFFFF&", 65535, 65535},
        {"&HFFFFFFFF&", -1, -1},
        {"&HFFFFFFFF&&", 4294967295.0L, INT32_MIN},
        {"&HFFFF%", -1, -1},
        {"&HFFFF?", 65535, 65535},
        {"&HFFFFFFFFFFFFFFFF", -1, -1},
        {"&HFFFFFFFFFFFFFFFF?", 0, 0},
        {"&H0FFFFFFFFFFFFFFFF", 18446744073709551615.0L, INT32_MIN},
        {"&H10000000000000000", 0, 0},  // needs 65 bits
        {"&H", 0, 0},
        {"&", 0, 0},
        {"&8", 0, 0},
        {"&H-1", 0, 0},
        {"  &H3Cz", 60, 60},
    };
    for (const auto& c : cases) {
        const Number value = parseNumber(c.text);
        // For an infinite expectation only infinity is checked, not its sign.
        if (std::isinf(c.value)) {
            EXPECT_TRUE(std::isinf(value)) << '"' << c.text << '"';
        } else {
            // Compared without a tolerance, so the parser must reach the very Number the compiler
            // makes of the literal.
            EXPECT_EQ(value, c.value) << '"' << c.text << "\" gave " << static_cast<double>(value);
        }
        // Takes the parsed value, not the expected one, so both steps are tested together.
        // "0.50000000000000000001" shows why it matters: the digits past the 18th are dropped,
        // leaving exactly 0.5, a tie that goes to 0.
        EXPECT_EQ(toInt32(value), c.whole) << '"' << c.text << '"';
    }
}

// Rounding comes before the range check: 2147483647.4 rounds down to the largest value and is
// kept, while -2147483648.6 rounds to -2147483649 and is marked. Infinities and NaN get the same
// mark, INT32_MIN.
TEST(ToInt32Test, RoundsTiesToEvenAndMarksOutOfRange) {
    const struct {
        Number value;
        std::int32_t whole;
    } cases[] = {
        {0.5L, 0},
        {1.5L, 2},
        {-0.5L, 0},
        {-1.5L, -2},
        {2147483646.5L, 2147483646},
        {2147483647.4L, 2147483647},
        {-2147483648.0L, INT32_MIN},
        {-2147483647.5L, INT32_MIN},  // rounds to -2147483648, which is in range
        {-2147483648.6L, INT32_MIN},
        {INF, INT32_MIN},
        {-INF, INT32_MIN},
        {NOT_A_NUMBER, INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toInt32(c.value), c.whole) << static_cast<double>(c.value);
    }
}

// Bytes outside a to z pass through unchanged, which keeps multi-byte UTF-8 characters whole.
TEST(UpperCaseTest, ChangesOnlyAsciiLetters) {
    const struct {
        const char* text;
        const char* upper;
    } cases[] = {
        {"", ""},
        {"c:\\sounds\\a.wav", "C:\\SOUNDS\\A.WAV"},
        {"/home/op/Beacon.WaV", "/HOME/OP/BEACON.WAV"},
        {"caf\xc3\xa9.wav", "CAF\xc3\xa9.WAV"},  // the UTF-8 e-acute stays whole
        {"123 {}~", "123 {}~"},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(upperCase(text), c.upper);
        // Equal length means that a position found in the upper-cased text also fits the original.
        EXPECT_EQ(upperCase(text).size(), text.size());
        EXPECT_EQ(text, c.text);  // the argument is left as it was
    }
}

// Counting from 1 leaves 0 free to mean "not found". The search is case-sensitive and takes a
// match anywhere, so ".WAV" is found at 12 inside ".WAVE". An empty pattern is found at 1, except
// in an empty text, where the result is 0.
TEST(FindTextTest, GivesOneBasedPositionOfFirstOccurrence) {
    const struct {
        const char* text;
        const char* pattern;
        std::size_t position;
    } cases[] = {
        {"C:\\SOUNDS\\A.WAVE\\B.MP3", ".WAV", 12},
        {"SONG.WAV.MP3", ".WAV", 5},
        {".WAV", ".WAV", 1},
        {"X.WAV.WAV", ".WAV", 2},
        {"x.wav", ".WAV", 0},
        {"WAV", ".WAV", 0},
        {"", ".WAV", 0},
        {"", "", 0},
        {"ABC", "", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findText(c.text, c.pattern), c.position) << c.text << " / " << c.pattern;
    }
}

}  // namespace
}  // namespace quarn
