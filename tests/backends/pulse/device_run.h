// SPDX-License-Identifier: GPL-3.0-or-later
// The program's side of a transmission, as its block streamer runs one: two
// blocks of 8192 bytes written at MM_WOM_OPEN, each refilled as it comes
// back, the close once none is queued; every notice kept with its time.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/message_poster.h"
#include "platform/wave_output.h"
#include "support/timed_output.h"

namespace quarn::testing {

using Clock = std::chrono::steady_clock;

// One posted message as the box received it; the window handle is dropped, since runDevice tells
// devices apart by the handle in wParam.
struct Notice {
    std::uint32_t message;
    platform::WParam device;
    // For MM_WOM_DONE runDevice compares this with the addresses of its headers.
    platform::LParam lParam;
    Clock::time_point at;
};

// Keeps what devices post, from any thread.
class NoticeBox final : public platform::MessagePoster {
public:
    void postMessage(platform::WindowHandle, std::uint32_t message, platform::WParam wParam,
                     platform::LParam lParam) override {
        std::lock_guard lock(mutex_);
        // The time is read under the lock, so the queue's order is also the order of its times,
        // whichever threads post.
        queue_.push_back({message, wParam, lParam, Clock::now()});
        arrived_.notify_all();
    }
    // Takes the oldest notice, or nothing once the deadline passes with the queue empty. The
    // condition is tested before waiting, so a queued notice is returned even when the deadline is
    // already past.
    std::optional<Notice> next(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_until(lock, until, [&] { return !queue_.empty(); })) {
            return std::nullopt;
        }
        Notice notice = queue_.front();
        queue_.pop_front();
        return notice;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Notice> queue_;
};

struct DeviceRun {
    std::uint32_t openResult = platform::MMSYSERR_ERROR;
    std::optional<Clock::time_point> openedAt;  // MM_WOM_OPEN
    std::optional<Clock::time_point> closedAt;  // MM_WOM_CLOSE
    std::optional<Clock::time_point> resetAt;
    // Counts accepted writes only, and so doubles as the offset of the next byte to send.
    std::size_t handedOver = 0;  // bytes written to the device
    int returned = 0;
    int written = 0;
    bool noticeAfterClose = false;
    // The blocks the device still held when it closed.
    int heldAtClose = 0;
    // What the device said it had played, read at its MM_WOM_CLOSE.
    std::optional<std::uint64_t> playedAtClose;
    // Stays zero when the open fails, as the run then returns early.
    Clock::duration longestCall{};
};

struct RunOptions {
    // Called once at MM_WOM_OPEN, on the program's thread.
    std::function<void()> atOpen;
    // Reset this long after MM_WOM_OPEN.
    std::optional<std::chrono::milliseconds> resetAfter;
    // Bounds the whole run from just before the notice loop, not each wait.
    std::chrono::milliseconds limit{20000};
};

// Runs everything on the calling thread: the device's notices reach it through the box, and the
// loop below answers each in turn. A failed open returns with only openResult set; a run that hits
// the limit returns with closedAt empty.
inline DeviceRun runDevice(platform::WaveOutput& output, NoticeBox& box,
                           const platform::WaveFormatExtensible& format,
                           const std::vector<std::uint8_t>& samples,
                           const RunOptions& options = {}) {
    constexpr std::size_t BLOCK_BYTES = 8192;
    TimedOutput timed(output);
    DeviceRun run;
    platform::WaveOutHandle device = platform::NO_DEVICE;
    run.openResult = timed.open(&device, format, 1);
    if (run.openResult != platform::MMSYSERR_NOERROR) {
        return run;
    }
    std::array<std::vector<char>, 2> blocks{std::vector<char>(BLOCK_BYTES),
                                            std::vector<char>(BLOCK_BYTES)};
    // The device is given pointers into these headers and blocks, so neither array may move or be
    // resized during the run.
    std::array<platform::WAVEHDR, 2> headers{};
    // True from an accepted write until that block's MM_WOM_DONE has been taken from the box.
    std::array<bool, 2> queued{};
    for (std::size_t i = 0; i < 2; ++i) {
        headers[i].lpData = blocks[i].data();
        headers[i].dwBufferLength = BLOCK_BYTES;
        timed.prepareHeader(device, &headers[i]);
    }
    bool stopped = false;
    bool closing = false;
    const auto queue = [&](std::size_t i) {
        // With 20000 samples bytes the writes are 8192, 8192 and 3616; the next call finds 0 left
        // and writes nothing.
        const std::size_t bytes = std::min(BLOCK_BYTES, samples.size() - run.handedOver);
        if (stopped || bytes == 0) {
            return;
        }
        std::memcpy(blocks[i].data(), samples.data() + run.handedOver, bytes);
        headers[i].dwBufferLength = static_cast<std::uint32_t>(bytes);
        // A refused write moves no counter and leaves the block unqueued, so the same bytes stay
        // next in line.
        if (timed.write(device, &headers[i]) == platform::MMSYSERR_NOERROR) {
            run.handedOver += bytes;
            queued[i] = true;
            ++run.written;
        }
    };
    const auto closeWhenIdle = [&] {
        if (!closing && !queued[0] && !queued[1]) {
            // Set only when the close is accepted, so a refused one is tried again at the next
            // MM_WOM_DONE, and an accepted one is never repeated.
            closing = timed.close(device) == platform::MMSYSERR_NOERROR;
        }
    };
    const auto until = Clock::now() + options.limit;
    while (!run.closedAt) {
        std::optional<Clock::time_point> resetDue;
        // Empty before the open notice and again after the reset, which therefore happens at most
        // once.
        if (run.openedAt && options.resetAfter && !run.resetAt) {
            resetDue = *run.openedAt + *options.resetAfter;
        }
        const std::optional<Notice> notice =
            box.next(resetDue ? std::min(*resetDue, until) : until);
        if (!notice) {
            // Reached only with the box empty, so notices already queued are handled before a due
            // reset. If the limit comes first, this fails and the run ends.
            if (resetDue && Clock::now() >= *resetDue) {
                run.resetAt = Clock::now();
                // Blocks that come back from now on are counted but not refilled, which lets the
                // run drain to its close.
                stopped = true;
                timed.reset(device);
                continue;
            }
            break;  // the device said nothing in time
        }
        if (notice->device != device) {
            continue;
        }
        switch (notice->message) {
            case platform::MM_WOM_OPEN:
                run.openedAt = notice->at;
                if (options.atOpen) {
                    options.atOpen();
                }
                queue(0);
                queue(1);
                // Closes at once if nothing was queued, as with empty samples; no MM_WOM_DONE
                // would come to trigger it.
                closeWhenIdle();
                break;
            case platform::MM_WOM_DONE:
                for (std::size_t i = 0; i < 2; ++i) {
                    if (notice->lParam == reinterpret_cast<platform::LParam>(&headers[i]) &&
                        queued[i]) {
                        queued[i] = false;
                        ++run.returned;
                        queue(i);
                    }
                }
                // Comes after the refill, or the device would be closed between two blocks with
                // samples left.
                closeWhenIdle();
                break;
            case platform::MM_WOM_CLOSE:
                run.closedAt = notice->at;
                // Notices are taken in order, so a block still marked here had no MM_WOM_DONE
                // ahead of the close.
                run.heldAtClose = static_cast<int>(queued[0]) + static_cast<int>(queued[1]);
                if (std::uint64_t played = 0;
                    output.getPosition(device, played) == platform::MMSYSERR_NOERROR) {
                    run.playedAtClose = played;
                }
                break;
            default:
                break;
        }
    }
    // Nothing more may come from a closed device.
    if (const std::optional<Notice> late = box.next(Clock::now() + std::chrono::milliseconds(50))) {
        run.noticeAfterClose = late->device == device;
    }
    for (auto& header : headers) {
        timed.unprepareHeader(device, &header);
    }
    // Read last, after the final calls made through timed.
    run.longestCall = timed.longest;
    return run;
}

}  // namespace quarn::testing
