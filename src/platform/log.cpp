// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace quarn::platform {

namespace {

enum class Destination { Undecided, Journal, Elsewhere };

std::atomic<bool (*)()> journalCheck{nullptr};
std::atomic<Destination> destination{Destination::Undecided};

// Asked at the first line only: lines written at the same moment from
// several threads all take the answer of whichever asked first.
Destination decidedDestination() {
    Destination decided = destination.load(std::memory_order_acquire);
    if (decided != Destination::Undecided) {
        return decided;
    }
    bool (*check)() = journalCheck.load(std::memory_order_acquire);
    const Destination found =
        check != nullptr && check() ? Destination::Journal : Destination::Elsewhere;
    if (destination.compare_exchange_strong(decided, found, std::memory_order_acq_rel)) {
        return found;
    }
    return decided;  // another thread's answer, stored first
}

// The priority prefixes of syslog(3) that journald reads from a service's
// stderr: LOG_ERR, LOG_WARNING, LOG_INFO.
const char* journalPrefix(Severity severity) {
    switch (severity) {
        case Severity::Error:
            return "<3>";
        case Severity::Warning:
            return "<4>";
        case Severity::Info:
            break;
    }
    return "<6>";
}

// The length of the UTF-8 character at the start of TEXT, 0 when none is
// there: no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // the second byte's range
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendHex(std::string& out, unsigned char byte) {
    constexpr const char* DIGITS = "0123456789abcdef";
    out += "\\x";
    out.push_back(DIGITS[byte >> 4]);
    out.push_back(DIGITS[byte & 0x0F]);
}

}  // namespace

std::string loggableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            if (byte == '\\') {
                out.push_back('\\');
            }
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        if (byte == '\n' || byte == '\t' || byte == '\r') {
            out += byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : "\\r";
            ++i;
            continue;
        }
        const std::size_t length = byte >= 0x80 ? utf8Length(text.substr(i)) : 0;
        // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
        const bool control =
            length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (length == 0 || control) {
            const std::size_t bytes = control ? 2 : 1;
            for (std::size_t k = 0; k < bytes; ++k) {
                appendHex(out, static_cast<unsigned char>(text[i + k]));
            }
            i += bytes;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string logTime(std::chrono::system_clock::time_point at, bool withDate) {
    using namespace std::chrono;
    const auto second = floor<seconds>(at);
    const std::time_t whole =
        system_clock::to_time_t(time_point_cast<system_clock::duration>(second));
    const auto ms = duration_cast<milliseconds>(at - second).count();
    std::tm local{};
    localtime_r(&whole, &local);  // of the C library, unlike localtime safe on any thread
    char text[64];
    std::strftime(text, sizeof text, withDate ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &local);
    char withMs[80];
    std::snprintf(withMs, sizeof withMs, "%s.%03lld", text, static_cast<long long>(ms));
    return withMs;
}

void logLine(Severity severity, std::string_view text) {
    std::string line;
    if (decidedDestination() == Destination::Journal) {
        // The journal stamps each line itself.
        line = journalPrefix(severity);
        line += "quarn-sender: ";
    } else {
        // After the name: whatever looks for "quarn-sender: " at the start
        // of a line still finds it.
        line = "quarn-sender: " + logTime(std::chrono::system_clock::now()) + " ";
    }
    line += loggableText(text);
    line.push_back('\n');
    // One call: the stream's lock keeps the line whole against other threads.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void logLine(std::string_view text) {
    logLine(Severity::Info, text);
}

void badUsageLines(std::string_view text) {
    std::string lines = decidedDestination() == Destination::Journal ? "<3>" : "";
    lines += "quarn-sender: " + loggableText(text) + "\n";
    lines += "Try 'quarn-sender --help' for more information.\n";
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

void FoldedLines::write(Severity severity, const std::string& text) {
    if (!last_.empty() && text == last_) {
        ++repeats_;
        return;
    }
    end();
    last_ = text;
    severity_ = severity;
    logLine(severity, text);
}

void FoldedLines::end() {
    if (last_.empty()) {
        return;
    }
    if (repeats_ > 0) {
        // As the log folds a box that repeats.
        logLine(severity_, "over: " + last_ + " (again " + std::to_string(repeats_) +
                               (repeats_ == 1 ? " time)" : " times)"));
    }
    last_.clear();
    repeats_ = 0;
}

void setJournalCheck(bool (*check)()) {
    journalCheck.store(check, std::memory_order_release);
    destination.store(Destination::Undecided, std::memory_order_release);
}

}  // namespace quarn::platform
