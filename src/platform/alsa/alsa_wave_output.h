// The wave output device on ALSA (PCM "default", which on desktops reaches
// PipeWire or PulseAudio through ALSA's plugins).
//
// Each open device has a worker thread that copies queued blocks into ALSA's
// buffer and returns them (MM_WOM_DONE) as soon as they are copied. States,
// changed only under the device's lock:
//
//   Playing  -- close() -->  Draining  -- the audio handed over is heard -->  Closed
//      |                         |
//      +---- a write or wait fails, or no audio is taken for 2 s ----> Failed
//
// reset() (any state but Closed) drops the queued audio at once and returns
// every block. Failed returns every block and closes by itself: the window
// still gets MM_WOM_CLOSE, so it goes back to idle and unkeys. MM_WOM_CLOSE
// comes exactly once, after the last sample was heard, or at the failure.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/alsa/alsa_api.h"
#include "platform/wave_output.h"
#include "platform/window_system.h"

namespace quarn::platform {

struct AlsaStatistics {
    int underruns = 0;
    int failures = 0;
};

class AlsaWaveOutput final : public WaveOutput {
public:
    AlsaWaveOutput(WindowSystem& windows, std::unique_ptr<AlsaApi> api,
                   std::string pcmName = "default");
    ~AlsaWaveOutput() override;
    AlsaWaveOutput(const AlsaWaveOutput&) = delete;
    AlsaWaveOutput& operator=(const AlsaWaveOutput&) = delete;

    std::uint32_t open(WaveOutHandle* device, const WaveFormat& format,
                       WindowHandle notify) override;
    std::uint32_t prepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t write(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t reset(WaveOutHandle device) override;
    std::uint32_t unprepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t close(WaveOutHandle device) override;

    AlsaStatistics statistics() const;

    // How long the device may take no audio before it counts as failed.
    static constexpr int STALL_MS = 2000;

private:
    enum class State { Playing, Draining, Failed, Closed };
    struct Device {
        WaveOutHandle handle = NO_DEVICE;
        WindowHandle notify = NO_WINDOW;
        WaveFormat format;
        snd_pcm_t* pcm = nullptr;
        std::mutex mutex;
        std::condition_variable changed;
        State state = State::Playing;
        std::deque<WAVEHDR*> queue;  // written, not yet returned
        bool resetRequested = false;
        std::uint64_t resets = 0;           // acknowledged resets
        std::vector<std::uint8_t> pending;  // copied from blocks, not yet in ALSA's buffer
        std::thread worker;
    };

    void run(Device& device);
    bool writePending(Device& device, std::unique_lock<std::mutex>& lock);
    bool drain(Device& device, std::unique_lock<std::mutex>& lock);
    void returnBlocks(Device& device);
    Device* find(WaveOutHandle handle);
    void reap();

    WindowSystem& windows_;
    std::unique_ptr<AlsaApi> api_;
    std::string pcmName_;
    std::mutex devicesMutex_;
    std::map<WaveOutHandle, std::unique_ptr<Device>> devices_;
    WaveOutHandle next_ = 1;
    mutable std::mutex statisticsMutex_;
    AlsaStatistics statistics_;
};

}  // namespace quarn::platform
