// The wave output device for scenario tests: it plays queued blocks one after
// another at the format's byte rate in virtual time, records every byte it
// played with the time it was heard, and can refuse formats, be missing, or
// fail at a chosen moment (returning its blocks and closing by itself).
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "platform/sim/sim_window_system.h"
#include "platform/wave_output.h"

namespace quarn::platform::sim {

struct PlayedBlock {
    Millis start;
    Millis end;
    std::vector<std::uint8_t> bytes;
};

class SimWaveOutput final : public WaveOutput {
public:
    explicit SimWaveOutput(SimWindowSystem& windows) : windows_(windows) {}

    std::uint32_t open(WaveOutHandle* device, const WaveFormat& format,
                       WindowHandle notify) override;
    std::uint32_t prepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t write(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t reset(WaveOutHandle device) override;
    std::uint32_t unprepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t close(WaveOutHandle device) override;

    void setMissing(bool missing) { missing_ = missing; }
    // How long audio handed over takes to be heard after the last block:
    // MM_WOM_CLOSE comes that much after close().
    void setCloseLatency(Millis latency) { closeLatency_ = latency; }
    // The device fails at this virtual time, as a sound card that is pulled out.
    void failAt(Millis at);

    bool isOpen() const { return open_; }
    int opens() const { return opens_; }
    int closes() const { return closes_; }
    const std::optional<WaveFormat>& lastFormat() const { return format_; }
    const std::vector<PlayedBlock>& played() const { return played_; }
    std::vector<std::uint8_t> playedBytes() const;      // everything heard, in order
    std::size_t cutBytes() const { return cutBytes_; }  // queued audio a reset dropped
    std::optional<Millis> lastSampleAt() const;
    std::size_t queued() const { return queue_.size(); }
    // Every call the program made, with its time and result: "open 0", "write 0", ...
    const std::vector<std::pair<Millis, std::string>>& calls() const { return calls_; }

private:
    void startNext();
    void finishHead(std::uint64_t generation);
    void returnAll();
    bool current(WaveOutHandle device) const { return open_ && device == handle_; }

    SimWindowSystem& windows_;
    bool missing_ = false;
    Millis closeLatency_{0};
    bool open_ = false;
    bool failed_ = false;
    WaveOutHandle handle_ = NO_DEVICE;
    WaveOutHandle next_ = 1;
    WindowHandle notify_ = NO_WINDOW;
    std::optional<WaveFormat> format_;
    std::deque<WAVEHDR*> queue_;
    std::optional<Millis> headStarted_;
    std::uint64_t generation_ = 0;  // a reset or failure cancels the head's end
    std::vector<PlayedBlock> played_;
    std::size_t cutBytes_ = 0;
    std::uint32_t log(const char* call, std::uint32_t result);
    std::vector<std::pair<Millis, std::string>> calls_;
    int opens_ = 0;
    int closes_ = 0;
};

}  // namespace quarn::platform::sim
