// SPDX-License-Identifier: GPL-3.0-or-later
// Numbers in the plain decimal form that the service manager's variables
// (JOURNAL_STREAM, WATCHDOG_USEC, WATCHDOG_PID) use.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn::platform {

// A decimal number and nothing else: no sign, no space.
inline std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace quarn::platform
