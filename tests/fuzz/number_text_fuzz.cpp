// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary texts to parseNumber and arbitrary 80-bit values to the
// formatters; checks that a value survives its own 15-digit text.
#include "text/number_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

using quarn::Number;

namespace {

void formatAll(Number v) {
    (void)quarn::formatNumber(v, 7);
    (void)quarn::formatSigned(v);
    (void)quarn::formatWhole(v);
    (void)quarn::toInt32(v);
}

// parseNumber(formatNumber(v, 15)) lies within one unit of the 15th digit:
// rounding looks at one digit only, so up to 0.6 of a unit can be dropped.
void checkRoundTrip(Number v) {
    if (!std::isfinite(v) || v == 0) {
        return;
    }
    const std::string text = quarn::formatNumber(v, 15);
    const Number back = quarn::parseNumber(text);
    const Number magnitude = std::fabs(v);
    const int e = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
    const Number unit = std::pow(static_cast<Number>(10), static_cast<Number>(e - 15));
    const Number slack = 4 * std::numeric_limits<Number>::denorm_min();
    if (std::isinf(back) && magnitude > 1e4931L) {
        return;  // rounded up past the largest finite value
    }
    if (!(std::fabs(back - v) <= unit * 1.0001L + slack)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Number parsed = quarn::parseNumber(text);
    formatAll(parsed);
    checkRoundTrip(parsed);
    (void)quarn::upperCase(text);
    (void)quarn::findText(text, ".WAV");

    if (size >= 10) {
        Number raw = 0;
        std::memcpy(&raw, data, 10);
        (void)quarn::formatNumber(raw, 15);
        formatAll(raw);
        checkRoundTrip(raw);
    }
    return 0;
}
