// SPDX-License-Identifier: GPL-3.0-or-later
#include "program/station_log.h"

#include "platform/log.h"

namespace quarn {

using platform::logTime;
using platform::Severity;

StationLog::StationLog()
    : StationLog(
          [](Severity severity, std::string_view line) { platform::logLine(severity, line); },
          [] { return std::chrono::system_clock::now(); }) {}

StationLog::StationLog(SeverityWriter write, Clock now)
    : write_(std::move(write)), now_(std::move(now)) {}

StationLog::StationLog(Writer write, Clock now)
    : StationLog([write = std::move(write)](Severity, std::string_view line) { write(line); },
                 std::move(now)) {}

void StationLog::programStarted(const std::string& description) {
    write_(Severity::Info, "started: " + description);
}

void StationLog::programEnded(int exitCode) {
    // A repeat count still held would otherwise be lost.
    endRepeats();
    write_(Severity::Info, "ended, exit code " + std::to_string(exitCode));
}

void StationLog::boxShown(const std::string& text, const std::string& caption) {
    const bool soundFailed = text == SOUND_FAILED_BOX;
    soundFailed_ = soundFailed_ || (running_ && soundFailed);
    if (text == lastBox_) {
        ++repeats_;
    } else {
        endRepeats();
        lastBox_ = text;
        write_(Severity::Warning,
               (caption.empty() ? std::string("box: ") : "box \"" + caption + "\": ") + text);
    }
    if (soundFailed && !running_) {
        // The open itself failed: no transmission began.
        TransmissionSummary summary;
        summary.began = now_();
        summary.soundFailed = true;
        tell(summary);
    }
}

void StationLog::endRepeats() {
    if (lastBox_.empty()) {
        return;
    }
    // A box shown three times was written once, so repeats_ is 2 and the line ends "(again 2
    // times)".
    if (repeats_ > 0) {
        // Still a Warning: the count says how often the box came meanwhile.
        write_(Severity::Warning, "over: " + lastBox_ + " (again " + std::to_string(repeats_) +
                                      (repeats_ == 1 ? " time)" : " times)"));
    }
    // With the text forgotten, the same box is written in full when it next comes.
    lastBox_.clear();
    repeats_ = 0;
}

void StationLog::transmissionBegan(const std::string& path, bool portSet) {
    // What failed before is over once this one goes out (its key, or its
    // line): one whose sound device fails as before is the same failure.
    running_ = true;
    soundFailed_ = false;
    path_ = path;
    began_ = now_();
    portSet_ = portSet;
    keyed_ = false;
    keyingFailed_ = false;
    unkeyed_ = false;
    unkeyConfirmed_ = true;
}

void StationLog::transmissionKeyed() {
    if (running_ && !keyed_) {
        endRepeats();  // what failed before transmits again
        keyed_ = true;
        keyedAt_ = now_();
    }
}

void StationLog::transmissionUnkeyed(bool confirmed) {
    if (running_ && !unkeyed_) {
        unkeyed_ = true;
        unkeyConfirmed_ = confirmed;
        unkeyedAt_ = now_();
    }
}

void StationLog::transmissionEnded(std::uint64_t bytes) {
    // With total equal to bytes, the line never says "cut short" and the empty reason stays
    // unused.
    transmissionEnded(bytes, bytes, "");
}

void StationLog::transmissionEnded(std::uint64_t bytes, std::uint64_t total,
                                   const std::string& why) {
    if (!running_) {
        return;
    }
    transmissionUnkeyed();
    running_ = false;
    if (soundFailed_ && bytes == 0 && !keyed_ && !keyingFailed_) {
        tell(TransmissionSummary{began_, path_, 0, portSet_, false, true, ""});
        return;
    }
    endRepeats();
    std::string line = "transmission " + logTime(began_) + ": " + path_ + ", " +
                       std::to_string(bytes) + " bytes played, ";
    // Why it went out unkeyed, for the line and the service's status alike.
    const std::string notKeyed = !portSet_       ? "no port set"
                                 : keyingFailed_ ? "the port's lines could not be set"
                                 : !keyed_       ? "the sound device did not become ready"
                                                 : "";
    if (!notKeyed.empty()) {
        line += "not keyed (" + notKeyed + ")";
    } else if (!unkeyConfirmed_) {
        // Never claimed: a daemon that does not answer may hold the key.
        line += "keyed " + logTime(keyedAt_, false) + ", the unkey at " +
                logTime(unkeyedAt_, false) + " failed (the port's lines could not be set)";
    } else {
        line += "keyed " + logTime(keyedAt_, false) + ", unkeyed " + logTime(unkeyedAt_, false);
    }
    // Only what went out can have been cut short; a transmission that never
    // keyed has said why above.
    const bool cut = bytes < total && (keyed_ || (!portSet_ && bytes > 0));
    if (cut) {
        line += "; cut short: " + std::to_string(bytes) + " of " + std::to_string(total) +
                " bytes (" + why + ")";
    }
    // Played unkeyed with no port set is the operator's choice (a VOX
    // transmitter, a test at the desk), not a failure.
    const bool wentOut = bytes > 0 && (keyed_ || !portSet_);
    const bool failed = !wentOut || (keyed_ && !unkeyConfirmed_);
    write_(failed ? Severity::Error : cut ? Severity::Warning : Severity::Info, line);
    tell(TransmissionSummary{began_, path_, bytes, portSet_, keyed_, false, notKeyed});
}

}  // namespace quarn
