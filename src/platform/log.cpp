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

}  // namespace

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
    line.append(text);
    line.push_back('\n');
    // One call: the stream's lock keeps the line whole against other threads.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void logLine(std::string_view text) {
    logLine(Severity::Info, text);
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
