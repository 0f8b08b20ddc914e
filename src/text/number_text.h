// SPDX-License-Identifier: GPL-3.0-or-later
// Number text forms: how the window shows numbers and reads the interval.
//
// Pure functions over byte strings and the 80-bit extended number type.
// This header and its source use the standard library only, so any test or
// fuzz program can build them in.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace quarn {

// The window's numbers are x87 extended values: 64-bit significand, 15-bit
// exponent. Every conversion below computes in it, rounding to nearest, ties
// to even.
using Number = long double;
static_assert(std::numeric_limits<Number>::digits == 64,
              "the number forms need the 80-bit extended format (64-bit significand)");

// At most `digits` significant digits (7 or 15), no leading blank:
// 44100 -> "44100", 0.25 -> ".25", 1/30 -> "3.33333333333333E-2".
std::string formatNumber(Number value, int digits);

// formatNumber with 15 digits, with one leading blank for a non-negative value.
std::string formatSigned(Number value);

// Every digit of the value rounded to a whole number; never an exponent.
std::string formatWhole(Number value);

// Reads the longest prefix of the text that forms a number; never fails.
// Decimal numbers with an E/e/D/d exponent, and &H/&O/&Q/&B based integers.
Number parseNumber(const std::string& text);

// Rounds ties to even; out of range, infinite or not a number gives INT32_MIN.
std::int32_t toInt32(Number value);

// a-z become A-Z; every other byte (UTF-8 sequences included) stays.
std::string upperCase(const std::string& text);

// 1-based position of the first occurrence of pattern in text; 0 when absent
// or when the text is empty. Byte for byte, case-sensitive.
std::size_t findText(const std::string& text, const std::string& pattern);

}  // namespace quarn
