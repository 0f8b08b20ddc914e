#include "program/station_log.h"

#include <cstdio>
#include <ctime>

#include "platform/log.h"

namespace quarn {

StationLog::StationLog()
    : StationLog([](std::string_view line) { platform::logLine(line); },
                 [] { return std::chrono::system_clock::now(); }) {}

StationLog::StationLog(Writer write, Clock now) : write_(std::move(write)), now_(std::move(now)) {}

std::string StationLog::stamp(std::chrono::system_clock::time_point at, bool withDate) const {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(
        time_point_cast<system_clock::duration>(floor<std::chrono::seconds>(at)));
    const auto ms = duration_cast<milliseconds>(at - floor<std::chrono::seconds>(at)).count();
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, withDate ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &local);
    char withMs[80];
    std::snprintf(withMs, sizeof withMs, "%s.%03lld", text, static_cast<long long>(ms));
    return withMs;
}

void StationLog::programStarted(const std::string& description) {
    write_("started: " + description);
}

void StationLog::programEnded(int exitCode) {
    endRepeats();
    write_("ended, exit code " + std::to_string(exitCode));
}

void StationLog::boxShown(const std::string& text, const std::string& caption) {
    if (text == lastBox_) {
        ++repeats_;
        return;
    }
    endRepeats();
    lastBox_ = text;
    write_((caption.empty() ? std::string("box: ") : "box \"" + caption + "\": ") + text);
}

void StationLog::endRepeats() {
    if (lastBox_.empty()) {
        return;
    }
    if (repeats_ > 0) {
        write_("over: " + lastBox_ + " (again " + std::to_string(repeats_) +
               (repeats_ == 1 ? " time)" : " times)"));
    }
    lastBox_.clear();
    repeats_ = 0;
}

void StationLog::transmissionBegan(const std::string& path, bool portSet) {
    endRepeats();  // what failed before transmits again
    running_ = true;
    path_ = path;
    began_ = now_();
    portSet_ = portSet;
    keyed_ = false;
    unkeyed_ = false;
}

void StationLog::transmissionKeyed() {
    if (running_ && !keyed_) {
        keyed_ = true;
        keyedAt_ = now_();
    }
}

void StationLog::transmissionUnkeyed() {
    if (running_ && !unkeyed_) {
        unkeyed_ = true;
        unkeyedAt_ = now_();
    }
}

void StationLog::transmissionEnded(std::uint64_t bytes) {
    if (!running_) {
        return;
    }
    transmissionUnkeyed();
    running_ = false;
    std::string line = "transmission " + stamp(began_, true) + ": " + path_ + ", " +
                       std::to_string(bytes) + " bytes played, ";
    if (!portSet_) {
        line += "not keyed (no port set)";
    } else if (!keyed_) {
        line += "not keyed (the sound device did not become ready)";
    } else {
        line += "keyed " + stamp(keyedAt_, false) + ", unkeyed " + stamp(unkeyedAt_, false);
    }
    write_(line);
    if (listener_) {
        listener_(TransmissionSummary{began_, path_, bytes, portSet_, keyed_});
    }
}

}  // namespace quarn
