// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/number_text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quarn {
namespace {

constexpr int SIGNIFICANT_DIGITS = 18;  // digits taken from a value
constexpr std::uint64_t TEN_POW_17 = 100000000000000000ULL;
constexpr std::uint64_t TEN_POW_18 = 1000000000000000000ULL;
constexpr int EXACT_POWERS = 27;  // 10^27 = 2^27 * 5^27 still fits a 64-bit significand
constexpr int MAX_POWER = 4932;   // beyond this 10^k overflows the extended format

// 10^k exactly for 0 <= k <= 27; otherwise the library's nearest value.
Number powerOfTen(int k) {
    static const std::array<Number, EXACT_POWERS + 1> exact = [] {
        std::array<Number, EXACT_POWERS + 1> table{};
        Number p = 1;
        for (auto& entry : table) {
            entry = p;
            p *= 10;
        }
        return table;
    }();
    if (k >= 0 && k <= EXACT_POWERS) {
        // The table has EXACT_POWERS + 1 entries, 10^0 to 10^27.
        // cppcheck-suppress containerOutOfBounds
        return exact[static_cast<std::size_t>(k)];
    }
    return std::pow(static_cast<Number>(10), static_cast<Number>(k));
}

// magnitude * 10^k, split in two steps where 10^k alone would overflow or
// vanish but the product does not.
Number scaleByPowerOfTen(Number magnitude, int k) {
    if (k > MAX_POWER || k < -MAX_POWER) {
        const int half = k / 2;
        return magnitude * powerOfTen(half) * powerOfTen(k - half);
    }
    return magnitude * powerOfTen(k);
}

std::uint64_t roundToInteger(Number x) {
    // The default rounding mode is to nearest with ties to even.
    return static_cast<std::uint64_t>(std::nearbyint(x));
}

// The 18 leading digits of a finite, nonzero magnitude: |v| ~ 0.M x 10^e.
struct Digits18 {
    std::uint64_t mantissa;  // exactly 18 digits
    int exponent;
};

Digits18 leadingDigits(Number magnitude) {
    int e = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
    // log10 may be off by one near powers of ten: settle e by comparison.
    while (e > -5000 && powerOfTen(e - 1) > magnitude) {
        --e;
    }
    while (e < 5000 && magnitude >= powerOfTen(e)) {
        ++e;
    }
    for (;;) {
        std::uint64_t m = roundToInteger(scaleByPowerOfTen(magnitude, SIGNIFICANT_DIGITS - e));
        if (m >= TEN_POW_18) {
            m = roundToInteger(static_cast<Number>(m) / 10);
            ++e;
        }
        if (m >= TEN_POW_17 || e <= -5000) {
            return {m, e};
        }
        --e;  // inexact scaling at the edge of a decade
    }
}

struct SignificantDigits {
    std::string digits;  // d1 ... dn, no trailing zero
    int exponent;        // value = 0.d1...dn x 10^exponent
    bool negative;
};

SignificantDigits significantDigits(Number value, int n) {
    if (value == 0 || std::isnan(value)) {
        return {"0", 1, false};
    }
    if (std::isinf(value)) {
        return {std::string(static_cast<std::size_t>(n), '9'), 999, value < 0};
    }
    const Number magnitude = std::fabs(value);
    if (!std::isfinite(std::log10(magnitude))) {
        return {"0", 1, false};  // an x87 encoding the FPU refuses: treat it as not a number
    }
    const Digits18 lead = leadingDigits(magnitude);
    const std::string all = std::to_string(lead.mantissa);
    std::string digits = all.substr(0, static_cast<std::size_t>(n));
    int e = lead.exponent;
    if (n < SIGNIFICANT_DIGITS) {
        // Only the one digit after the n-th decides; 5 rounds to an even n-th digit.
        const char next = all[static_cast<std::size_t>(n)];
        const bool lastOdd = ((digits.back() - '0') % 2) == 1;
        if (next > '5' || (next == '5' && lastOdd)) {
            std::size_t i = digits.size();
            while (i > 0 && digits[i - 1] == '9') {
                digits[--i] = '0';
            }
            if (i == 0) {
                digits = "1" + std::string(digits.size() - 1, '0');
                ++e;
            } else {
                ++digits[i - 1];
            }
        }
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    return {digits, e, value < 0};
}

std::string layout(const SignificantDigits& s, int maxDigits) {
    const int n = static_cast<int>(s.digits.size());
    const int e = s.exponent;
    std::string text;
    if (e >= n && e <= maxDigits) {
        text = s.digits + std::string(static_cast<std::size_t>(e - n), '0');
    } else if (e < n && e >= 1 && n - e <= maxDigits) {
        text = s.digits.substr(0, static_cast<std::size_t>(e)) + "." +
               s.digits.substr(static_cast<std::size_t>(e));
    } else if (e <= 0 && n - e <= maxDigits) {
        text = "." + std::string(static_cast<std::size_t>(-e), '0') + s.digits;
    } else {
        text = s.digits.substr(0, 1);
        if (n > 1) {
            text += "." + s.digits.substr(1);
        }
        text += (e - 1 >= 0) ? "E+" : "E-";
        text += std::to_string(std::abs(e - 1));
    }
    return s.negative ? "-" + text : text;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    return -1;
}

char at(const std::string& text, std::size_t pos) {
    return pos < text.size() ? text[pos] : '\0';
}

// The base that "&H", "&O", "&Q", "&B" or a bare "&" gives; pos is just
// after the "&" and moves past the letter, if any.
unsigned basePrefix(const std::string& text, std::size_t& pos) {
    switch (at(text, pos)) {
        case 'H':
        case 'h':
            ++pos;
            return 16;
        case 'O':
        case 'o':
        case 'Q':
        case 'q':
            ++pos;
            return 8;
        case 'B':
        case 'b':
            ++pos;
            return 2;
        default:
            return 8;  // that character is the first digit candidate
    }
}

// The digits of `base` from pos on, moving pos past them.
struct BasedDigits {
    std::uint64_t value = 0;
    int firstDigit = -1;  // -1: none
    bool tooWide = false;
};

BasedDigits readBasedDigits(const std::string& text, std::size_t& pos, unsigned base) {
    BasedDigits digits;
    for (;; ++pos) {
        const int d = digitValue(at(text, pos));
        if (d < 0 || static_cast<unsigned>(d) >= base) {
            break;
        }
        if (digits.firstDigit < 0) {
            digits.firstDigit = d;
        }
        const auto digit = static_cast<std::uint64_t>(d);
        if (digits.value > (UINT64_MAX - digit) / base) {
            digits.tooWide = true;
        } else if (!digits.tooWide) {
            digits.value = digits.value * base + digit;
        }
    }
    return digits;
}

// "&H..", "&O..", "&Q..", "&B.." or "&.." (octal); pos is just after the "&".
// Without a leading zero, a value that fills 16 or 32 bits reads as that
// width's negative; a suffix "&" reads 32 bits, "&&" and "?" 64.
Number parseBasedInteger(const std::string& text, std::size_t pos) {
    const unsigned base = basePrefix(text, pos);
    const BasedDigits digits = readBasedDigits(text, pos, base);
    if (digits.firstDigit < 0 || digits.tooWide) {
        return 0;
    }
    const std::uint64_t value = digits.value;
    bool read16 = true;
    bool read32 = true;
    const char suffix = at(text, pos);
    if (suffix == '&') {
        read16 = false;
        read32 = at(text, pos + 1) != '&';
    } else if (suffix == '?') {
        return value >= (1ULL << 63) ? 0 : static_cast<Number>(value);
    }
    if (digits.firstDigit == 0) {
        return static_cast<Number>(value);
    }
    if (read16 && value < 0x10000 && (value & 0x8000) != 0) {
        return static_cast<Number>(value) - 0x10000;
    }
    if (read32 && value < 0x100000000ULL && (value & 0x80000000ULL) != 0) {
        return static_cast<Number>(value) - static_cast<Number>(0x100000000ULL);
    }
    if ((value & (1ULL << 63)) != 0) {
        return -static_cast<Number>(~value + 1);  // two's complement magnitude
    }
    return static_cast<Number>(value);
}

// The decimal digits of a number from pos on (point included), moving pos
// past them: up to 18 significant digits and where the point falls.
struct DecimalDigits {
    std::uint64_t mantissa = 0;
    long long pointShift = 0;  // decimal exponent that places the point
    bool anyDigit = false;
};

DecimalDigits readDecimalDigits(const std::string& text, std::size_t& pos) {
    DecimalDigits digits;
    int used = 0;  // significant digits in mantissa
    bool point = false;
    for (;; ++pos) {
        const char c = at(text, pos);
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') {
            break;
        }
        digits.anyDigit = true;
        if (digits.mantissa == 0 && c == '0') {
            digits.pointShift -= point ? 1 : 0;  // a leading zero only moves the point
        } else if (used < SIGNIFICANT_DIGITS) {
            digits.mantissa = digits.mantissa * 10 + static_cast<std::uint64_t>(c - '0');
            ++used;
            digits.pointShift -= point ? 1 : 0;
        } else {
            digits.pointShift += point ? 0 : 1;  // dropped, but still a place before the point
        }
    }
    return digits;
}

// "E", "e", "D" or "d" with an optional sign and digits; 0 when there is none.
long long readExponent(const std::string& text, std::size_t pos) {
    const char letter = at(text, pos);
    if (letter != 'E' && letter != 'e' && letter != 'D' && letter != 'd') {
        return 0;
    }
    ++pos;
    bool negative = false;
    if (at(text, pos) == '+' || at(text, pos) == '-') {
        negative = at(text, pos) == '-';
        ++pos;
    }
    constexpr long long CAP = 1000000000;  // far past any finite result
    long long exponent = 0;
    for (char c = at(text, pos); c >= '0' && c <= '9'; c = at(text, ++pos)) {
        exponent = std::min(CAP, exponent * 10 + (c - '0'));
    }
    return negative ? -exponent : exponent;
}

// mantissa x 10^p, with results in the subnormal range kept.
Number scaled(std::uint64_t mantissa, long long p) {
    Number result = static_cast<Number>(mantissa);
    if (p >= 0) {
        result *= powerOfTen(static_cast<int>(p));
    } else if (p >= -MAX_POWER) {
        result /= powerOfTen(static_cast<int>(-p));
    } else {
        // 10^-p itself would overflow; divide in two steps.
        result /= powerOfTen(MAX_POWER);
        result /= powerOfTen(static_cast<int>(-p) - MAX_POWER);
    }
    return result;
}

}  // namespace

std::string formatNumber(Number value, int digits) {
    const int n = std::clamp(digits, 1, SIGNIFICANT_DIGITS);
    return layout(significantDigits(value, n), n);
}

std::string formatSigned(Number value) {
    const std::string text = formatNumber(value, 15);
    return text.front() == '-' ? text : " " + text;
}

std::string formatWhole(Number value) {
    if (std::isnan(value)) {
        return "0";
    }
    const Number rounded = std::nearbyint(value);
    if (rounded == 0) {
        return "0";
    }
    const bool negative = rounded < 0;
    const Number magnitude = std::fabs(rounded);
    std::string text;
    if (magnitude < static_cast<Number>(TEN_POW_18)) {
        text = std::to_string(static_cast<std::uint64_t>(magnitude));
    } else {
        // 18 digits from the value, zeros for the rest of the positions;
        // an infinity is 18 nines at decimal exponent 999, as in the other forms.
        Digits18 lead{999999999999999999ULL, 999};
        if (std::isfinite(std::log10(magnitude))) {
            lead = leadingDigits(magnitude);
        }
        text = std::to_string(lead.mantissa) +
               std::string(static_cast<std::size_t>(lead.exponent - SIGNIFICANT_DIGITS), '0');
    }
    return negative ? "-" + text : text;
}

Number parseNumber(const std::string& text) {
    std::size_t pos = 0;
    while (at(text, pos) == ' ' || at(text, pos) == '\t' || at(text, pos) == '\n') {
        ++pos;
    }
    if (at(text, pos) == '&') {
        return parseBasedInteger(text, pos + 1);
    }
    bool negative = false;
    if (at(text, pos) == '+' || at(text, pos) == '-') {
        negative = at(text, pos) == '-';
        ++pos;
    }
    const DecimalDigits digits = readDecimalDigits(text, pos);
    const long long exponent = readExponent(text, pos);
    if (!digits.anyDigit || digits.mantissa == 0) {
        return negative && digits.anyDigit ? -static_cast<Number>(0) : 0;
    }
    const long long p = std::clamp(digits.pointShift + exponent, -20000LL, 20000LL);
    const Number result = scaled(digits.mantissa, p);
    return negative ? -result : result;
}

std::int32_t toInt32(Number value) {
    if (!std::isfinite(value)) {
        return INT32_MIN;
    }
    const Number rounded = std::nearbyint(value);
    if (rounded < static_cast<Number>(INT32_MIN) || rounded > static_cast<Number>(INT32_MAX)) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(rounded);
}

std::string upperCase(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

std::size_t findText(const std::string& text, const std::string& pattern) {
    if (text.empty()) {
        return 0;
    }
    const std::size_t found = text.find(pattern);
    return found == std::string::npos ? 0 : found + 1;
}

}  // namespace quarn
