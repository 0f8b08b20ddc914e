/*
 * Plays queued wave blocks through ALSA, with one worker thread for each open device. After open
 * has set up the PCM, callers only change the queue, the flags and the state under the device's
 * mutex and notify `changed`; run does the ALSA work, moving bytes from the queue to `pending` and
 * from there to the PCM. A closed device stays in the map until the next open or the destructor
 * joins its thread. Locks nest in the order devicesMutex_, device mutex, statisticsMutex_. The
 * worker never takes devicesMutex_, so joining it under that lock cannot deadlock.
 */
#include "platform/alsa/alsa_wave_output.h"

#include <cerrno>
#include <chrono>

namespace quarn::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned LATENCY_US = 200000;  // ALSA's buffer: what Stop cuts, what close waits for
constexpr int WAIT_MS = 20;              // how often a waiting worker looks for a reset
constexpr auto DRAIN_POLL = std::chrono::milliseconds(5);

// Relies on open having passed the format through isPlayableFormat: an unlisted tag falls through
// to mu-law and an unlisted PCM width to 32 bits, not to an error.
snd_pcm_format_t alsaFormat(const WaveFormat& f) {
    switch (f.wFormatTag) {
        case WAVE_FORMAT_PCM:
            switch (f.wBitsPerSample) {
                case 8:
                    return SND_PCM_FORMAT_U8;
                case 16:
                    return SND_PCM_FORMAT_S16_LE;
                case 24:
                    // Packed samples of three bytes each; S24_LE would take four bytes per sample.
                    return SND_PCM_FORMAT_S24_3LE;
                default:
                    return SND_PCM_FORMAT_S32_LE;
            }
        case WAVE_FORMAT_IEEE_FLOAT:
            return f.wBitsPerSample == 64 ? SND_PCM_FORMAT_FLOAT64_LE : SND_PCM_FORMAT_FLOAT_LE;
        case WAVE_FORMAT_ALAW:
            return SND_PCM_FORMAT_A_LAW;
        default:
            return SND_PCM_FORMAT_MU_LAW;
    }
}

}  // namespace

AlsaWaveOutput::AlsaWaveOutput(WindowSystem& windows, std::unique_ptr<AlsaApi> api,
                               std::string pcmName)
    : windows_(windows), api_(std::move(api)), pcmName_(std::move(pcmName)) {}

// A reset request alone would leave the worker waiting for more blocks, so a playing device is
// also moved to Draining, which lets run leave its loop. The device mutex is released before the
// join because the worker needs it to finish.
AlsaWaveOutput::~AlsaWaveOutput() {
    std::lock_guard guard(devicesMutex_);
    for (auto& [handle, device] : devices_) {
        {
            std::lock_guard lock(device->mutex);
            if (device->state != State::Closed) {
                device->resetRequested = true;  // nothing more is heard
                if (device->state == State::Playing) {
                    device->state = State::Draining;
                }
            }
            device->changed.notify_all();
        }
        if (device->worker.joinable()) {
            device->worker.join();
        }
    }
}

// The pointer outlives the lock taken here: the map owns each Device through a unique_ptr, so
// inserting others does not move it, and before destruction only reap, called from open, erases
// one.
AlsaWaveOutput::Device* AlsaWaveOutput::find(WaveOutHandle handle) {
    std::lock_guard guard(devicesMutex_);
    const auto it = devices_.find(handle);
    return it == devices_.end() ? nullptr : it->second.get();
}

void AlsaWaveOutput::reap() {
    std::lock_guard guard(devicesMutex_);
    for (auto it = devices_.begin(); it != devices_.end();) {
        bool closed = false;
        {
            std::lock_guard lock(it->second->mutex);
            closed = it->second->state == State::Closed;
        }
        if (closed) {
            // The worker sets Closed while it still holds the device mutex and has MM_WOM_CLOSE to
            // post. The join lets it finish before the Device and its mutex are destroyed.
            if (it->second->worker.joinable()) {
                it->second->worker.join();
            }
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
}

AlsaStatistics AlsaWaveOutput::statistics() const {
    std::lock_guard lock(statisticsMutex_);
    return statistics_;
}

std::uint32_t AlsaWaveOutput::open(WaveOutHandle* device, const WaveFormat& format,
                                   WindowHandle notify) {
    reap();
    if (!isPlayableFormat(format)) {
        return WAVERR_BADFORMAT;
    }
    snd_pcm_t* pcm = nullptr;
    if (api_->open(&pcm, pcmName_.c_str()) < 0 || pcm == nullptr) {
        return MMSYSERR_NODRIVER;
    }
    if (api_->setParams(pcm, alsaFormat(format), format.nChannels, format.nSamplesPerSec,
                        LATENCY_US) < 0) {
        api_->close(pcm);
        return WAVERR_BADFORMAT;
    }
    api_->keepRunningWhenDry(pcm);  // without it, the close may come before the last sample
    auto owned = std::make_unique<Device>();
    // Stays valid after `owned` moves into the map, since the Device itself stays on the heap; the
    // worker keeps this same reference.
    Device& d = *owned;
    d.format = format;
    d.notify = notify;
    d.pcm = pcm;
    {
        std::lock_guard guard(devicesMutex_);
        d.handle = next_++;
        devices_[d.handle] = std::move(owned);
    }
    *device = d.handle;
    // Posted before the worker starts, so it comes ahead of any MM_WOM_DONE or MM_WOM_CLOSE for
    // this device.
    windows_.postMessage(notify, MM_WOM_OPEN, d.handle, 0);
    d.worker = std::thread([this, &d] { run(d); });
    return MMSYSERR_NOERROR;
}

std::uint32_t AlsaWaveOutput::prepareHeader(WaveOutHandle device, WAVEHDR* header) {
    Device* d = find(device);
    if (d == nullptr || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard lock(d->mutex);
    header->dwFlags = WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

std::uint32_t AlsaWaveOutput::write(WaveOutHandle device, WAVEHDR* header) {
    Device* d = find(device);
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
    // Clearing the done flag lets a returned block be written again without preparing it anew. The
    // queue holds the pointer, not a copy, so the block must stay alive until it is returned.
    header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    d->queue.push_back(header);
    d->changed.notify_all();
    return MMSYSERR_NOERROR;
}

std::uint32_t AlsaWaveOutput::reset(WaveOutHandle device) {
    Device* d = find(device);
    if (d == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::unique_lock lock(d->mutex);
    if (d->state == State::Closed) {
        return MMSYSERR_INVALHANDLE;
    }
    // The worker drops ALSA's buffer and returns the blocks; once this
    // returns the device no longer touches any block.
    const std::uint64_t done = d->resets + 1;
    d->resetRequested = true;
    d->changed.notify_all();
    // The wait releases the mutex so the worker can act. Two callers waiting at once share one
    // acknowledgement: if `resets` is 4, both wait for 5. The Closed test covers a worker that
    // ends instead.
    d->changed.wait(lock, [&] { return d->resets >= done || d->state == State::Closed; });
    return MMSYSERR_NOERROR;
}

std::uint32_t AlsaWaveOutput::unprepareHeader(WaveOutHandle device, WAVEHDR* header) {
    Device* d = find(device);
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
    Device* d = find(device);
    if (d == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard lock(d->mutex);
    if (d->state != State::Playing) {
        return MMSYSERR_INVALHANDLE;  // a failed device has closed by itself
    }
    // An empty queue does not mean silence: copied audio may still be in `pending` or ALSA's
    // buffer. Draining plays it out before the device closes.
    if (!d->queue.empty()) {
        return WAVERR_STILLPLAYING;
    }
    d->state = State::Draining;
    d->changed.notify_all();
    return MMSYSERR_NOERROR;
}

// The caller holds the device mutex. Flags change before the message is posted, so a program
// handling MM_WOM_DONE finds the block already marked done.
void AlsaWaveOutput::returnBlocks(Device& d) {
    for (WAVEHDR* header : d.queue) {
        header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
        windows_.postMessage(d.notify, MM_WOM_DONE, d.handle, reinterpret_cast<LParam>(header));
    }
    d.queue.clear();
}

void AlsaWaveOutput::run(Device& d) {
    std::unique_lock lock(d.mutex);
    bool failed = false;
    for (;;) {
        // Tested before the queue, so blocks waiting at a reset are returned without being copied.
        // The drop leaves the PCM stopped, and the prepare makes it writable again.
        if (d.resetRequested) {
            api_->drop(d.pcm);
            api_->prepare(d.pcm);
            returnBlocks(d);
            d.pending.clear();
            d.resetRequested = false;
            ++d.resets;
            d.changed.notify_all();
            continue;
        }
        if (!d.queue.empty()) {
            // Copy the block and give it back at once: the program refills it
            // while ALSA plays what came before.
            WAVEHDR* header = d.queue.front();
            d.queue.pop_front();
            const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
            d.pending.insert(d.pending.end(), data, data + header->dwBufferLength);
            header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
            windows_.postMessage(d.notify, MM_WOM_DONE, d.handle, reinterpret_cast<LParam>(header));
            // True can also mean that a reset cut the write short; the next pass of the loop then
            // handles it.
            if (!writePending(d, lock)) {
                failed = true;
                break;
            }
            continue;
        }
        if (d.state == State::Draining) {
            failed = !drain(d, lock);
            break;
        }
        d.changed.wait(lock);
    }
    // The mutex stays held from here to the end, so other threads see the device go straight to
    // Closed.
    if (failed) {
        d.state = State::Failed;
        returnBlocks(d);
        api_->drop(d.pcm);
        std::lock_guard count(statisticsMutex_);
        ++statistics_.failures;
    }
    api_->close(d.pcm);
    d.pcm = nullptr;
    d.pending.clear();
    d.state = State::Closed;
    d.resetRequested = false;
    // Also counts as an acknowledgement, releasing a reset that was waiting as the device closed.
    ++d.resets;
    d.changed.notify_all();
    windows_.postMessage(d.notify, MM_WOM_CLOSE, d.handle, 0);
}

// Called and left with the lock held, but released around the ALSA calls so that callers can queue
// blocks or ask for a reset. `pending` needs no lock meanwhile, as the worker alone touches it.
bool AlsaWaveOutput::writePending(Device& d, std::unique_lock<std::mutex>& lock) {
    const std::size_t frameBytes = d.format.nBlockAlign;
    auto lastProgress = Clock::now();
    // Whole frames only: with 4-byte frames, 10 pending bytes give 2 frames, and the last 2 bytes
    // wait for the next block to complete them.
    while (d.pending.size() >= frameBytes && !d.resetRequested) {
        const auto frames = static_cast<snd_pcm_uframes_t>(d.pending.size() / frameBytes);
        lock.unlock();
        snd_pcm_sframes_t written = api_->writei(d.pcm, d.pending.data(), frames);
        int waited = 1;
        if (written == -EAGAIN || written == 0) {
            waited = api_->wait(d.pcm, WAIT_MS);
        }
        lock.lock();
        if (written > 0) {
            // ALSA may take fewer frames than offered; the rest moves to the front and is offered
            // again.
            d.pending.erase(
                d.pending.begin(),
                d.pending.begin() +
                    static_cast<std::ptrdiff_t>(static_cast<std::size_t>(written) * frameBytes));
            lastProgress = Clock::now();
            continue;
        }
        if (written < 0 && written != -EAGAIN) {
            if (written == -EPIPE) {
                std::lock_guard count(statisticsMutex_);
                ++statistics_.underruns;
            }
            if (api_->recover(d.pcm, static_cast<int>(written)) < 0) {
                return false;
            }
            continue;
        }
        if (waited < 0 && api_->recover(d.pcm, waited) < 0) {
            return false;
        }
        if (Clock::now() - lastProgress >= std::chrono::milliseconds(STALL_MS)) {
            return false;  // the sound server takes nothing: treat it as gone
        }
    }
    return true;
}

// Polls instead of using ALSA's blocking drain, so a reset can still cut the sound. True means the
// device may close normally, false that playback stalled.
bool AlsaWaveOutput::drain(Device& d, std::unique_lock<std::mutex>& lock) {
    auto lastProgress = Clock::now();
    snd_pcm_sframes_t lastDelay = -1;
    for (;;) {
        if (d.resetRequested) {
            api_->drop(d.pcm);
            return true;
        }
        snd_pcm_sframes_t frames = 0;
        if (api_->delay(d.pcm, &frames) < 0 || frames <= 0) {
            return true;  // everything handed over has been played
        }
        const snd_pcm_state_t state = api_->state(d.pcm);
        // A clip of 50 ms, for example, does not fill a 200 ms buffer, so the stream would not
        // start by itself and the delay would not fall.
        if (state == SND_PCM_STATE_PREPARED) {
            api_->start(d.pcm);  // less audio than the start threshold
        } else if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_DRAINING) {
            return true;
        }
        // Progress means a delay below the lowest seen so far; -1 stands for no reading yet. Going
        // from 9600 frames to 9360 restarts the stall timer, while staying at 9360 lets it run.
        if (lastDelay < 0 || frames < lastDelay) {
            lastDelay = frames;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress >= std::chrono::milliseconds(STALL_MS)) {
            return false;
        }
        // Without this release, reset could not take the mutex to set its flag until the drain had
        // ended.
        lock.unlock();
        std::this_thread::sleep_for(DRAIN_POLL);
        lock.lock();
    }
}

}  // namespace quarn::platform
