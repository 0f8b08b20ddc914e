// SPDX-License-Identifier: GPL-3.0-or-later
// What a sink played, captured from its monitor with libpulse, and when the
// sink's clock played each byte, from the server's own timing.
//
// The recorder asks for no latency: a recorder that asks for a low one
// lowers the sink's own, and hides the faults of a sink that runs at 2 s.
// Its chunks then come in the sink's blocks, so their arrival says little;
// the record stream's clock does: the monitor's bytes so far less what the
// sink has rendered ahead of its clock, asked for every 10 ms. That holds on
// a sink that keeps one latency (no rewinds); on one whose latency changes
// with the streams on it (2 s idle, 250 ms while this program plays) the
// server's record clock was seen to run hundreds of milliseconds behind,
// so the tests time only the former. On PipeWire, whose pulse layer does
// not report that, a byte left the sink when the chunk that carries it
// arrived, less the bytes after it, at the least-delayed chunk's offset (the
// monitor is taken as the graph runs), and the sink's clock plays it a
// quantum later.
//
// A sink with rewinds on that takes back what it rendered (a stream that
// ran dry and goes on) replays it on its clock, but the monitor has passed
// on what it rendered first and drops what replaces it: the capture would
// lack audio that the sink played. The device starts its stream on a full
// buffer, so that this does not happen to the start of a transmission.
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testing {

class MonitorCapture {
public:
    using Clock = std::chrono::steady_clock;

    // Records SINK's monitor in the sink's own format (s16le, CHANNELS at
    // RATE). PASSIVE: the recorder does not hold a suspended sink running
    // (as a level meter does not); it records once something else resumes it.
    MonitorCapture(const std::string& sink, std::uint32_t rate, std::uint8_t channels,
                   bool pipewire, bool passive = false)
        : sink_(sink), pipewire_(pipewire), passive_(passive) {
        spec_ = {PA_SAMPLE_S16LE, rate, channels};
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "monitor capture");
        pa_context_set_state_callback(context_, onContext, this);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_start(loop_);
    }
    ~MonitorCapture() {
        pa_threaded_mainloop_stop(loop_);
        if (stream_ != nullptr) {
            pa_stream_unref(stream_);
        }
        if (timer_ != nullptr) {
            pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    MonitorCapture(const MonitorCapture&) = delete;
    MonitorCapture& operator=(const MonitorCapture&) = delete;

    // Recording (and, unless passive, with some audio taken already and the
    // clock read). A passive recorder takes nothing until the sink resumes.
    bool waitRecording(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] {
            return ready_ && (passive_ || (!bytes_.empty() && (pipewire_ || !clock_.empty())));
        });
    }
    // The sink ran while the recorder was there.
    bool recorded() {
        std::lock_guard lock(mutex_);
        return !bytes_.empty();
    }
    std::vector<std::uint8_t> bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::size_t frameBytes() const { return pa_frame_size(&spec_); }
    double byteRate() const { return static_cast<double>(pa_bytes_per_second(&spec_)); }

    // When the sink's clock played byte INDEX of the capture.
    std::optional<Clock::time_point> playedAt(std::size_t index) {
        std::lock_guard lock(mutex_);
        const double usec = static_cast<double>(index) * 1e6 / byteRate();
        if (pipewire_) {
            if (arrivals_.empty()) {
                return std::nullopt;
            }
            double best = 1e300;
            for (const auto& [at, end] : arrivals_) {
                best = std::min(
                    best, std::chrono::duration<double, std::micro>(at.time_since_epoch()).count() -
                              static_cast<double>(end) * 1e6 / byteRate());
            }
            // The sink takes a quantum (1024 frames) at a time, as the
            // monitor passes it on, and its clock plays it over the next.
            const double quantum = 1024 * 1e6 / spec_.rate;
            return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::micro>(best + usec + quantum)));
        }
        // The first reading at or past the byte, and the one before it.
        for (std::size_t i = 1; i < clock_.size(); ++i) {
            const auto& [t0, u0] = clock_[i - 1];
            const auto& [t1, u1] = clock_[i];
            if (static_cast<double>(u1) >= usec && u1 > u0) {
                const double part = (usec - static_cast<double>(u0)) / static_cast<double>(u1 - u0);
                return t0 + std::chrono::duration_cast<Clock::duration>((t1 - t0) * part);
            }
        }
        return std::nullopt;
    }
    std::string describeClock() {
        std::lock_guard lock(mutex_);
        if (clock_.empty())
            return "no clock";
        return std::to_string(clock_.size()) + " readings, first " +
               std::to_string(clock_.front().second) + " us, last " +
               std::to_string(clock_.back().second) + " us, bytes " +
               std::to_string(bytes_.size()) + " = " +
               std::to_string(static_cast<double>(bytes_.size()) * 1e6 / byteRate()) + " us";
    }

private:
    static void onContext(pa_context* context, void* userdata) {
        auto& self = *static_cast<MonitorCapture*>(userdata);
        if (pa_context_get_state(context) != PA_CONTEXT_READY) {
            return;
        }
        self.stream_ = pa_stream_new(context, "monitor capture", &self.spec_, nullptr);
        pa_stream_set_read_callback(self.stream_, onRead, &self);
        pa_stream_set_state_callback(self.stream_, onStream, &self);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // Chunks as the sink renders them (PipeWire: its default quantum,
        // 1024 frames, so that the graph keeps it).
        attributes.fragsize =
            static_cast<std::uint32_t>(self.pipewire_ ? 1024 * pa_frame_size(&self.spec_)
                                                      : pa_usec_to_bytes(20000, &self.spec_));
        const std::string monitor = self.sink_ + ".monitor";
        pa_stream_connect_record(self.stream_, monitor.c_str(), &attributes,
                                 static_cast<pa_stream_flags_t>(
                                     self.passive_ ? PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND : 0));
    }
    static void onStream(pa_stream* stream, void* userdata) {
        auto& self = *static_cast<MonitorCapture*>(userdata);
        if (pa_stream_get_state(stream) != PA_STREAM_READY) {
            return;
        }
        {
            std::lock_guard lock(self.mutex_);
            self.ready_ = true;
        }
        self.changed_.notify_all();
        if (!self.pipewire_) {
            self.askClock();
        }
    }
    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto& self = *static_cast<MonitorCapture*>(userdata);
        const auto now = Clock::now();
        const void* data = nullptr;
        std::size_t length = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &length) == 0 &&
               length > 0) {
            {
                std::lock_guard lock(self.mutex_);
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                if (bytes != nullptr) {
                    self.bytes_.insert(self.bytes_.end(), bytes, bytes + length);
                } else {
                    self.bytes_.insert(self.bytes_.end(), length, 0);  // a hole
                }
                self.arrivals_.emplace_back(now, self.bytes_.size());
            }
            pa_stream_drop(stream);
        }
        self.changed_.notify_all();
    }
    void askClock() { pa_operation_unref(pa_stream_update_timing_info(stream_, onClock, this)); }
    static void onClock(pa_stream* stream, int success, void* userdata) {
        auto& self = *static_cast<MonitorCapture*>(userdata);
        pa_usec_t usec = 0;
        if (success != 0 && pa_stream_get_time(stream, &usec) == 0) {
            std::lock_guard lock(self.mutex_);
            self.clock_.emplace_back(Clock::now(), usec);
        }
        self.changed_.notify_all();
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(self.loop_);
        const pa_usec_t at = pa_rtclock_now() + 10000;
        if (self.timer_ == nullptr) {
            self.timer_ = pa_context_rttime_new(
                pa_stream_get_context(stream), at,
                [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
                    static_cast<MonitorCapture*>(u)->askClock();
                },
                &self);
        } else {
            pa_context_rttime_restart(pa_stream_get_context(stream), self.timer_, at);
        }
        (void)api;
    }

    std::string sink_;
    bool pipewire_;
    pa_sample_spec spec_{};
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* timer_ = nullptr;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool passive_;
    bool ready_ = false;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::pair<Clock::time_point, std::size_t>> arrivals_;
    std::vector<std::pair<Clock::time_point, pa_usec_t>> clock_;
};

}  // namespace quarn::testing
