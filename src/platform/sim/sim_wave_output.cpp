/*
 * Simulates a sound device on the window system's virtual clock. Blocks wait in queue_, and only
 * the head has an end scheduled; when that comes, finishHead records the bytes, returns the block
 * with MM_WOM_DONE and starts the next. A reset or a failure returns the whole queue at once and
 * raises generation_, which makes the end already scheduled do nothing. The program must prepare a
 * block before writing it, and the queue must be empty before close succeeds.
 */
#include "platform/sim/sim_wave_output.h"

namespace quarn::platform::sim {

std::uint32_t SimWaveOutput::log(const char* call, std::uint32_t result) {
    calls_.emplace_back(windows_.now(), std::string(call) + " " + std::to_string(result));
    return result;
}

std::uint32_t SimWaveOutput::open(WaveOutHandle* device, const WaveFormat& format,
                                  WindowHandle notify) {
    // A refused open leaves the caller's handle and the device's state as they were; only the call
    // is logged.
    if (missing_) {
        return log("open", MMSYSERR_NODRIVER);
    }
    if (!isPlayableFormat(format)) {
        return log("open", WAVERR_BADFORMAT);
    }
    if (open_) {
        return log("open", MMSYSERR_ERROR);  // one transmission at a time
    }
    open_ = true;
    failed_ = false;
    // A new number for each open, so a handle from an earlier one fails current().
    handle_ = next_++;
    notify_ = notify;
    format_ = format;
    ++opens_;
    *device = handle_;
    windows_.postMessage(notify_, MM_WOM_OPEN, handle_, 0);
    return log("open", MMSYSERR_NOERROR);
}

std::uint32_t SimWaveOutput::prepareHeader(WaveOutHandle device, WAVEHDR* header) {
    if (!current(device) || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    header->dwFlags = WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

std::uint32_t SimWaveOutput::write(WaveOutHandle device, WAVEHDR* header) {
    if (!current(device) || failed_ || header == nullptr) {
        return log("write", MMSYSERR_INVALHANDLE);
    }
    if ((header->dwFlags & WHDR_PREPARED) == 0) {
        return log("write", WAVERR_UNPREPARED);
    }
    header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    // Only the pointer is queued: header and data must stay in place until the block comes back.
    queue_.push_back(header);
    // A block that finds others waiting is started by finishHead when its turn comes.
    if (queue_.size() == 1) {
        startNext();
    }
    return log("write", MMSYSERR_NOERROR);
}

void SimWaveOutput::startNext() {
    if (queue_.empty()) {
        headStarted_.reset();
        return;
    }
    const WAVEHDR* head = queue_.front();
    const Millis start = windows_.now();
    headStarted_ = start;
    const std::uint64_t rate = format_->nAvgBytesPerSec;
    // Rounded up to a whole millisecond, so a block never ends early: 100 bytes at 8000 bytes a
    // second last 12.5 ms and take 13.
    const auto lengthMs =
        static_cast<Millis::rep>((head->dwBufferLength * 1000ULL + rate - 1) / rate);
    const std::uint64_t generation = generation_;
    windows_.schedule(start + Millis(lengthMs), [this, generation] { finishHead(generation); });
}

void SimWaveOutput::finishHead(std::uint64_t generation) {
    if (generation != generation_ || queue_.empty()) {
        return;  // cut by a reset or a failure
    }
    WAVEHDR* head = queue_.front();
    queue_.pop_front();
    const auto* data = reinterpret_cast<const std::uint8_t*>(head->lpData);
    // Copied before the block is returned, since the program may refill the buffer after that.
    played_.push_back({*headStarted_, windows_.now(),
                       std::vector<std::uint8_t>(data, data + head->dwBufferLength)});
    head->dwFlags = (head->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
    windows_.postMessage(notify_, MM_WOM_DONE, handle_, reinterpret_cast<LParam>(head));
    startNext();
}

void SimWaveOutput::returnAll() {
    // The head counts as cut in full even if it was half over, and none of it enters played_.
    ++generation_;
    for (WAVEHDR* header : queue_) {
        cutBytes_ += header->dwBufferLength;
        header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
        windows_.postMessage(notify_, MM_WOM_DONE, handle_, reinterpret_cast<LParam>(header));
    }
    queue_.clear();
    headStarted_.reset();
}

std::uint32_t SimWaveOutput::reset(WaveOutHandle device) {
    if (!current(device)) {
        return log("reset", MMSYSERR_INVALHANDLE);
    }
    returnAll();
    return log("reset", MMSYSERR_NOERROR);
}

std::uint32_t SimWaveOutput::unprepareHeader(WaveOutHandle device, WAVEHDR* header) {
    if (!current(device) || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    // The flag is cleared when a block is returned, so unpreparing works from then on, even before
    // MM_WOM_DONE has been handled.
    if ((header->dwFlags & WHDR_INQUEUE) != 0) {
        return WAVERR_STILLPLAYING;
    }
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

std::uint32_t SimWaveOutput::close(WaveOutHandle device) {
    if (!current(device)) {
        return log("close", MMSYSERR_INVALHANDLE);
    }
    if (!queue_.empty()) {
        return log("close", WAVERR_STILLPLAYING);
    }
    open_ = false;
    ++closes_;
    // Copied because another open may replace both members before the latency has passed.
    const WindowHandle notify = notify_;
    const WaveOutHandle handle = handle_;
    windows_.schedule(windows_.now() + closeLatency_, [this, notify, handle] {
        windows_.postMessage(notify, MM_WOM_CLOSE, handle, 0);
    });
    return log("close", MMSYSERR_NOERROR);
}

void SimWaveOutput::failAt(Millis at) {
    // Whether anything is open is decided when the time comes, not now. The blocks go back before
    // MM_WOM_CLOSE is posted, and from then on the old handle is refused.
    windows_.schedule(at, [this] {
        if (!open_ || failed_) {
            return;
        }
        failed_ = true;
        returnAll();
        open_ = false;
        ++closes_;
        windows_.postMessage(notify_, MM_WOM_CLOSE, handle_, 0);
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
    // The end of the last block played in full; blocks that were cut do not count.
    return played_.back().end;
}

}  // namespace quarn::platform::sim
