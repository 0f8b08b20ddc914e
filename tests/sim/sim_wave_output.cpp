// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_wave_output.h"

namespace quarn::platform::sim {

// Plays queued headers one after another in virtual time and posts the device's notices to its
// window. A header written to an idle device is started by startNext, which schedules finishHead
// for its end; finishHead records the bytes, posts MM_WOM_DONE and starts the next header. Each
// device has a generation number, raised by returnAll and by a stall, so that an end scheduled
// earlier finds a mismatch and does nothing. A device goes from Playing through Closing to Closed,
// or straight to Closed on failure, and its map entry stays, so scheduled work can still look it
// up by handle.
std::uint32_t SimWaveOutput::log(const char* call, std::uint32_t result) {
    calls_.emplace_back(windows_.now(), std::string(call) + " " + std::to_string(result));
    return result;
}

SimWaveOutput::Device* SimWaveOutput::current(WaveOutHandle device) {
    const auto it = devices_.find(device);
    return it != devices_.end() && it->second.state == State::Playing ? &it->second : nullptr;
}

WaveOutHandle SimWaveOutput::playing() const {
    for (const auto& [handle, device] : devices_) {
        if (device.state == State::Playing) {
            return handle;
        }
    }
    return NO_DEVICE;
}

std::uint32_t SimWaveOutput::open(WaveOutHandle* device, const WaveFormatExtensible& format,
                                  WindowHandle notify) {
    if (missing_) {
        return log("open", MMSYSERR_NODRIVER);
    }
    if (!isPlayableFormat(format)) {
        return log("open", WAVERR_BADFORMAT);
    }
    if (playing() != NO_DEVICE) {
        return log("open", MMSYSERR_ERROR);  // one transmission at a time
    }
    const WaveOutHandle handle = next_++;
    Device& opened = devices_[handle];
    opened.notify = notify;
    opened.format = format.Format;
    opened.closeLatency = closeLatency_;
    format_ = format;
    ++opens_;
    *device = handle;
    // A zero delay posts the ready notice before open returns, a longer one schedules it, and no
    // value leads to the failure in the last branch.
    if (readyDelay_ == Millis(0)) {
        windows_.postMessage(notify, MM_WOM_OPEN, handle, 0);
    } else if (readyDelay_) {
        windows_.schedule(windows_.now() + *readyDelay_, [this, handle, notify] {
            // The device may have been closed or have failed during the delay, and then no ready
            // notice comes.
            if (current(handle) != nullptr) {
                windows_.postMessage(notify, MM_WOM_OPEN, handle, 0);
            }
        });
    } else {
        windows_.schedule(windows_.now() + failAfter_, [this, handle, notify] {
            // Does nothing if the device was closed or failed earlier. Otherwise its blocks go
            // back first, so that MM_WOM_CLOSE follows their MM_WOM_DONE.
            if (Device* d = current(handle)) {
                returnAll(handle, *d);
                ++closes_;
                reportClose(handle, notify);
            }
        });
    }
    return log("open", MMSYSERR_NOERROR);
}

std::uint32_t SimWaveOutput::prepareHeader(WaveOutHandle device, WAVEHDR* header) {
    if (current(device) == nullptr || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    header->dwFlags = WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

std::uint32_t SimWaveOutput::write(WaveOutHandle device, WAVEHDR* header) {
    Device* d = current(device);
    if (d == nullptr || header == nullptr) {
        return log("write", MMSYSERR_INVALHANDLE);
    }
    if ((header->dwFlags & WHDR_PREPARED) == 0) {
        return log("write", WAVERR_UNPREPARED);
    }
    header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    // Queued by pointer: the header and its data must stay alive until finishHead or returnAll has
    // given them back.
    d->queue.push_back(header);
    lastHeader_ = reinterpret_cast<LParam>(header);
    // With an earlier block still queued, finishHead starts this one in its turn.
    if (d->queue.size() == 1) {
        startNext(device);
    }
    return log("write", MMSYSERR_NOERROR);
}

void SimWaveOutput::startNext(WaveOutHandle handle) {
    Device& d = devices_.at(handle);
    // A stalled device still accepts blocks but schedules no end for them. Clearing headStarted
    // marks the device idle, so the next block that starts opens a new run.
    if (d.queue.empty() || d.stalled) {
        d.headStarted.reset();
        return;
    }
    const WAVEHDR* head = d.queue.front();
    const Millis start = windows_.now();
    if (!d.headStarted) {
        d.runStart = start;  // the device was idle: a new run of audio
        d.runBytes = 0;
    }
    d.headStarted = start;
    d.runBytes += head->dwBufferLength;
    const std::uint64_t rate = d.format.nAvgBytesPerSec;
    // Rounds the end of the whole run up to a millisecond. At 44100 bytes per second, two blocks
    // of 100 bytes end at 3 and 5 ms; rounding each block by itself would put the second end at 6.
    const auto endMs = static_cast<Millis::rep>((d.runBytes * 1000 + rate - 1) / rate);
    const std::uint64_t generation = d.generation;
    windows_.schedule(d.runStart + Millis(endMs),
                      [this, handle, generation] { finishHead(handle, generation); });
}

void SimWaveOutput::finishHead(WaveOutHandle handle, std::uint64_t generation) {
    Device& d = devices_.at(handle);
    if (generation != d.generation || d.queue.empty()) {
        return;  // cut by a reset or a failure
    }
    WAVEHDR* head = d.queue.front();
    d.queue.pop_front();
    d.heard += head->dwBufferLength;
    const auto* data = reinterpret_cast<const std::uint8_t*>(head->lpData);
    // The bytes are copied here, because the program may reuse its buffer once MM_WOM_DONE has
    // come.
    played_.push_back({*d.headStarted, windows_.now(),
                       std::vector<std::uint8_t>(data, data + head->dwBufferLength), handle});
    head->dwFlags = (head->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
    windows_.postMessage(d.notify, MM_WOM_DONE, handle, reinterpret_cast<LParam>(head));
    // headStarted is still set at this point, which tells startNext that the next block continues
    // the same run.
    startNext(handle);
}

std::uint64_t SimWaveOutput::headHeard(const Device& d) const {
    if (!d.headStarted || d.queue.empty() || d.stalled) {
        return 0;
    }
    const auto elapsed = static_cast<std::uint64_t>((windows_.now() - *d.headStarted).count());
    // At 8000 bytes per second, 30 ms into a block of 200 bytes gives 240, capped to 200. The cap
    // is needed because the program's sleep can move the clock past the block's end before
    // finishHead runs.
    return std::min<std::uint64_t>(elapsed * d.format.nAvgBytesPerSec / 1000,
                                   d.queue.front()->dwBufferLength);
}

std::uint32_t SimWaveOutput::getPosition(WaveOutHandle device, std::uint64_t& bytes) {
    // Looks in the map and not through current, so a closing or closed device still reports its
    // position.
    const auto it = devices_.find(device);
    if (it == devices_.end()) {
        return MMSYSERR_INVALHANDLE;
    }
    bytes = it->second.heard + headHeard(it->second);
    return MMSYSERR_NOERROR;
}

void SimWaveOutput::returnAll(WaveOutHandle handle, Device& d) {
    // Has to come before the queue and headStarted are cleared, since headHeard reads both. The
    // part already heard stays in the position.
    d.heard += headHeard(d);
    ++d.generation;
    for (WAVEHDR* header : d.queue) {
        // Counts the header's full length, even when part of the head has been heard; a cut block
        // does not enter played_.
        cutBytes_ += header->dwBufferLength;
        header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
        windows_.postMessage(d.notify, MM_WOM_DONE, handle, reinterpret_cast<LParam>(header));
    }
    d.queue.clear();
    d.headStarted.reset();
}

std::uint32_t SimWaveOutput::reset(WaveOutHandle device) {
    Device* d = current(device);
    if (d == nullptr) {
        return log("reset", MMSYSERR_INVALHANDLE);
    }
    returnAll(device, *d);
    return log("reset", MMSYSERR_NOERROR);
}

std::uint32_t SimWaveOutput::unprepareHeader(WaveOutHandle device, WAVEHDR* header) {
    if (current(device) == nullptr || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if ((header->dwFlags & WHDR_INQUEUE) != 0) {
        return WAVERR_STILLPLAYING;
    }
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

void SimWaveOutput::reportClose(WaveOutHandle handle, WindowHandle notify) {
    devices_.at(handle).state = State::Closed;
    ++closeNotices_;
    windows_.postMessage(notify, MM_WOM_CLOSE, handle, 0);
}

std::uint32_t SimWaveOutput::close(WaveOutHandle device) {
    Device* d = current(device);
    if (d == nullptr) {
        return log("close", MMSYSERR_INVALHANDLE);
    }
    if (!d->queue.empty()) {
        return log("close", WAVERR_STILLPLAYING);
    }
    // From here current no longer finds the device, so further calls on it are refused, while
    // reportClose still reaches it through the map.
    d->state = State::Closing;
    ++closes_;
    // Even a zero latency goes through schedule, so MM_WOM_CLOSE is posted after close has
    // returned, when due actions run.
    if (d->closeLatency) {
        const WindowHandle notify = d->notify;
        windows_.schedule(windows_.now() + *d->closeLatency,
                          [this, device, notify] { reportClose(device, notify); });
    }
    return log("close", MMSYSERR_NOERROR);
}

void SimWaveOutput::failAt(Millis at) {
    windows_.schedule(at, [this] {
        // Looked up when the moment comes, so a device opened after the call to failAt can be the
        // one that fails.
        const WaveOutHandle handle = playing();
        if (handle == NO_DEVICE) {
            return;
        }
        Device& d = devices_.at(handle);
        returnAll(handle, d);
        ++closes_;
        reportClose(handle, d.notify);
    });
}

void SimWaveOutput::stallAt(Millis at) {
    windows_.schedule(at, [this] {
        const WaveOutHandle handle = playing();
        if (handle == NO_DEVICE) {
            return;
        }
        Device& d = devices_.at(handle);
        d.stalled = true;
        ++d.generation;  // the block playing now never ends
        d.headStarted.reset();
    });
}

std::vector<std::uint8_t> SimWaveOutput::playedBytes() const {
    std::vector<std::uint8_t> all;
    for (const PlayedBlock& block : played_) {
        all.insert(all.end(), block.bytes.begin(), block.bytes.end());
    }
    return all;
}

std::optional<Millis> SimWaveOutput::lastSampleAt() const {
    if (played_.empty()) {
        return std::nullopt;
    }
    // Blocks are recorded as they finish, so the last entry has the latest end. A block cut short
    // does not count.
    return played_.back().end;
}

std::size_t SimWaveOutput::queued() const {
    std::size_t blocks = 0;
    for (const auto& [handle, device] : devices_) {
        blocks += device.queue.size();
    }
    return blocks;
}

}  // namespace quarn::platform::sim
