// SPDX-License-Identifier: GPL-3.0-or-later
// The log of an unattended station: what an operator coming back to it
// wants to read. One line for each transmission (when it began, the file,
// the bytes it handed to the sound card, when the transmitter was keyed and
// unkeyed), each box's text, and the program's start and end. A box that
// comes back unchanged (a failure that repeats at every interval) is
// written when it first comes and once more when it is over, not each time.
// A sound device that closes without ever being ready failed to open, as one
// whose open fails at once: its box says so, folded with the ones before,
// and no transmission line is written for it.
//
// Each line has a severity: a transmission that played, and the start and
// end, are Info; a box, and the line that tells a repeated one is over, are
// Warnings (the operator was shown something to read); a transmission that
// went out with nothing (no sample played, or the sound device never ready
// for the port that was set) is an Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace quarn {

// One transmission as its log line tells it.
struct TransmissionSummary {
    std::chrono::system_clock::time_point began;
    std::string path;
    std::uint64_t bytesPlayed = 0;
    bool portSet = false;
    bool keyed = false;  // the lines went up: a port set and the device ready
    // The sound device could not be opened, or closed without ever being
    // ready: nothing was sent (the box said so).
    bool soundFailed = false;
    // Not keyed: why, as its line says ("the port's lines could not be set").
    std::string notKeyedReason;
};

// The box that says the sound device could not be opened.
inline constexpr std::string_view SOUND_FAILED_BOX = "Error opening waveform audio device!";

class StationLog {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Writer = std::function<void(std::string_view line)>;
    using SeverityWriter = std::function<void(platform::Severity, std::string_view line)>;

    // By default lines go through the program's log (stderr, the journal).
    StationLog();
    StationLog(SeverityWriter write, Clock now);
    // The lines alone, without their severity.
    StationLog(Writer write, Clock now);

    void programStarted(const std::string& description);
    void programEnded(int exitCode);
    void boxShown(const std::string& text, const std::string& caption);

    // A transmission of `path` began; portSet tells whether a port was set.
    void transmissionBegan(const std::string& path, bool portSet);
    // The sound device is ready and the transmitter keyed (when a port is set).
    void transmissionKeyed();
    // The sound device was ready but the port's lines could not be set: the
    // transmission ends unplayed (the serial service has logged why).
    void transmissionKeyingFailed() { keyingFailed_ = running_; }
    bool keyingFailed() const { return keyingFailed_; }
    // The idle panel is back: the transmitter is unkeyed, or, not
    // `confirmed`, the port's lines could not be set for it.
    void transmissionUnkeyed(bool confirmed = true);
    // The device let go of the transmission, after `bytes` of its samples.
    void transmissionEnded(std::uint64_t bytes);
    // The same for a transmission that may have been cut short: it was to
    // play TOTAL bytes, and WHY ended it if it played fewer.
    void transmissionEnded(std::uint64_t bytes, std::uint64_t total, const std::string& why);
    bool transmitting() const { return running_; }
    // Called with each transmission, right after its line is written.
    void onTransmission(std::function<void(const TransmissionSummary&)> listener) {
        listener_ = std::move(listener);
    }
    bool keyed() const { return keyed_; }

private:
    void tell(const TransmissionSummary& summary) const {
        if (listener_) {
            listener_(summary);
        }
    }
    void endRepeats();

    SeverityWriter write_;
    Clock now_;
    std::function<void(const TransmissionSummary&)> listener_;
    // The box last written, and how often it came since.
    std::string lastBox_;
    unsigned long long repeats_ = 0;
    bool running_ = false;
    std::string path_;
    std::chrono::system_clock::time_point began_{};
    bool portSet_ = false;
    bool keyed_ = false;
    bool keyingFailed_ = false;
    bool soundFailed_ = false;  // its sound device's box came
    std::chrono::system_clock::time_point keyedAt_{};
    bool unkeyed_ = false;
    bool unkeyConfirmed_ = true;
    std::chrono::system_clock::time_point unkeyedAt_{};
};

}  // namespace quarn
