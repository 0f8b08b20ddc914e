// SPDX-License-Identifier: GPL-3.0-or-later
// The wave output device on ALSA (PCM "default", which on desktops reaches
// PipeWire or PulseAudio through ALSA's plugins).
//
// Threads: the program's thread calls the WaveOutput operations
// (alsa_wave_output.cpp); each device has a worker thread, which alone calls
// ALSA for it (alsa_worker.cpp), and a watchdog thread (alsa_watchdog.cpp);
// warmUp's thread opens and closes the PCM once (alsa_warm_up.cpp). The
// notices reach the program as posted messages.
//
// Each device has a worker thread that makes its ALSA calls; the program's
// thread never calls ALSA and never waits on a lock held across an ALSA call,
// because a stalled sound server can hold such a call for as long as it is
// stalled. The worker copies blocks out and returns them (MM_WOM_DONE) as it
// needs them to fill ALSA's buffer, a refill's worth at a time. States,
// changed only under the device's lock:
//
//   Opening -- the PCM is open --> Playing -- close() --> Draining --> Closed
//      |                              |                      |
//      +--- refused, or no answer ----+--- an error, or a ---+----> Failed
//           within OPEN_WAIT_MS            stall of STALL_MS
//
// Closed: the drain has returned, that is, the sound server has played the
// last sample; MM_WOM_CLOSE is posted at that moment. Failed: every block is
// returned and MM_WOM_CLOSE posted at once, whether or not the ALSA call in
// progress ever returns; a worker left inside such a call closes its PCM
// whenever it comes back. reset() returns every block at once and the worker
// drops ALSA's buffer. A watchdog thread fails a device whose ALSA call runs
// past its deadline, so the window always goes back to idle and unkeys.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backends/alsa/alsa_api.h"
#include "platform/message_poster.h"
#include "platform/wave_output.h"

namespace quarn::platform {

struct AlsaStatistics {
    // The device ran dry while audio was still to come: silence went on the air.
    int underruns = 0;
    // Devices that failed or stalled and closed by themselves.
    int failures = 0;
};

class AlsaWaveOutput final : public WaveOutput {
public:
    AlsaWaveOutput(MessagePoster& poster, std::unique_ptr<AlsaApi> api,
                   std::string pcmName = "default");
    // Waits at most EXIT_WAIT_MS for workers inside ALSA calls; a worker still
    // held by a stalled server is left behind.
    ~AlsaWaveOutput() override;
    AlsaWaveOutput(const AlsaWaveOutput&) = delete;
    AlsaWaveOutput& operator=(const AlsaWaveOutput&) = delete;

    std::uint32_t open(WaveOutHandle* device, const WaveFormatExtensible& format,
                       WindowHandle notify) override;
    std::uint32_t prepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t write(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t reset(WaveOutHandle device) override;
    std::uint32_t unprepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t close(WaveOutHandle device) override;

    AlsaStatistics statistics() const;

    // Opens the PCM and closes it at once, on a thread of its own, so that
    // ALSA's configuration and the sound server's plugin and libraries are
    // loaded before the first Start, whose open is then as quick as the later
    // ones. Call once the window is shown. ALSA's complaints on that thread
    // (a machine without sound) are not printed: Start's open meets the same.
    void warmUp();

    // How long the device may take no audio before it counts as failed.
    static constexpr int STALL_MS = 2000;
    // How long open() waits for the sound server to open a stream.
    static constexpr int OPEN_WAIT_MS = 250;
    static constexpr int EXIT_WAIT_MS = 1000;

    struct Device;
    struct Shared;

private:
    std::shared_ptr<Device> find(WaveOutHandle handle);
    void reap();

    MessagePoster& poster_;
    std::shared_ptr<Shared> shared_;
    std::string pcmName_;
    std::mutex devicesMutex_;
    std::map<WaveOutHandle, std::shared_ptr<Device>> devices_;
    WaveOutHandle next_ = 1;
    std::thread warmUp_;
};

}  // namespace quarn::platform
