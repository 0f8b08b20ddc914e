// SPDX-License-Identifier: GPL-3.0-or-later
// Records a sink's monitor through libpulse and writes what it played and
// when, for unkey_analysis.py, in monitor_recorder.py's two files:
//
//   timed_monitor [--passive] [--log LOG] [--ready FILE] SINK RATE CHANNELS RAW CHUNKS
//
// RAW gets the monitor's audio (s16le, CHANNELS at RATE: the sink's own
// format, so that it is bit-exact) as it arrives; at SIGTERM or SIGINT,
// CHUNKS gets one line per chunk received, "<CLOCK_REALTIME microseconds>
// <bytes so far>", where the time is the moment the sink's clock played the
// chunk's last byte. --passive: the recorder does not keep a sink that
// suspends when idle awake (it records once something else resumes it).
// LOG: how the sink's clock was fixed for each stretch of bytes, and the
// server's readings. FILE is created once the recorder records and has the
// server's first reading.
//
// The time comes from the server's own timing, not from when a chunk
// arrives: the recorder asks for no latency (a recorder that asks for a low
// one lowers the sink's own and hides the faults of a sink that runs at 2 s),
// and then the chunks arrive when the server passes them on, up to a whole
// block before or after the sink's clock plays them.
//
// A null sink's clock plays the monitor's bytes one after the other: byte i
// at D(i) + i / byte rate. D stays while the sink runs and the monitor passes
// on all it plays and nothing else (a rewind moves the sink's clock and the
// monitor's queue back together; a PipeWire quantum lasts as many frames as
// it carries). It grows when the sink resumes after a suspend or the monitor
// loses audio, and falls when the monitor passed on audio that the sink
// takes back and plays anew. Each reading of the server's timing bounds D
// from above at one byte (and, as far as D stays, the bytes before it): D(i)
// is the least bound on the second of bytes from byte i on.
// - PulseAudio: at the reading's moment t, the sink's clock will reach the
//   end of what it has rendered after its latency L; the monitor's stream has
//   taken W bytes, and S more are on their way to it (the source latency that
//   the server reports), so at the last of those bytes D <= t + L - (W + S) /
//   byte rate (not at the bytes still to come: the monitor may lose some of
//   what it keeps). Equal when the monitor keeps nothing back; it keeps back
//   what the sink may still take back (rewinds on), which makes a reading
//   late. A rewind deeper than what it kept takes back bytes it had passed
//   on: a reading is not believed from a rewind (its bound falls while the
//   monitor's bytes stand still) until the monitor passes bytes on again. A
//   suspended sink's monitor is not playing: those readings say nothing.
// - PipeWire: the sink takes a quantum at each cycle of its timer and the
//   monitor passes it on in the same cycle; its clock plays the quantum over
//   the cycle, so a quantum taken at t whose first byte is byte i has
//   D(i) = t - i / byte rate. pipewire-pulse counts the bytes taken so far
//   (W) and sends a cycle's audio when it counts it: between two readings
//   that saw W grow from Wa, and for a chunk that came after a reading of
//   Wa, a cycle took bytes from Wa on, so at that cycle's bytes D <= (the
//   later reading, or the chunk's arrival) - Wa / byte rate. The recorder
//   asks for the graph's default quantum (1024 frames), as a recorder that
//   asks for nothing does, so that it does not lower the sink's.
//
// PulseAudio's monitor lost the start of the first stream played after the
// recorder connected (50 to 105 ms of it here, on the sinks with rewinds
// on): play something silent to the sink first. A stream that leaves such a
// sink takes back what the sink had not played yet, though the monitor
// passed it on: the log lists when each stream came and left.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::max();
// How often the server's timing is read: PipeWire's readings need two
// inside one cycle (a low-latency sink's quantum is a few milliseconds).
constexpr pa_usec_t PULSE_PERIOD_US = 10000;
constexpr pa_usec_t PIPEWIRE_PERIOD_US = 2000;
// PipeWire's default quantum.
constexpr std::uint32_t PIPEWIRE_FRAGMENT_FRAMES = 1024;
// Bounds within this of D agree with it.
constexpr std::int64_t AGREE_US = 500;
// D is taken from the bounds within this many seconds of bytes: it changes
// where PulseAudio's monitor passes on audio that the sink takes back and
// plays anew (a stream's start on a rewinding sink) or loses audio.
constexpr double WINDOW_S = 1.0;

std::int64_t realtimeUs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// One answer of the server to a timing request.
struct Reading {
    std::int64_t atUs;      // the server's answer, CLOCK_REALTIME
    std::int64_t written;   // bytes the monitor's stream has taken (W)
    std::int64_t sinkUs;    // the sink's latency (PulseAudio)
    std::int64_t sourceUs;  // what is on its way to the stream (PulseAudio)
    bool playing;           // the monitor source runs (PulseAudio)
};

struct Chunk {
    std::int64_t arrivedUs;
    std::int64_t end;          // bytes so far
    std::int64_t takenBefore;  // W of the last reading answered before it, or -1
};

// D(index) <= d, from one reading or chunk at `atUs`.
struct Bound {
    std::int64_t d;
    std::int64_t index;
    std::int64_t atUs;
};

// Bytes the monitor had passed on and the sink then took back (a rewind
// deeper than what the monitor kept back): what the sink played in their
// place may differ from what the capture holds.
struct TakenBack {
    std::int64_t first;
    std::int64_t end;
    std::int64_t atUs;
};

std::int64_t bytesToUs(std::int64_t bytes, double byteRate) {
    return static_cast<std::int64_t>(static_cast<double>(bytes) * 1e6 / byteRate);
}

// The sink's clock: bounds on D, and D at each byte.
class MonitorClock {
public:
    MonitorClock(const std::vector<Reading>& readings, const std::vector<Chunk>& chunks,
                 bool pipewire, double byteRate)
        : byteRate_(byteRate) {
        if (pipewire) {
            // Each bound holds at the last byte of the cycle it saw.
            for (std::size_t k = 1; k < readings.size(); ++k) {
                const Reading& before = readings[k - 1];
                if (readings[k].written != before.written) {
                    bounds_.push_back({readings[k].atUs - bytesToUs(before.written, byteRate),
                                       readings[k].written - 1, readings[k].atUs});
                }
            }
            for (const Chunk& chunk : chunks) {
                if (chunk.takenBefore >= 0) {
                    bounds_.push_back({chunk.arrivedUs - bytesToUs(chunk.takenBefore, byteRate),
                                       chunk.end - 1, chunk.arrivedUs});
                }
            }
        } else {
            const Reading* last = nullptr;
            std::int64_t lastBound = 0;
            bool rewound = false;
            for (const Reading& r : readings) {
                if (!r.playing) {
                    continue;
                }
                const std::int64_t passed =
                    r.written +
                    static_cast<std::int64_t>(static_cast<double>(r.sourceUs) * byteRate / 1e6);
                // It holds at the last byte passed on: what the monitor loses
                // after the reading moves the bytes that come after it.
                const Bound bound{r.atUs + r.sinkUs - bytesToUs(passed, byteRate), passed - 1,
                                  r.atUs};
                const bool standing =
                    last != nullptr && last->written == r.written && last->sourceUs == r.sourceUs;
                rewound = standing && (rewound || bound.d < lastBound - AGREE_US);
                if (passed > 0) {
                    (rewound ? rewinds_ : bounds_).push_back(bound);
                }
                if (!rewound) {
                    lastBound = bound.d;
                }
                last = &r;
            }
        }
        std::sort(bounds_.begin(), bounds_.end(),
                  [](const Bound& a, const Bound& b) { return a.index < b.index; });
        window_ = static_cast<std::int64_t>(byteRate * WINDOW_S);
    }

    // D at byte `index`: the least bound on the bytes from it on, within a
    // window (or the next bound, or after the last one, that one); NONE when
    // no reading was taken.
    std::int64_t d(std::int64_t index) const {
        const auto [from, to] = near(index);
        if (from == to) {
            return bounds_.empty() ? NONE : bounds_.back().d;
        }
        return std::min_element(from, to, [](const Bound& a, const Bound& b) { return a.d < b.d; })
            ->d;
    }

    // How many readings at other bytes agree with D at `index` (within
    // AGREE_US): one alone is only an upper bound if the monitor kept audio
    // back at that moment.
    std::int64_t agreeing(std::int64_t index) const {
        const std::int64_t value = d(index);
        const auto [from, to] = near(index);
        std::vector<std::int64_t> indices;
        for (auto b = from; b != to; ++b) {
            if (b->d - value <= AGREE_US) {
                indices.push_back(b->index);
            }
        }
        std::sort(indices.begin(), indices.end());
        return std::unique(indices.begin(), indices.end()) - indices.begin();
    }

    std::vector<TakenBack> takenBack() const {
        std::vector<TakenBack> result;
        for (const Bound& bound : rewinds_) {
            const std::int64_t value = d(bound.index);
            if (value == NONE || value - bound.d <= AGREE_US) {
                continue;
            }
            const std::int64_t end = bound.index + 1;
            const std::int64_t first =
                end -
                static_cast<std::int64_t>(static_cast<double>(value - bound.d) * byteRate_ / 1e6);
            if (!result.empty() && first <= result.back().end) {
                result.back().first = std::min(result.back().first, first);
                result.back().end = std::max(result.back().end, end);
            } else {
                result.push_back({first, end, bound.atUs});
            }
        }
        return result;
    }

    std::size_t size() const { return bounds_.size(); }

private:
    using Bounds = std::vector<Bound>::const_iterator;
    // The bounds on the bytes from `index` on, within the window, or the next one.
    std::pair<Bounds, Bounds> near(std::int64_t index) const {
        const auto from =
            std::lower_bound(bounds_.begin(), bounds_.end(), index,
                             [](const Bound& b, std::int64_t i) { return b.index < i; });
        auto to = from;
        while (to != bounds_.end() && (to == from || to->index < index + window_)) {
            ++to;
        }
        return {from, to};
    }

    double byteRate_;
    std::vector<Bound> bounds_;  // by index
    std::int64_t window_ = 0;
    std::vector<Bound> rewinds_;  // not believed
};

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextUnref {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamUnref {
    void operator()(pa_stream* stream) const {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
struct ProplistFree {
    void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

class TimedMonitor {
public:
    TimedMonitor(std::string sink, std::uint32_t rate, std::uint8_t channels, bool passive,
                 File raw, std::string readyPath)
        : sink_(std::move(sink)),
          passive_(passive),
          raw_(std::move(raw)),
          readyPath_(std::move(readyPath)),
          spec_{PA_SAMPLE_S16LE, rate, channels} {
        loop_.reset(pa_mainloop_new());
        pa_mainloop_api* api = pa_mainloop_get_api(loop_.get());
        pa_signal_init(api);
        for (const int number : {SIGTERM, SIGINT}) {
            pa_signal_new(number, onSignal, this);
        }
        context_.reset(pa_context_new(api, "timed monitor"));
        pa_context_set_state_callback(context_.get(), onContext, this);
    }
    ~TimedMonitor() {
        stream_.reset();
        if (timer_ != nullptr) {
            pa_mainloop_get_api(loop_.get())->time_free(timer_);
        }
        context_.reset();
        pa_signal_done();
    }
    TimedMonitor(const TimedMonitor&) = delete;
    TimedMonitor& operator=(const TimedMonitor&) = delete;

    // Records until a signal; false when the server or the sink failed.
    bool run() {
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail("connect");
            return false;
        }
        int result = 0;
        pa_mainloop_run(loop_.get(), &result);
        return result == 0;
    }

    // The chunk lines, each at the moment the sink's clock played its last byte.
    void writeChunks(std::FILE* out, std::FILE* log) const {
        const double byteRate = static_cast<double>(pa_bytes_per_second(&spec_));
        const MonitorClock clock(readings_, chunks_, pipewire_, byteRate);
        // Stretches of one D, for the log: first byte, D, last chunk's end.
        std::vector<std::array<std::int64_t, 3>> steps;
        for (const Chunk& chunk : chunks_) {
            const std::int64_t d = clock.d(chunk.end - 1);
            // No reading at all: when the chunk came.
            const std::int64_t at =
                d == NONE ? chunk.arrivedUs : d + bytesToUs(chunk.end, byteRate);
            std::fprintf(out, "%lld %lld\n", static_cast<long long>(at),
                         static_cast<long long>(chunk.end));
            if (steps.empty() || steps.back()[1] != d) {
                steps.push_back({steps.empty() ? 0 : steps.back()[2], d, chunk.end});
            }
            steps.back()[2] = chunk.end;
        }
        if (log == nullptr) {
            return;
        }
        std::fprintf(
            log, "server %s, %zu readings, %zu bounds, %zu chunks, %lld bytes, %lld missed\n",
            pipewire_ ? "PipeWire" : "PulseAudio", readings_.size(), clock.size(), chunks_.size(),
            static_cast<long long>(received_), static_cast<long long>(missed_));
        for (const auto& [first, d, end] : steps) {
            if (d == NONE) {
                std::fprintf(log, "clock for bytes %lld to %lld: no reading, timed as they came\n",
                             static_cast<long long>(first), static_cast<long long>(end));
            } else {
                std::fprintf(log,
                             "clock for bytes %lld to %lld: byte 0 at %lld us, %lld reading(s)"
                             " agree\n",
                             static_cast<long long>(first), static_cast<long long>(end),
                             static_cast<long long>(d),
                             static_cast<long long>(clock.agreeing(end - 1)));
            }
        }
        for (const Input& input : seen_) {
            if (input.index != PA_INVALID_INDEX) {
                std::fprintf(log, "stream %u on the sink from %lld us to %lld us\n", input.index,
                             static_cast<long long>(input.cameUs),
                             static_cast<long long>(input.leftUs == NONE ? -1 : input.leftUs));
            }
        }
        for (const TakenBack& range : clock.takenBack()) {
            std::fprintf(log, "taken back %lld %lld at %lld us\n",
                         static_cast<long long>(range.first), static_cast<long long>(range.end),
                         static_cast<long long>(range.atUs));
        }
        if (pipewire_) {
            // What the sink took at each cycle seen alone: the quanta it ran at.
            std::map<std::int64_t, std::int64_t> quanta;
            for (std::size_t k = 1; k < readings_.size(); ++k) {
                if (readings_[k].written != readings_[k - 1].written) {
                    ++quanta[(readings_[k].written - readings_[k - 1].written) /
                             static_cast<std::int64_t>(pa_frame_size(&spec_))];
                }
            }
            std::fprintf(log, "quanta (frames taken between two readings, times):");
            for (const auto& [frames, times] : quanta) {
                std::fprintf(log, " %lld x%lld", static_cast<long long>(frames),
                             static_cast<long long>(times));
            }
            std::fprintf(log, "\n");
        }
        for (const Reading& r : readings_) {
            std::fprintf(log, "reading %lld %lld %lld %lld %d\n", static_cast<long long>(r.atUs),
                         static_cast<long long>(r.written), static_cast<long long>(r.sinkUs),
                         static_cast<long long>(r.sourceUs), r.playing ? 1 : 0);
        }
        for (const Chunk& chunk : chunks_) {
            std::fprintf(log, "chunk %lld %lld %lld\n", static_cast<long long>(chunk.arrivedUs),
                         static_cast<long long>(chunk.end),
                         static_cast<long long>(chunk.takenBefore));
        }
    }

private:
    void fail(const char* what) {
        if (stopping_) {
            return;
        }
        stopping_ = true;
        std::fprintf(stderr, "timed_monitor: %s: %s\n", what,
                     pa_strerror(pa_context_errno(context_.get())));
        pa_mainloop_quit(loop_.get(), 1);
    }

    static void onSignal(pa_mainloop_api*, pa_signal_event*, int, void* userdata) {
        auto& self = *static_cast<TimedMonitor*>(userdata);
        self.stopping_ = true;
        pa_mainloop_quit(self.loop_.get(), 0);
    }

    static void onContext(pa_context* context, void* userdata) {
        auto& self = *static_cast<TimedMonitor*>(userdata);
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY:
                pa_operation_unref(pa_context_get_server_info(context, onServer, &self));
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self.fail("server");
                break;
            default:
                break;
        }
    }

    static void onServer(pa_context* context, const pa_server_info* info, void* userdata) {
        auto& self = *static_cast<TimedMonitor*>(userdata);
        self.pipewire_ = info != nullptr && info->server_name != nullptr &&
                         std::strstr(info->server_name, "PipeWire") != nullptr;
        std::unique_ptr<pa_proplist, ProplistFree> properties(pa_proplist_new());
        if (self.passive_) {
            // PipeWire's word for "does not keep the sink running".
            pa_proplist_sets(properties.get(), "node.passive", "true");
        }
        self.stream_.reset(pa_stream_new_with_proplist(context, "timed monitor", &self.spec_,
                                                       nullptr, properties.get()));
        if (!self.stream_) {
            self.fail("stream");
            return;
        }
        pa_stream_set_state_callback(self.stream_.get(), onStream, &self);
        pa_stream_set_read_callback(self.stream_.get(), onRead, &self);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
        // No latency is asked for (no PA_STREAM_ADJUST_LATENCY): on
        // PulseAudio the fragment only sets how the audio is sent;
        // pipewire-pulse asks the graph for a fragment's quantum.
        attributes.fragsize = static_cast<std::uint32_t>(
            self.pipewire_ ? PIPEWIRE_FRAGMENT_FRAMES * pa_frame_size(&self.spec_)
                           : pa_usec_to_bytes(20000, &self.spec_));
        unsigned flags = PA_STREAM_DONT_MOVE;
        if (self.passive_) {
            flags |= PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND;
        }
        const std::string monitor = self.sink_ + ".monitor";
        if (pa_stream_connect_record(self.stream_.get(), monitor.c_str(), &attributes,
                                     static_cast<pa_stream_flags_t>(flags)) < 0) {
            self.fail("record");
        }
    }

    static void onStream(pa_stream* stream, void* userdata) {
        auto& self = *static_cast<TimedMonitor*>(userdata);
        switch (pa_stream_get_state(stream)) {
            case PA_STREAM_READY: {
                self.askTiming();
                // The streams that play to the sink, from when to when.
                pa_context* context = pa_stream_get_context(stream);
                pa_operation_unref(
                    pa_context_get_sink_info_by_name(context, self.sink_.c_str(), onSink, &self));
                pa_context_set_subscribe_callback(context, onEvent, &self);
                pa_operation_unref(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                                        nullptr, nullptr));
                break;
            }
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED:
                self.fail(self.sink_.c_str());
                break;
            default:
                break;
        }
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* userdata) {
        auto& self = *static_cast<TimedMonitor*>(userdata);
        const std::int64_t now = realtimeUs();
        const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (what == PA_SUBSCRIPTION_EVENT_NEW) {
            self.seen_.push_back({index, now, NONE});
            pa_operation_unref(pa_context_get_sink_input_info(context, index, onInput, &self));
        } else if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
            for (Input& input : self.seen_) {
                if (input.index == index && input.leftUs == NONE) {
                    input.leftUs = now;
                }
            }
        }
    }

    static void onSink(pa_context*, const pa_sink_info* info, int, void* userdata) {
        if (info != nullptr) {
            static_cast<TimedMonitor*>(userdata)->sinkIndex_ = info->index;
        }
    }

    static void onInput(pa_context*, const pa_sink_input_info* info, int, void* userdata) {
        auto& self = *static_cast<TimedMonitor*>(userdata);
        if (info == nullptr || info->sink == self.sinkIndex_) {
            return;
        }
        // Another sink's: forgotten.
        for (Input& input : self.seen_) {
            if (input.index == info->index) {
                input.index = PA_INVALID_INDEX;
            }
        }
    }

    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto& self = *static_cast<TimedMonitor*>(userdata);
        const std::int64_t now = realtimeUs();
        const void* data = nullptr;
        std::size_t length = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &length) == 0 &&
               length > 0) {
            if (data != nullptr) {
                std::fwrite(data, 1, length, self.raw_.get());
            } else {
                // A hole: the sink played silence there.
                const std::vector<char> zeros(length, 0);
                std::fwrite(zeros.data(), 1, length, self.raw_.get());
            }
            self.received_ += static_cast<std::int64_t>(length);
            self.chunks_.push_back(
                {now, self.received_, self.readings_.empty() ? -1 : self.readings_.back().written});
            pa_stream_drop(stream);
        }
    }

    void askTiming() {
        pa_operation* operation = pa_stream_update_timing_info(stream_.get(), onTiming, this);
        if (operation != nullptr) {
            pa_operation_unref(operation);
        }
    }

    static void onTiming(pa_stream* stream, int success, void* userdata) {
        auto& self = *static_cast<TimedMonitor*>(userdata);
        const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
        if (info != nullptr && info->write_index_corrupt == 0) {
            self.readings_.push_back({static_cast<std::int64_t>(pa_timeval_load(&info->timestamp)),
                                      info->write_index, static_cast<std::int64_t>(info->sink_usec),
                                      static_cast<std::int64_t>(info->source_usec),
                                      info->playing != 0});
            if (!self.readyPath_.empty() && self.readings_.size() == 1) {
                const File ready(std::fopen(self.readyPath_.c_str(), "w"));
                if (!ready) {
                    std::perror(self.readyPath_.c_str());
                }
            }
            // What the server handed over, less what waits here to be read:
            // all of it was read, unless the server skipped some.
            if (info->read_index_corrupt == 0 && info->read_index != self.received_) {
                ++self.missed_;
            }
        }
        const pa_usec_t at =
            pa_rtclock_now() + (self.pipewire_ ? PIPEWIRE_PERIOD_US : PULSE_PERIOD_US);
        pa_context* context = pa_stream_get_context(stream);
        if (self.timer_ == nullptr) {
            self.timer_ = pa_context_rttime_new(context, at, onTimer, &self);
        } else {
            pa_context_rttime_restart(context, self.timer_, at);
        }
    }

    static void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        static_cast<TimedMonitor*>(userdata)->askTiming();
    }

    std::string sink_;
    bool passive_;
    File raw_;
    std::string readyPath_;
    pa_sample_spec spec_{};
    bool pipewire_ = false;
    bool stopping_ = false;  // the streams' ends are ours from here on
    std::unique_ptr<pa_mainloop, MainloopFree> loop_;
    std::unique_ptr<pa_context, ContextUnref> context_;
    std::unique_ptr<pa_stream, StreamUnref> stream_;
    pa_time_event* timer_ = nullptr;
    std::int64_t received_ = 0;
    std::int64_t missed_ = 0;
    std::vector<Chunk> chunks_;
    std::vector<Reading> readings_;
    // A stream on the sink: when it came and left (NONE: still there).
    struct Input {
        std::uint32_t index;
        std::int64_t cameUs;
        std::int64_t leftUs;
    };
    std::vector<Input> seen_;
    std::uint32_t sinkIndex_ = PA_INVALID_INDEX;
};

}  // namespace

int main(int argc, char** argv) {
    bool passive = false;
    const char* logPath = nullptr;
    const char* readyPath = nullptr;
    int at = 1;
    for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
        if (std::strcmp(argv[at], "--passive") == 0) {
            passive = true;
        } else if (std::strcmp(argv[at], "--log") == 0 && at + 1 < argc) {
            logPath = argv[++at];
        } else if (std::strcmp(argv[at], "--ready") == 0 && at + 1 < argc) {
            readyPath = argv[++at];
        } else {
            break;
        }
    }
    if (argc - at != 5) {
        std::fprintf(
            stderr,
            "usage: timed_monitor [--passive] [--log LOG] [--ready FILE] SINK RATE CHANNELS"
            " RAW CHUNKS\n");
        return 2;
    }
    const long rate = std::strtol(argv[at + 1], nullptr, 10);
    const long channels = std::strtol(argv[at + 2], nullptr, 10);
    File raw(std::fopen(argv[at + 3], "wb"));
    File chunks(std::fopen(argv[at + 4], "w"));
    File log(logPath != nullptr ? std::fopen(logPath, "w") : nullptr);
    if (rate <= 0 || rate > 384000 || channels <= 0 || channels > PA_CHANNELS_MAX || !raw ||
        !chunks || (logPath != nullptr && !log)) {
        std::fprintf(stderr, "timed_monitor: bad rate, channels or output file\n");
        return 2;
    }
    TimedMonitor monitor(argv[at], static_cast<std::uint32_t>(rate),
                         static_cast<std::uint8_t>(channels), passive, std::move(raw),
                         readyPath != nullptr ? readyPath : "");
    const bool ok = monitor.run();
    monitor.writeChunks(chunks.get(), log.get());
    return ok ? 0 : 1;
}
