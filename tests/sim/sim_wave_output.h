// SPDX-License-Identifier: GPL-3.0-or-later
// The wave output device for scenario tests: it plays queued blocks one after
// another at the format's byte rate in virtual time, records every byte it
// played with the time it was heard, and can refuse formats, be missing, fail
// at a chosen moment (returning its blocks and closing by itself), or report
// its close late or never.
//
// Every device opened is kept with its own state, so that a device that has
// not reported its close yet (closing) stands beside a new one. Only one
// device plays at a time: an open while one plays fails, as a program that
// forgets a device it never closed would find on a real card.
//
// Threads: the program's thread while the test waits; the device's own
// progress runs on the test's thread as the clock moves (never both at once).
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "platform/wave_output.h"
#include "sim/sim_window_system.h"

namespace quarn::platform::sim {

struct PlayedBlock {
    Millis start;
    Millis end;
    std::vector<std::uint8_t> bytes;
    WaveOutHandle device = NO_DEVICE;
};

class SimWaveOutput final : public WaveOutput {
public:
    explicit SimWaveOutput(SimWindowSystem& windows) : windows_(windows) {}

    std::uint32_t open(WaveOutHandle* device, const WaveFormatExtensible& format,
                       WindowHandle notify) override;
    std::uint32_t prepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t write(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t reset(WaveOutHandle device) override;
    std::uint32_t unprepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t close(WaveOutHandle device) override;
    // The bytes heard so far, the part of the block playing now included.
    std::uint32_t getPosition(WaveOutHandle device, std::uint64_t& bytes) override;

    void setMissing(bool missing) { missing_ = missing; }
    // How long audio handed over takes to be heard after the last block:
    // MM_WOM_CLOSE comes that much after close(). std::nullopt: it never
    // comes, as from a sound server that hangs while draining. Each device
    // takes the value in force when it is opened.
    void setCloseLatency(std::optional<Millis> latency) { closeLatency_ = latency; }
    // How long a device takes from open() to MM_WOM_OPEN, as a sound server
    // waking a suspended sink. std::nullopt: it never becomes ready and
    // fails instead after `failAfter` (MM_WOM_CLOSE alone).
    void setReadyDelay(std::optional<Millis> delay, Millis failAfter = Millis(5000)) {
        readyDelay_ = delay;
        failAfter_ = failAfter;
    }
    // The device playing at this virtual time fails, as a sound card that is
    // pulled out.
    void failAt(Millis at);
    // The device playing at this virtual time stops taking audio and neither
    // returns its blocks nor fails: a hung sound server. Reset and close
    // still work.
    void stallAt(Millis at);

    bool isOpen() const { return playing() != NO_DEVICE; }  // one plays, not closing
    int opens() const { return opens_; }
    int closes() const { return closes_; }
    int closeNotices() const { return closeNotices_; }  // MM_WOM_CLOSE posted
    WaveOutHandle lastDevice() const { return next_ - 1; }
    const std::optional<WaveFormatExtensible>& lastFormat() const { return format_; }
    const std::vector<PlayedBlock>& played() const { return played_; }
    std::vector<std::uint8_t> playedBytes() const;      // everything heard, in order
    std::size_t cutBytes() const { return cutBytes_; }  // queued audio a reset dropped
    std::optional<Millis> lastSampleAt() const;
    std::size_t queued() const;  // blocks held by every device
    // The address of the block header written last, as MM_WOM_DONE carries it.
    LParam lastHeader() const { return lastHeader_; }
    // Every call the program made, with its time and result: "open 0", "write 0", ...
    const std::vector<std::pair<Millis, std::string>>& calls() const { return calls_; }

private:
    enum class State { Playing, Closing, Closed };
    struct Device {
        State state = State::Playing;
        WindowHandle notify = NO_WINDOW;
        WaveFormat format;
        std::optional<Millis> closeLatency;
        std::deque<WAVEHDR*> queue;
        std::optional<Millis> headStarted;
        // Blocks that follow each other without a gap play at the exact byte
        // rate: their ends are counted from the start of the run, so that
        // rounding to the millisecond does not add up over a long file.
        Millis runStart{0};
        std::uint64_t runBytes = 0;
        std::uint64_t generation = 0;  // a reset or failure cancels the head's end
        bool stalled = false;
        std::uint64_t heard = 0;  // of the blocks done, and of those cut while playing
    };
    // The part of the block playing now that has been heard.
    std::uint64_t headHeard(const Device& d) const;

    // The device if it is open and not closing yet.
    Device* current(WaveOutHandle device);
    WaveOutHandle playing() const;
    void startNext(WaveOutHandle handle);
    void finishHead(WaveOutHandle handle, std::uint64_t generation);
    void returnAll(WaveOutHandle handle, Device& device);
    void reportClose(WaveOutHandle handle, WindowHandle notify);
    std::uint32_t log(const char* call, std::uint32_t result);

    SimWindowSystem& windows_;
    bool missing_ = false;
    std::optional<Millis> closeLatency_{Millis(0)};
    std::optional<Millis> readyDelay_{Millis(0)};
    Millis failAfter_{5000};
    std::map<WaveOutHandle, Device> devices_;
    WaveOutHandle next_ = 1;
    std::optional<WaveFormatExtensible> format_;
    std::vector<PlayedBlock> played_;
    std::size_t cutBytes_ = 0;
    std::vector<std::pair<Millis, std::string>> calls_;
    int opens_ = 0;
    int closes_ = 0;
    int closeNotices_ = 0;
    LParam lastHeader_ = 0;
};

}  // namespace quarn::platform::sim
