// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/pulse/pulse_wave_output.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "backends/pulse/pulse_sample_format.h"
#include "platform/log.h"

namespace quarn::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr pa_usec_t USEC_PER_MS = 1000;
// How often a playing device looks at the server's answers: a server that
// has said nothing for this long is asked for its timing, which a live
// one answers at once whatever its sink's latency.
constexpr int WATCH_MS = 250;
// How long after the sink's clock has played what it rendered of a closed
// device's stream the stream leaves.
constexpr std::int64_t LEAVE_MARGIN_MS = 20;

constexpr const char* APPLICATION_NAME = "QUARN sender";
// The desktop entry's Icon=, as the sound settings show the stream.
constexpr const char* APPLICATION_ICON = "quarn-sender";
// A feed to a transmitter is neither a call (the "phone" role pauses the
// desktop's music and is routed to headsets) nor an event sound; no policy
// moves or silences a production stream.
constexpr const char* MEDIA_ROLE = "production";

enum class State { Opening, Playing, Draining, Closed, Failed };

// libpulse's objects, each with its one owner.
struct ProplistFree {
    void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};
using Proplist = std::unique_ptr<pa_proplist, ProplistFree>;

void unref(pa_operation* operation) {
    if (operation != nullptr) {
        pa_operation_unref(operation);
    }
}

// An eventfd that wakes the mainloop from the program's thread without its lock.
class Wakeup {
public:
    Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Wakeup() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(fd_, &one, sizeof one);
    }
    void clear() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(fd_, &count, sizeof count);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// The mainloop thread and what it shares with the program's thread: the
// devices, the counters and the log. Lock order: a device's mutex may be
// held when this one is taken, never the other way round.
struct PulseWaveOutput::Loop {
    Loop() = default;
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    bool start();
    // Lets go of every device and stops the thread, waiting at most EXIT_WAIT_MS.
    void quit();

    pa_threaded_mainloop* mainloop = nullptr;
    pa_io_event* wakeEvent = nullptr;
    Wakeup wakeup;
    // A loop whose thread did not let go in time is kept, never freed: the
    // thread may still use it.
    std::shared_ptr<Loop> keptAlive;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<WaveOutHandle, std::shared_ptr<Device>> devices;
    PulseStatistics statistics;
    bool quitting = false;
    bool let_go = false;  // quitting, and every device has let go of the server
    std::set<std::string> logged;

    void wake() const { wakeup.signal(); }
    std::vector<std::shared_ptr<Device>> snapshot() const {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<Device>> all;
        all.reserve(devices.size());
        for (const auto& [handle, device] : devices) {
            all.push_back(device);
        }
        return all;
    }
    template <typename Change>
    void count(Change change) {
        std::lock_guard lock(mutex);
        change(statistics);
    }
    // The log has each failure once, however many transmissions meet it,
    // until a transmission plays to its end again.
    void log(const std::string& what) {
        {
            std::lock_guard lock(mutex);
            if (!logged.insert(what).second) {
                return;
            }
        }
        logLine(Severity::Error, "sound device: " + what);
    }
    void playedToTheEnd() {
        bool hadFailed = false;
        {
            std::lock_guard lock(mutex);
            hadFailed = !logged.empty();
            logged.clear();
        }
        if (hadFailed) {
            logLine(Severity::Info, "sound device: a transmission played to its end again");
        }
    }
};

struct PulseWaveOutput::Device {
    Device(Loop& l, const PulseSampleFormat& f) : loop(l), format(f) {}

    Loop& loop;
    const PulseSampleFormat format;
    WaveOutHandle handle = NO_DEVICE;
    WindowHandle notify = NO_WINDOW;
    std::string sinkName;  // empty: the server's choice

    std::mutex mutex;  // never held across a libpulse call
    State state = State::Opening;
    // Null once nobody may be told anything more.
    MessagePoster* windows = nullptr;
    std::deque<WAVEHDR*> queue;  // written, not yet in the stream
    // The stream has room and no block to fill it: a write wakes the mainloop.
    bool wantsBlocks = false;
    bool resetRequested = false;
    bool quitting = false;
    bool started = false;
    // Its stream is disconnected and its callbacks gone (the mainloop
    // thread's); then its context is freed too and nothing of libpulse
    // refers to the device any more (disposed).
    bool released = false;
    std::atomic<bool> disposed{false};

    // The mainloop thread's own.
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* openDeadline = nullptr;
    pa_time_event* step = nullptr;  // waits of the open and of the end
    pa_time_event* watch = nullptr;
    bool pipewire = false;
    std::vector<std::uint8_t> fileBytes;    // taken from blocks, not yet in the stream
    std::vector<std::uint8_t> streamBytes;  // the same in the stream's format
    std::uint64_t bytesWritten = 0;
    Clock::time_point lastHeard;                 // the server's last message
    Clock::time_point lastProgress;              // the sink last took audio
    std::optional<Clock::time_point> lastWatch;  // the watch's last turn
    std::int64_t readIndex = 0;
    // What the sink has taken of the written audio, in the file's bytes:
    // the program's thread reads it (getPosition).
    std::atomic<std::uint64_t> heardBytes{0};
    bool pinged = false;
    Clock::time_point pingedAt;
    // Our own questions of the server's timing, and their answers, in order.
    std::uint64_t asked = 0;
    std::uint64_t answered = 0;
    std::uint64_t openQuestion = 0;
    std::uint64_t endQuestion = 0;
    bool gateWaited = false;
    bool ending = false;
    bool ranDry = false;  // the stream ran dry while playing
    // Closed, and the stream stays on the sink until the sink has played
    // what it rendered of it.
    bool leaving = false;
    std::optional<std::int64_t> endIndex;    // where the written audio ends in the stream
    std::optional<Clock::time_point> endAt;  // when the sink's clock plays it

    bool ended() const { return state == State::Closed || state == State::Failed; }
    void post(std::uint32_t message, LParam lParam = 0) const {
        if (windows != nullptr) {
            windows->postMessage(notify, message, handle, lParam);
        }
    }
    void returnBlocks() {
        for (WAVEHDR* header : queue) {
            header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
            post(MM_WOM_DONE, reinterpret_cast<LParam>(header));
        }
        queue.clear();
    }
    // The file's bytes for a count of the stream's.
    std::uint64_t fileBytesOf(std::int64_t streamBytes) const {
        const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, streamBytes));
        return bytes / format.streamFrameBytes * format.fileFrameBytes;
    }
};

namespace {

using Device = PulseWaveOutput::Device;
using Loop = PulseWaveOutput::Loop;

void fill(Device& d);
void requestOpenTiming(Device& d);
void checkEnd(Device& d);
void connectStream(Device& d);

pa_usec_t afterMs(std::int64_t ms) {
    return pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(0, ms)) * USEC_PER_MS;
}

void onOpenDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
void onStep(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
void onWatch(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);

// Arms (or re-arms) one of the device's timers AT on the monotonic clock.
void arm(Device& d, pa_time_event*& event, pa_usec_t at) {
    if (event == nullptr) {
        const pa_time_event_cb_t callback = &event == &d.openDeadline ? onOpenDeadline
                                            : &event == &d.step       ? onStep
                                                                      : onWatch;
        event = pa_context_rttime_new(d.context, at, callback, &d);
    } else {
        pa_context_rttime_restart(d.context, event, at);
    }
}

std::string contextError(const Device& d) {
    return d.context != nullptr ? pa_strerror(pa_context_errno(d.context)) : "no connection";
}

// What the sink has taken of the written audio; pipewire-pulse counts its
// read index in whole buffers, past the end of what was written.
std::uint64_t takenBytes(const Device& d) {
    return d.fileBytesOf(
        std::min<std::int64_t>(d.readIndex, static_cast<std::int64_t>(d.bytesWritten)));
}

void noteBytesPlayed(Device& d) {
    const std::uint64_t played = takenBytes(d);
    d.heardBytes.store(played);
    d.loop.count([&](PulseStatistics& s) { s.bytesPlayed = played; });
}

// Lets go of the server: no libpulse object refers to the device after
// this. Disconnecting drops what the server still holds of the stream, so
// that a server that resumes after a stall plays nothing more of it.
void release(Device& d) {
    if (d.released) {
        return;
    }
    for (pa_time_event** event : {&d.openDeadline, &d.step, &d.watch}) {
        if (*event != nullptr && d.context != nullptr) {
            pa_context_rttime_restart(d.context, *event, PA_USEC_INVALID);
        }
    }
    if (d.stream != nullptr) {
        pa_stream_set_state_callback(d.stream, nullptr, nullptr);
        pa_stream_set_write_callback(d.stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(d.stream, nullptr, nullptr);
        pa_stream_set_latency_update_callback(d.stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(d.stream, nullptr, nullptr);
        pa_stream_set_moved_callback(d.stream, nullptr, nullptr);
        pa_stream_disconnect(d.stream);
        pa_stream_unref(d.stream);
        d.stream = nullptr;
    }
    d.released = true;
    d.loop.wake();  // the mainloop frees the context, outside of its callbacks
}

// The device has failed: every block back and the close reported now, with
// no MM_WOM_OPEN before it if it never opened.
void fail(Device& d, const std::string& why) {
    bool quitting = false;
    {
        std::lock_guard lock(d.mutex);
        if (d.ended()) {
            return;
        }
        quitting = d.quitting;
        d.state = State::Failed;
        d.heardBytes.store(takenBytes(d));  // before the close can be read
        d.returnBlocks();
        d.post(MM_WOM_CLOSE);
        d.windows = nullptr;
    }
    if (!quitting) {
        d.loop.count([](PulseStatistics& s) { ++s.failures; });
        noteBytesPlayed(d);
        d.loop.log(why);
    }
    release(d);
}

// The last sample has left the sink.
void finish(Device& d) {
    {
        std::lock_guard lock(d.mutex);
        if (d.ended()) {
            return;
        }
        d.state = State::Closed;
        d.heardBytes.store(takenBytes(d));
        d.post(MM_WOM_CLOSE);
        d.windows = nullptr;
    }
    noteBytesPlayed(d);
    d.loop.playedToTheEnd();
    // A stream that leaves makes a PulseAudio sink take back what it has
    // rendered ahead of its clock: its own silence after the end, but with
    // it, on a null sink, the monitor was seen to shift or drop the last
    // transmission's audio that it had passed on. It leaves once the sink
    // has played all that; the next device opens only then, so that its
    // audio is never on the sink when that happens.
    const pa_timing_info* timing =
        d.stream != nullptr ? pa_stream_get_timing_info(d.stream) : nullptr;
    if (!d.pipewire && timing != nullptr) {
        d.leaving = true;
        arm(d, d.step,
            afterMs(static_cast<std::int64_t>(timing->sink_usec / USEC_PER_MS) + LEAVE_MARGIN_MS));
        return;
    }
    release(d);
}

// Any message of the server shows it alive.
void heard(Device& d) {
    d.lastHeard = Clock::now();
    d.pinged = false;
}

void onOwnTiming(pa_stream*, int success, void* userdata);

// Asks the server for the stream's timing now; the answer covers
// everything written before. The number of the question.
std::uint64_t askTiming(Device& d) {
    pa_operation* operation = pa_stream_update_timing_info(d.stream, onOwnTiming, &d);
    if (operation == nullptr) {
        fail(d, "the sound server's timing: " + contextError(d));
        return 0;
    }
    unref(operation);
    return ++d.asked;
}

// Whether a closed device's stream is still on the sink (see finish()).
bool anotherLeaving(const Device& d) {
    const std::vector<std::shared_ptr<Device>> devices = d.loop.snapshot();
    return std::any_of(devices.begin(), devices.end(), [&](const std::shared_ptr<Device>& other) {
        return other.get() != &d && other->leaving;
    });
}

// A new stream comes on the sink only once the last one has left. A
// PulseAudio sink renders ahead in blocks of the latency its streams ask
// for, and a null sink's monitor passes on at once all of a block that it
// rendered in one piece (its delay queue keeps no more than the sink had
// ahead of its clock when the block came); a new stream's first data makes
// the sink take back what it had rendered ahead, and the monitor then
// drops as much of that data as it had passed on of the silence it
// replaces. A stream that leaves makes the sink take back and render anew,
// in one block of the latency that the streams still on it ask for: a new
// stream already there then started into a monitor that kept nothing, and
// lost up to the sink's silence ahead (49 ms here). Alone on the sink, a
// stream that comes finds the sink's own idle block (2 s on a null sink
// as it comes), rendered in pieces of which the monitor keeps all but the
// last, and the open's wait for that block leaves less ahead than it kept.
void connectWhenAlone(Device& d) {
    if (anotherLeaving(d)) {
        arm(d, d.step, afterMs(LEAVE_MARGIN_MS));
        return;
    }
    connectStream(d);
}

// Ready: the program keys now, and the first sample it writes reaches the sink promptly.
void becomeReady(Device& d) {
    if (anotherLeaving(d)) {
        arm(d, d.step, afterMs(LEAVE_MARGIN_MS));  // see finish()
        return;
    }
    {
        std::lock_guard lock(d.mutex);
        if (d.state != State::Opening) {
            return;
        }
        d.state = State::Playing;
        d.post(MM_WOM_OPEN);
    }
    pa_context_rttime_restart(d.context, d.openDeadline, PA_USEC_INVALID);
    d.lastProgress = Clock::now();
    arm(d, d.watch, afterMs(WATCH_MS));
    fill(d);
}

// The answer to the open's question: MM_WOM_OPEN now, or once the sink's
// clock is within FIRST_SAMPLE_MS of what it has rendered: a new stream's
// first sample waits behind that (up to 2 s of silence on an idle null
// sink), since the server does not rewind for a stream that has not
// played yet. One wait is enough: a sink renders no further ahead than
// the latency this stream asked for.
void openGate(Device& d) {
    if (pa_stream_is_suspended(d.stream) > 0) {
        return;  // the suspended callback asks again once the sink runs
    }
    const pa_timing_info* timing = pa_stream_get_timing_info(d.stream);
    if (timing == nullptr) {
        requestOpenTiming(d);
        return;
    }
    const pa_usec_t allowed = PulseWaveOutput::FIRST_SAMPLE_MS * USEC_PER_MS;
    if (!d.gateWaited && timing->sink_usec > allowed) {
        d.gateWaited = true;
        arm(d, d.step, pa_rtclock_now() + (timing->sink_usec - allowed));
        return;
    }
    becomeReady(d);
}

void requestOpenTiming(Device& d) {
    d.openQuestion = askTiming(d);
}

void onOwnTiming(pa_stream*, int success, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    ++d.answered;
    heard(d);
    if (success == 0 || d.released) {
        return;
    }
    State state = State::Opening;
    {
        std::lock_guard lock(d.mutex);
        state = d.state;
    }
    if (state == State::Opening && d.openQuestion != 0 && d.answered >= d.openQuestion) {
        d.openQuestion = 0;
        openGate(d);
    } else if (state == State::Draining && d.endQuestion != 0 && d.answered >= d.endQuestion) {
        checkEnd(d);
    }
}

// How far from now the sink's clock is from playing the stream's byte
// END, by the server's answer just received (negative: played already).
// The sink has rendered SINK_USEC ahead of its clock; all of it is this
// stream's audio while the stream plays, but once it has run dry the last
// part is silence rendered since, which the server counts too.
std::optional<std::int64_t> usecToPlay(const Device& d, std::int64_t end) {
    const pa_timing_info* timing = pa_stream_get_timing_info(d.stream);
    if (timing == nullptr || timing->read_index_corrupt != 0) {
        return std::nullopt;
    }
    const auto usecOf = [&](std::int64_t bytes) {
        return static_cast<std::int64_t>(pa_bytes_to_usec(
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, bytes)), &d.format.sampleLayout));
    };
    auto ahead = static_cast<std::int64_t>(timing->sink_usec);
    if (timing->playing == 0 && timing->since_underrun > 0) {
        ahead = std::max<std::int64_t>(0, ahead - usecOf(timing->since_underrun));
    }
    // The answer left the server a transport time ago.
    const std::int64_t played =
        usecOf(timing->read_index) - ahead + static_cast<std::int64_t>(timing->transport_usec);
    return usecOf(end) - played;
}

// PulseAudio: MM_WOM_CLOSE END_MARGIN_MS after the sink's clock plays the
// last byte written, by a fresh answer of the server each time it is due.
void checkEnd(Device& d) {
    const pa_timing_info* timing = pa_stream_get_timing_info(d.stream);
    if (timing == nullptr || timing->write_index_corrupt != 0) {
        d.endQuestion = askTiming(d);
        return;
    }
    if (!d.endIndex) {
        d.endIndex = timing->write_index;  // all that was written: the question came after
    }
    const std::optional<std::int64_t> left = usecToPlay(d, *d.endIndex);
    if (!left) {
        d.endQuestion = askTiming(d);
        return;
    }
    // While the end is still ahead the newest answer says best when it
    // comes; once played, the clock says no more than "already": the
    // earlier moment stands.
    const auto now = Clock::now();
    const Clock::time_point estimate = now + std::chrono::microseconds(*left);
    d.endAt = *left > 0 || !d.endAt ? estimate : std::min(*d.endAt, estimate);
    const Clock::time_point due = *d.endAt + milliseconds(PulseWaveOutput::END_MARGIN_MS);
    if (*d.endIndex <= 0 || now >= due) {
        finish(d);
        return;
    }
    arm(d, d.step,
        pa_rtclock_now() +
            static_cast<pa_usec_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(due - now).count()));
}

void onDrained(pa_stream*, int success, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    heard(d);
    if (d.released) {
        return;
    }
    if (success == 0) {
        fail(d, "the sound server's drain: " + contextError(d));
        return;
    }
    if (const pa_timing_info* timing = pa_stream_get_timing_info(d.stream)) {
        if (timing->write_index_corrupt == 0) {
            d.readIndex = std::max(d.readIndex, timing->write_index);
        }
    }
    finish(d);
}

// The program has closed the device and every block is in the stream.
void beginEnd(Device& d) {
    if (d.ending) {
        return;
    }
    d.ending = true;
    d.ranDry = false;
    // Less audio than a full buffer: it plays now.
    unref(pa_stream_trigger(d.stream, nullptr, nullptr));
    if (d.pipewire) {
        // PipeWire's pulse layer reports less latency than its graph has,
        // so its clock would end early; its drain completes when the sink
        // has played the last sample.
        pa_operation* operation = pa_stream_drain(d.stream, onDrained, &d);
        if (operation == nullptr) {
            fail(d, "the sound server's drain: " + contextError(d));
            return;
        }
        unref(operation);
        return;
    }
    d.endQuestion = askTiming(d);
}

// Moves blocks into the stream while it has room, each returned as its
// bytes are copied, all returns of one request posted together.
void fill(Device& d) {
    if (d.stream == nullptr || pa_stream_get_state(d.stream) != PA_STREAM_READY) {
        return;
    }
    const std::size_t room = pa_stream_writable_size(d.stream);
    if (room == static_cast<std::size_t>(-1)) {
        return;
    }
    bool draining = false;
    {
        std::lock_guard lock(d.mutex);
        if (d.state != State::Playing && d.state != State::Draining) {
            return;
        }
        std::size_t taken =
            d.fileBytes.size() / d.format.fileFrameBytes * d.format.streamFrameBytes;
        while (!d.queue.empty() && taken < room) {
            WAVEHDR* header = d.queue.front();
            d.queue.pop_front();
            const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
            d.fileBytes.insert(d.fileBytes.end(), data, data + header->dwBufferLength);
            taken = d.fileBytes.size() / d.format.fileFrameBytes * d.format.streamFrameBytes;
            header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
            d.post(MM_WOM_DONE, reinterpret_cast<LParam>(header));
        }
        d.wantsBlocks = d.queue.empty() && taken < room;
        draining = d.state == State::Draining && d.queue.empty();
    }
    const std::size_t frames = d.fileBytes.size() / d.format.fileFrameBytes;
    if (frames > 0) {
        const std::size_t fileSize = frames * d.format.fileFrameBytes;
        d.streamBytes.resize(frames * d.format.streamFrameBytes);
        appendStreamBytes(d.format, d.fileBytes.data(), fileSize, d.streamBytes.data());
        d.fileBytes.erase(d.fileBytes.begin(),
                          d.fileBytes.begin() + static_cast<std::ptrdiff_t>(fileSize));
        if (pa_stream_write(d.stream, d.streamBytes.data(), d.streamBytes.size(), nullptr, 0,
                            PA_SEEK_RELATIVE) < 0) {
            fail(d, "pa_stream_write: " + contextError(d));
            return;
        }
        d.bytesWritten += d.streamBytes.size();
        if (std::exchange(d.ranDry, false)) {
            // Audio was still to come: silence went on the air. Play again
            // now rather than once the buffer is full.
            d.loop.count([](PulseStatistics& s) { ++s.underruns; });
            unref(pa_stream_trigger(d.stream, nullptr, nullptr));
        }
    }
    if (draining) {
        beginEnd(d);  // a part of a frame left over is not played
    }
}

void onStreamState(pa_stream* stream, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    heard(d);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY: {
            const char* sink = pa_stream_get_device_name(stream);
            const std::string name = sink != nullptr ? sink : "";
            d.loop.count([&](PulseStatistics& s) { s.sinkName = name; });
            requestOpenTiming(d);
            break;
        }
        case PA_STREAM_FAILED:
            fail(d, "the sound server refused the stream: " + contextError(d));
            break;
        case PA_STREAM_TERMINATED:
            fail(d, "the sound server ended the stream");
            break;
        default:
            break;
    }
}

void onWritable(pa_stream*, std::size_t, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    heard(d);
    d.lastProgress = d.lastHeard;  // the server asks for more once it has taken some
    fill(d);
}

// Counted once more audio comes: a short file runs dry before its close.
void onUnderflow(pa_stream*, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    heard(d);
    std::lock_guard lock(d.mutex);
    d.ranDry = d.state == State::Playing && d.bytesWritten > 0;
}

// Every timing answer, ours and libpulse's own: the sink's progress.
void onLatencyUpdate(pa_stream* stream, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    heard(d);
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing != nullptr && timing->read_index_corrupt == 0 && timing->read_index > d.readIndex) {
        d.readIndex = timing->read_index;
        d.heardBytes.store(takenBytes(d));
        d.lastProgress = d.lastHeard;
    }
}

void onSuspended(pa_stream* stream, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    heard(d);
    bool opening = false;
    {
        std::lock_guard lock(d.mutex);
        opening = d.state == State::Opening;
    }
    if (opening && pa_stream_is_suspended(stream) == 0) {
        requestOpenTiming(d);
    }
}

void onMoved(pa_stream* stream, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    heard(d);
    const char* sink = pa_stream_get_device_name(stream);
    const std::string name = sink != nullptr ? sink : "";
    d.loop.count([&](PulseStatistics& s) { s.sinkName = name; });
}

void connectStream(Device& d) {
    Proplist properties(pa_proplist_new());
    pa_proplist_sets(properties.get(), PA_PROP_MEDIA_ROLE, MEDIA_ROLE);
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_ICON_NAME, APPLICATION_ICON);
    d.stream = pa_stream_new_with_proplist(d.context, APPLICATION_NAME, &d.format.sampleLayout,
                                           &d.format.map, properties.get());
    if (d.stream == nullptr) {
        fail(d, "pa_stream_new: " + contextError(d));
        return;
    }
    pa_stream_set_state_callback(d.stream, onStreamState, &d);
    pa_stream_set_write_callback(d.stream, onWritable, &d);
    pa_stream_set_underflow_callback(d.stream, onUnderflow, &d);
    pa_stream_set_latency_update_callback(d.stream, onLatencyUpdate, &d);
    pa_stream_set_suspended_callback(d.stream, onSuspended, &d);
    pa_stream_set_moved_callback(d.stream, onMoved, &d);

    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(
        pa_usec_to_bytes(PulseWaveOutput::TARGET_MS * USEC_PER_MS, &d.format.sampleLayout));
    attributes.minreq = static_cast<std::uint32_t>(
        pa_usec_to_bytes(PulseWaveOutput::REQUEST_MS * USEC_PER_MS, &d.format.sampleLayout));
    // Playback starts with a full buffer, or at the close for less audio
    // than that (and at once after running dry), so that a sink that takes
    // a long block at a time does not run dry between the program's first
    // blocks, which come one round trip at a time. Connected uncorked, the
    // stream wakes a suspended sink before the first block.
    attributes.prebuf = attributes.tlength;
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    // A sink asked for by name is that sink or none: the radio's audio is
    // never moved to the speakers. Without one the server's own routing of
    // this program's streams places it.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_AUTO_TIMING_UPDATE | (d.sinkName.empty() ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_playback(d.stream, d.sinkName.empty() ? nullptr : d.sinkName.c_str(),
                                   &attributes, flags, nullptr, nullptr) < 0) {
        fail(d, "pa_stream_connect_playback: " + contextError(d));
    }
}

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    heard(d);
    if (info == nullptr) {
        return;
    }
    const std::string name = info->server_name != nullptr ? info->server_name : "";
    const std::string version = info->server_version != nullptr ? info->server_version : "";
    d.pipewire = name.find("PipeWire") != std::string::npos;
    d.loop.count([&](PulseStatistics& s) { s.serverName = name + " " + version; });
}

void onContextState(pa_context* context, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    heard(d);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // Answered in order: the server's name is known before the
            // stream is ready.
            unref(pa_context_get_server_info(context, onServerInfo, &d));
            connectWhenAlone(d);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            bool opened = true;
            {
                std::lock_guard lock(d.mutex);
                opened = d.state != State::Opening;
            }
            fail(d, opened ? "the connection to the sound server was lost: " + contextError(d)
                           : "the sound server did not accept the connection: " + contextError(d));
            break;
        }
        default:
            break;
    }
}

void onOpenDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    fail(*static_cast<Device*>(userdata), "the sound server was not ready to play within " +
                                              std::to_string(PulseWaveOutput::OPEN_WAIT_MS / 1000) +
                                              " s");
}

// The open's wait for the silence ahead, or the end's for the last sample.
void onStep(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    State state = State::Opening;
    {
        std::lock_guard lock(d.mutex);
        state = d.state;
    }
    if (state == State::Opening) {
        if (d.stream == nullptr) {
            connectWhenAlone(d);
        } else {
            becomeReady(d);
        }
    } else if (state == State::Draining) {
        d.endQuestion = askTiming(d);  // the clock, fresh, once more
    } else if (d.leaving) {
        d.leaving = false;
        release(d);
    }
}

// A server that says nothing is asked; one that does not answer, or whose
// sink's clock stands with audio waiting, has stalled.
void onWatch(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    auto& d = *static_cast<Device*>(userdata);
    const auto now = Clock::now();
    if (d.lastWatch && now - *d.lastWatch > milliseconds(3 * WATCH_MS)) {
        // This program was stopped (or starved) meanwhile, not the server:
        // the silence since is not the server's to answer for.
        d.lastHeard = now;
        d.lastProgress = now;
        d.pinged = false;
    }
    d.lastWatch = now;
    if (d.pinged && now - d.pingedAt > milliseconds(PulseWaveOutput::ANSWER_MS)) {
        fail(d, "the sound server did not answer in time; the transmission ended");
        return;
    }
    if (!d.pinged && now - d.lastHeard >= milliseconds(WATCH_MS)) {
        if (askTiming(d) == 0) {
            return;
        }
        d.pinged = true;
        d.pingedAt = now;
    }
    // A sink that renders a long block ahead takes nothing for as long as
    // that block lasts: that is no stall.
    const pa_timing_info* timing = pa_stream_get_timing_info(d.stream);
    if (timing != nullptr && timing->write_index_corrupt == 0 &&
        timing->write_index > d.readIndex) {
        const auto limit = milliseconds(PulseWaveOutput::STALL_MS) +
                           milliseconds(static_cast<std::int64_t>(timing->sink_usec / 1000));
        if (now - d.lastProgress > limit) {
            fail(d, "the sink took no audio; the transmission ended");
            return;
        }
    }
    arm(d, d.watch, afterMs(WATCH_MS));
}

// Connects to the server, on the mainloop thread.
void startDevice(Device& d, pa_mainloop_api* api) {
    Proplist properties(pa_proplist_new());
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, APPLICATION_NAME);
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_ICON_NAME, APPLICATION_ICON);
    pa_proplist_sets(properties.get(), PA_PROP_MEDIA_ROLE, MEDIA_ROLE);
    d.context = pa_context_new_with_proplist(api, nullptr, properties.get());
    if (d.context == nullptr) {
        fail(d, "pa_context_new failed");
        return;
    }
    d.lastHeard = Clock::now();
    arm(d, d.openDeadline, afterMs(PulseWaveOutput::OPEN_WAIT_MS));
    pa_context_set_state_callback(d.context, onContextState, &d);
    // A server is never started for the program: main.cpp chose this back
    // end because one answered.
    if (pa_context_connect(d.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail(d, "the sound server did not accept the connection: " + contextError(d));
    }
}

// Frees what the device holds of libpulse once it has let go.
void dispose(Device& d, pa_mainloop_api* api) {
    for (pa_time_event** event : {&d.openDeadline, &d.step, &d.watch}) {
        if (*event != nullptr) {
            api->time_free(*event);
            *event = nullptr;
        }
    }
    if (d.context != nullptr) {
        pa_context_set_state_callback(d.context, nullptr, nullptr);
        pa_context_disconnect(d.context);
        pa_context_unref(d.context);
        d.context = nullptr;
    }
    d.disposed = true;
}

// The program's thread has changed something of the device.
void service(Device& d, pa_mainloop_api* api) {
    bool start = false;
    bool reset = false;
    bool quitting = false;
    bool ended = false;
    {
        std::lock_guard lock(d.mutex);
        start = !d.started;
        d.started = true;
        reset = std::exchange(d.resetRequested, false);
        quitting = d.quitting;
        ended = d.ended();
        if (quitting && !ended) {
            d.state = State::Failed;
            d.windows = nullptr;
        }
    }
    if (quitting || ended) {
        // A closed stream still leaving leaves at its time, even when the
        // program ends (quit() waits for it up to EXIT_WAIT_MS).
        if (!d.disposed && !d.leaving) {
            release(d);
            dispose(d, api);
        }
        return;
    }
    if (start) {
        startDevice(d, api);
        return;
    }
    if (reset && d.stream != nullptr) {
        // What the server holds goes at once; the sink drops what it can
        // of what it has already taken.
        d.fileBytes.clear();
        unref(pa_stream_flush(d.stream, nullptr, nullptr));
    }
    fill(d);  // blocks written, or the close's end begun
}

void onWake(pa_mainloop_api* api, pa_io_event*, int, pa_io_event_flags_t, void* userdata) {
    auto& loop = *static_cast<Loop*>(userdata);
    loop.wakeup.clear();
    for (const std::shared_ptr<Device>& device : loop.snapshot()) {
        service(*device, api);
    }
    std::lock_guard lock(loop.mutex);
    if (loop.quitting) {
        loop.let_go = std::all_of(loop.devices.begin(), loop.devices.end(),
                                  [](const auto& entry) { return entry.second->disposed.load(); });
        loop.changed.notify_all();
    }
}

}  // namespace

PulseWaveOutput::Loop::~Loop() {
    if (mainloop != nullptr) {
        if (wakeEvent != nullptr) {
            pa_threaded_mainloop_get_api(mainloop)->io_free(wakeEvent);
        }
        pa_threaded_mainloop_free(mainloop);
    }
}

bool PulseWaveOutput::Loop::start() {
    if (wakeup.fd() < 0 || (mainloop = pa_threaded_mainloop_new()) == nullptr) {
        return false;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    wakeEvent = api->io_new(api, wakeup.fd(), PA_IO_EVENT_INPUT, onWake, this);
    pa_threaded_mainloop_set_name(mainloop, "sound-pulse");
    return wakeEvent != nullptr && pa_threaded_mainloop_start(mainloop) >= 0;
}

void PulseWaveOutput::Loop::quit() {
    if (mainloop == nullptr) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        quitting = true;
    }
    for (const std::shared_ptr<Device>& device : snapshot()) {
        std::lock_guard lock(device->mutex);
        device->quitting = true;
        device->windows = nullptr;  // the window goes with the program
    }
    wake();
    bool done = false;
    {
        std::unique_lock lock(mutex);
        done = changed.wait_for(lock, milliseconds(EXIT_WAIT_MS), [&] { return let_go; });
    }
    if (done) {
        pa_threaded_mainloop_stop(mainloop);
    }
}

PulseWaveOutput::PulseWaveOutput(MessagePoster& poster, std::string sink)
    : poster_(poster), sink_(std::move(sink)), loop_(std::make_shared<Loop>()) {
    if (!loop_->start()) {
        logLine(Severity::Error, "sound device: libpulse's mainloop did not start");
    }
}

PulseWaveOutput::~PulseWaveOutput() {
    loop_->quit();
    bool let_go = false;
    {
        std::lock_guard lock(loop_->mutex);
        let_go = loop_->let_go || loop_->mainloop == nullptr;
    }
    if (!let_go) {
        loop_->keptAlive = loop_;  // its thread is held somewhere: it keeps what it uses
    }
}

std::shared_ptr<PulseWaveOutput::Device> PulseWaveOutput::find(WaveOutHandle handle) const {
    std::lock_guard lock(loop_->mutex);
    const auto it = loop_->devices.find(handle);
    return it == loop_->devices.end() ? nullptr : it->second;
}

void PulseWaveOutput::reap() {
    std::lock_guard lock(loop_->mutex);
    std::erase_if(loop_->devices, [](const auto& entry) { return entry.second->disposed.load(); });
}

PulseStatistics PulseWaveOutput::statistics() const {
    std::lock_guard lock(loop_->mutex);
    return loop_->statistics;
}

std::uint32_t PulseWaveOutput::open(WaveOutHandle* device, const WaveFormatExtensible& format,
                                    WindowHandle notify) {
    reap();
    const std::optional<PulseSampleFormat> pulseFormat = pulseSampleFormat(format);
    if (!pulseFormat) {
        return WAVERR_BADFORMAT;
    }
    if (loop_->mainloop == nullptr || device == nullptr) {
        return MMSYSERR_NODRIVER;
    }
    auto owned = std::make_shared<Device>(*loop_, *pulseFormat);
    owned->notify = notify;
    owned->sinkName = sink_;
    owned->windows = &poster_;
    {
        std::lock_guard lock(loop_->mutex);
        owned->handle = next_++;
        loop_->devices[owned->handle] = owned;
    }
    *device = owned->handle;
    loop_->wake();
    return MMSYSERR_NOERROR;
}

std::uint32_t PulseWaveOutput::prepareHeader(WaveOutHandle device, WAVEHDR* header) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard lock(d->mutex);
    header->dwFlags = WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

std::uint32_t PulseWaveOutput::write(WaveOutHandle device, WAVEHDR* header) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr || header == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    bool wake = false;
    {
        std::lock_guard lock(d->mutex);
        if (d->state != State::Opening && d->state != State::Playing) {
            return MMSYSERR_ERROR;
        }
        if ((header->dwFlags & WHDR_PREPARED) == 0) {
            return WAVERR_UNPREPARED;
        }
        header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
        d->queue.push_back(header);
        // A stream that is full takes it at its next request.
        wake = std::exchange(d->wantsBlocks, false);
    }
    if (wake) {
        loop_->wake();
    }
    return MMSYSERR_NOERROR;
}

std::uint32_t PulseWaveOutput::reset(WaveOutHandle device) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    {
        std::lock_guard lock(d->mutex);
        if (d->state == State::Closed) {
            return MMSYSERR_INVALHANDLE;
        }
        // Every block back now; the stream is flushed as soon as the
        // mainloop runs. Once this returns, the device touches no block.
        d->returnBlocks();
        if (d->ended()) {
            return MMSYSERR_NOERROR;
        }
        d->resetRequested = true;
    }
    loop_->wake();
    return MMSYSERR_NOERROR;
}

std::uint32_t PulseWaveOutput::unprepareHeader(WaveOutHandle device, WAVEHDR* header) {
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

std::uint32_t PulseWaveOutput::getPosition(WaveOutHandle device, std::uint64_t& bytes) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    bytes = d->heardBytes.load();
    return MMSYSERR_NOERROR;
}

std::uint32_t PulseWaveOutput::close(WaveOutHandle device) {
    const std::shared_ptr<Device> d = find(device);
    if (d == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    {
        std::lock_guard lock(d->mutex);
        if (!d->queue.empty()) {
            return WAVERR_STILLPLAYING;
        }
        if (d->state == State::Opening) {
            // Closed before it was ready (a Stop came first): nothing was
            // played, and the device never opens.
            d->state = State::Closed;
            d->post(MM_WOM_CLOSE);
            d->windows = nullptr;
        } else if (d->state == State::Playing) {
            d->state = State::Draining;
        } else {
            return MMSYSERR_INVALHANDLE;  // a failed device has closed by itself
        }
    }
    loop_->wake();
    return MMSYSERR_NOERROR;
}

bool PulseWaveOutput::serverAnswers(int waitMs) {
    struct MainloopFree {
        void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
    };
    struct ContextFree {
        void operator()(pa_context* c) const {
            pa_context_disconnect(c);
            pa_context_unref(c);
        }
    };
    const std::unique_ptr<pa_mainloop, MainloopFree> mainloop(pa_mainloop_new());
    if (mainloop == nullptr) {
        return false;
    }
    pa_mainloop_api* api = pa_mainloop_get_api(mainloop.get());
    const std::unique_ptr<pa_context, ContextFree> context(
        pa_context_new(api, "QUARN sender probe"));
    if (context == nullptr ||
        pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return false;
    }
    struct Wait {
        pa_mainloop* mainloop;
        bool timedOut = false;
    } wait{mainloop.get()};
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline), static_cast<pa_usec_t>(waitMs) * USEC_PER_MS);
    pa_time_event* timer = api->time_new(
        api, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            static_cast<Wait*>(userdata)->timedOut = true;
        },
        &wait);
    pa_context_state_t state = PA_CONTEXT_CONNECTING;
    while (!wait.timedOut) {
        state = pa_context_get_state(context.get());
        if (!PA_CONTEXT_IS_GOOD(state) || state == PA_CONTEXT_READY) {
            break;
        }
        if (pa_mainloop_iterate(mainloop.get(), 1, nullptr) < 0) {
            break;
        }
    }
    if (timer != nullptr) {
        api->time_free(timer);
    }
    return state == PA_CONTEXT_READY;
}

}  // namespace quarn::platform
