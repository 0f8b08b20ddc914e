// SPDX-License-Identifier: GPL-3.0-or-later
// The program's side of the ALSA wave output: the WaveOutput operations and
// the rest of AlsaWaveOutput, all run on the program's thread (the
// destructor too). Nothing here calls ALSA or waits on a lock held across an
// ALSA call: open() starts each device's worker (alsa_worker.cpp) and
// watchdog (alsa_watchdog.cpp), warmUp() its own thread (alsa_warm_up.cpp),
// and they answer through the device's state and posted messages.
#include "backends/alsa/alsa_wave_output.h"

#include <alsa/asoundlib.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "backends/alsa/alsa_device.h"
#include "backends/alsa/alsa_warm_up.h"
#include "backends/alsa/alsa_watchdog.h"
#include "backends/alsa/alsa_worker.h"
#include "platform/log.h"

namespace quarn::platform {

namespace {

using alsa::Clock;
using alsa::State;
using std::chrono::milliseconds;
using Device = AlsaWaveOutput::Device;
using Shared = AlsaWaveOutput::Shared;

// Waits until `until` for the warm-up's open and close to return; a thread
// still held by a stalled server then is left behind.
void joinWarmUp(std::thread& thread, Shared& shared, Clock::time_point until) {
    bool done = false;
    {
        std::unique_lock lock(shared.warmUpMutex);
        done =
            shared.warmUpChanged.wait_until(lock, until, [&shared] { return shared.warmUpDone; });
    }
    if (done) {
        thread.join();
    } else {
        thread.detach();  // held by a stalled server; it owns what it uses
    }
}

// The output is going: the device tells nobody anything more, and its
// worker and watchdog stop.
void stopDevice(Device& device) {
    std::lock_guard lock(device.mutex);
    device.quitting = true;
    device.windows = nullptr;  // the window goes with the program
    if (!device.ended()) {
        device.state = State::Failed;
    }
    device.wake();
}

// Joins a stopped device's threads; a worker still inside an ALSA call at
// `until` is left behind.
void joinDevice(Device& device, Clock::time_point until) {
    if (device.watch.joinable()) {
        device.watch.join();
    }
    bool done = false;
    {
        std::unique_lock lock(device.mutex);
        done = device.changed.wait_until(lock, until, [&device] { return device.workerDone; });
    }
    if (done) {
        device.worker.join();
    } else {
        device.worker.detach();  // held by a stalled server; it owns what it uses
    }
}

// ALSA's own complaints, which it writes to stderr in its own form, several
// lines at every failed open and so at every interval: one line of the
// program's log for each different one, as the log has each failure once.
void foldAlsaComplaint(const char* /*file*/, int /*line*/, const char* function, int error,
                       const char* format, ...) {
    if (alsa::complaintsIgnoredHere) {
        return;
    }
    std::array<char, 512> text{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    std::string complaint = std::string(function != nullptr ? function : "") + ": " + text.data();
    if (error != 0) {
        complaint += std::string(": ") + snd_strerror(error);
    }
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        // Bounded: a library that says something new each time is cut off.
        if (said.size() >= 64 || !said.insert(complaint).second) {
            return;
        }
    }
    logLine(Severity::Warning, "sound device: ALSA says " + complaint);
}

}  // namespace

AlsaWaveOutput::AlsaWaveOutput(MessagePoster& poster, std::unique_ptr<AlsaApi> api,
                               std::string pcmName)
    : poster_(poster),
      shared_(std::make_shared<Shared>(std::move(api))),
      pcmName_(std::move(pcmName)) {
    static std::once_flag installed;
    std::call_once(installed, [] { snd_lib_error_set_handler(foldAlsaComplaint); });
}

void AlsaWaveOutput::warmUp() {
    if (warmUp_.joinable()) {
        return;
    }
    std::string name = pcmName_;
    warmUp_ = std::thread([shared = shared_, name] { alsa::warmUp(*shared, name); });
}

AlsaWaveOutput::~AlsaWaveOutput() {
    const auto until = Clock::now() + milliseconds(EXIT_WAIT_MS);
    if (warmUp_.joinable()) {
        joinWarmUp(warmUp_, *shared_, until);
    }
    std::lock_guard guard(devicesMutex_);
    for (const auto& [handle, device] : devices_) {
        stopDevice(*device);
    }
    for (const auto& [handle, device] : devices_) {
        joinDevice(*device, until);
    }
}

// Shared, so that the device outlives the call even if another thread reaped
// it meanwhile (today only the program's thread reaps).
std::shared_ptr<AlsaWaveOutput::Device> AlsaWaveOutput::find(WaveOutHandle handle) {
    std::lock_guard guard(devicesMutex_);
    const auto it = devices_.find(handle);
    return it == devices_.end() ? nullptr : it->second;
}

void AlsaWaveOutput::reap() {
    std::lock_guard guard(devicesMutex_);
    for (auto it = devices_.begin(); it != devices_.end();) {
        Device& d = *it->second;
        bool done = false;
        {
            std::lock_guard lock(d.mutex);
            done = d.workerDone;
        }
        if (done) {
            d.worker.join();
            d.watch.join();
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
}

AlsaStatistics AlsaWaveOutput::statistics() const {
    std::lock_guard lock(shared_->statisticsMutex);
    return shared_->statistics;
}

std::uint32_t AlsaWaveOutput::open(WaveOutHandle* device, const WaveFormatExtensible& format,
                                   WindowHandle notify) {
    reap();
    const std::optional<SampleLayout> layout = playableLayout(format);
    if (!layout) {
        return WAVERR_BADFORMAT;
    }
    auto owned = std::make_shared<Device>();
    Device& d = *owned;
    d.format = format.Format;
    d.layout = *layout;
    d.notify = notify;
    d.pcmName = pcmName_;
    d.windows = &poster_;
    {
        std::lock_guard guard(devicesMutex_);
        for (const auto& [handle, other] : devices_) {
            std::lock_guard lock(other->mutex);
            if (other->state == State::Opening || (other->openAbandoned && !other->workerDone)) {
                // A stream that a stalled server still holds: no second one
                // behind it, or they pile up for as long as it is stalled.
                return MMSYSERR_NODRIVER;
            }
        }
        d.handle = next_++;
        devices_[d.handle] = owned;
    }
    std::shared_ptr<Shared> shared = shared_;
    d.worker = std::thread([owned, shared] { alsa::runWorker(*owned, *shared); });
    d.watch = std::thread([owned, shared] { alsa::runWatchdog(*owned, *shared); });

    std::unique_lock lock(d.mutex);
    d.changed.wait_for(lock, milliseconds(OPEN_WAIT_MS), [&] { return d.state != State::Opening; });
    if (d.state == State::Opening) {
        d.openAbandoned = true;
        d.fail(*shared_);  // the server does not answer: no device
        return MMSYSERR_NODRIVER;
    }
    if (d.state == State::Closed) {
        return d.openResult;
    }
    *device = d.handle;  // MM_WOM_OPEN is posted; a failure since then follows it
    return MMSYSERR_NOERROR;
}

std::uint32_t AlsaWaveOutput::prepareHeader(WaveOutHandle device, WAVEHDR* header) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard lock(d->mutex);
    header->dwFlags = WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

std::uint32_t AlsaWaveOutput::write(WaveOutHandle device, WAVEHDR* header) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard lock(d->mutex);
    if (d->state != State::Playing) {
        return MMSYSERR_ERROR;
    }
    if ((header->dwFlags & WHDR_PREPARED) == 0) {
        return WAVERR_UNPREPARED;
    }
    header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    d->queue.push_back(header);
    // The worker takes it once what it holds is in ALSA's buffer: a worker
    // asleep in poll has no use for it yet.
    d->changed.notify_all();
    return MMSYSERR_NOERROR;
}

std::uint32_t AlsaWaveOutput::reset(WaveOutHandle device) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard lock(d->mutex);
    if (d->state == State::Closed) {
        return MMSYSERR_INVALHANDLE;
    }
    // Every block back now; the worker drops ALSA's buffer as soon as it
    // can. Once this returns, the device no longer touches any block.
    d->returnBlocks();
    if (!d->ended()) {
        d->resetRequested = true;
        d->wake();
    }
    return MMSYSERR_NOERROR;
}

std::uint32_t AlsaWaveOutput::unprepareHeader(WaveOutHandle device, WAVEHDR* header) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard lock(d->mutex);
    if ((header->dwFlags & WHDR_INQUEUE) != 0) {
        return WAVERR_STILLPLAYING;
    }
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

std::uint32_t AlsaWaveOutput::close(WaveOutHandle device) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard lock(d->mutex);
    if (d->state != State::Playing) {
        return MMSYSERR_INVALHANDLE;  // a failed device has closed by itself
    }
    if (!d->queue.empty()) {
        return WAVERR_STILLPLAYING;
    }
    d->state = State::Draining;
    d->wake();
    return MMSYSERR_NOERROR;
}

}  // namespace quarn::platform
