// SPDX-License-Identifier: GPL-3.0-or-later
// Runs on a device's worker thread, one for each open device: the only
// thread that calls ALSA. A call may block for as long as the sound server
// behind the PCM is stalled, so the worker holds the device's lock only
// between calls, and sets a deadline before each call for the watchdog.
#include "backends/alsa/alsa_worker.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace quarn::platform::alsa {

namespace {

using std::chrono::milliseconds;
using Device = AlsaWaveOutput::Device;
using Shared = AlsaWaveOutput::Shared;

constexpr unsigned LATENCY_US = 200000;  // ALSA's buffer: what Stop cuts, what close waits for
// The sound server's period: it takes audio and reports the end of a drain
// at its requests, so a short one keeps the close within a few milliseconds
// of the last sample (50 ms periods put it up to 52 ms after on PulseAudio,
// 42 ms on PipeWire, whose quantum follows the period).
constexpr unsigned PERIOD_US = 20000;
// How long a worker with a full buffer sleeps before it refills what the
// server has taken since, in one write: four periods, so that it wakes a
// few times a second, and 120 ms of audio are still to play when it does.
constexpr long long REFILL_WAIT_MS = 80;
// A stream whose full buffer the server has not begun to take by then, and
// whose clock has not moved, has no server behind it (PipeWire's plugin opens
// one without asking the server).
constexpr auto START_STALL = std::chrono::milliseconds(750);
// A sound server's sink takes a new stream's first audio only once it has
// played the silence it rendered ahead, as long as its latency: 2 s on
// PulseAudio's null sink as it comes, and its most on a sound card. A slow
// sink is no dead server: a stream whose clock moves (the server keeps its
// time) has that much longer to begin.
constexpr auto SINK_LATENCY_MAX = std::chrono::milliseconds(2000);
// How long an open after a failure waits for the server to take a period.
constexpr auto PROBE_WAIT = std::chrono::milliseconds(200);

snd_pcm_format_t alsaFormat(const SampleLayout& layout) {
    switch (layout.encoding) {
        case WAVE_FORMAT_PCM:
            // Fewer valid bits sit at the top of the container, the rest
            // zero: the container's format plays them as they are.
            switch (layout.containerBits) {
                case 8:
                    return SND_PCM_FORMAT_U8;
                case 16:
                    return SND_PCM_FORMAT_S16_LE;
                case 24:
                    return SND_PCM_FORMAT_S24_3LE;
                default:
                    return SND_PCM_FORMAT_S32_LE;
            }
        case WAVE_FORMAT_IEEE_FLOAT:
            return layout.containerBits == 64 ? SND_PCM_FORMAT_FLOAT64_LE : SND_PCM_FORMAT_FLOAT_LE;
        case WAVE_FORMAT_ALAW:
            return SND_PCM_FORMAT_A_LAW;
        default:
            return SND_PCM_FORMAT_MU_LAW;
    }
}

// ALSA's position for each speaker bit of a channel mask, from bit 0 up.
constexpr std::array<unsigned, SPEAKER_POSITIONS> SPEAKER_CHMAP = {
    SND_CHMAP_FL,  SND_CHMAP_FR,  SND_CHMAP_FC,  SND_CHMAP_LFE, SND_CHMAP_RL,  SND_CHMAP_RR,
    SND_CHMAP_FLC, SND_CHMAP_FRC, SND_CHMAP_RC,  SND_CHMAP_SL,  SND_CHMAP_SR,  SND_CHMAP_TC,
    SND_CHMAP_TFL, SND_CHMAP_TFC, SND_CHMAP_TFR, SND_CHMAP_TRL, SND_CHMAP_TRC, SND_CHMAP_TRR};

// The channels' positions that the mask names: the speakers in the order of
// their bits; channels beyond them have none, bits beyond the channels are
// ignored. Empty when the mask names none, and for one channel, which is
// the whole signal whatever speaker it names.
std::vector<unsigned> channelPositions(std::uint32_t mask, unsigned channels) {
    std::vector<unsigned> positions;
    if (mask == 0 || channels < 2) {
        return positions;
    }
    for (std::size_t bit = 0; bit < SPEAKER_CHMAP.size() && positions.size() < channels; ++bit) {
        if ((mask & (1u << bit)) != 0) {
            positions.push_back(SPEAKER_CHMAP[bit]);
        }
    }
    positions.resize(channels, SND_CHMAP_UNKNOWN);
    return positions;
}

// What the worker does once the program gives it something to do.
enum class Work {
    Quit,   // the device has ended, or the output is going
    Reset,  // drop what ALSA holds
    Play,   // write what is pending, if anything
    Drain,  // close() was called: play what is left, then report the close
};

class Worker {
public:
    Worker(Device& d, Shared& shared) : d_(d), shared_(shared), api_(*shared.api) {}
    void run();

private:
    void play();

    bool open();
    std::uint32_t openPcm();
    int configure();
    void setChannelMap();
    bool serverTakesAudio();

    Work awaitWork();
    void takeBlocks();
    bool dropBuffer();
    bool writePending();
    void took(snd_pcm_uframes_t frames);
    void bufferFull(Clock::time_point since);
    bool recoverFrom(snd_pcm_sframes_t error);
    void waitForRoom(Clock::time_point deadline);
    void drainToTheEnd();
    bool drainBuffer();

    // Sets the deadline of the ALSA calls that follow; false once the device
    // has failed or the output is going.
    bool arm(Clock::time_point deadline) {
        std::lock_guard lock(d_.mutex);
        d_.deadline = deadline;
        if (deadline < d_.watchWakes) {
            d_.watchChanged.notify_all();
        }
        return !d_.ended() && !d_.quitting;
    }
    // When a write must have made progress: the server took nothing for a
    // stall's time, or never began to take a full buffer.
    Clock::time_point stallDeadline() const {
        return !flowing_ && fullSince_ ? *fullSince_ + startStall()
                                       : lastProgress_ + milliseconds(AlsaWaveOutput::STALL_MS);
    }
    // How long a full buffer may wait for the server to begin taking it.
    Clock::duration startStall() const {
        return clockMoves_ ? START_STALL + SINK_LATENCY_MAX : Clock::duration(START_STALL);
    }
    // The stream's clock has moved since it was last read: a server keeps it.
    bool clockMoved() {
        snd_pcm_sframes_t frames = 0;
        if (api_.delay(pcm_, &frames) < 0) {
            return false;
        }
        const bool moved = lastDelay_ && *lastDelay_ != frames;
        lastDelay_ = frames;
        return moved;
    }
    // What the server takes during a refill's sleep, and a period more.
    std::size_t refillBytes() const {
        return static_cast<std::size_t>(std::uint64_t{d_.format.nSamplesPerSec} *
                                        (REFILL_WAIT_MS * 1000 + PERIOD_US) / 1000000) *
               d_.format.nBlockAlign;
    }
    void failNow() {
        std::lock_guard lock(d_.mutex);
        d_.fail(shared_);
    }
    void ignoring(const char* call, int error) {
        if (error < 0) {
            shared_.log(call, error);
        }
    }

    Device& d_;
    Shared& shared_;
    AlsaApi& api_;
    snd_pcm_t* pcm_ = nullptr;
    std::vector<std::uint8_t> pending_;  // copied from blocks, not yet in ALSA's buffer
    bool dropped_ = false;               // a reset dropped the stream: prepare before writing
    Clock::time_point lastProgress_;
    // Since when ALSA's buffer has been full with nothing yet taken from it.
    std::optional<Clock::time_point> fullSince_;
    bool flowing_ = false;                        // the server has taken audio from the buffer
    std::optional<snd_pcm_sframes_t> lastDelay_;  // the stream's clock at its last reading
    bool clockMoves_ = false;                     // seen to move before the server took any
    snd_pcm_uframes_t writtenFrames_ = 0;
    snd_pcm_uframes_t bufferFrames_ = 0;  // ALSA's buffer, as configured
};

void Worker::run() {
    nameThisThread("sound-worker");
    try {
        play();
    } catch (const std::exception& error) {
        // Nothing may end the program from here: the device fails instead.
        shared_.log(std::string("the device's worker stopped: ") + error.what());
        failNow();
    }
    if (pcm_ != nullptr) {
        // A stalled server may hold this for as long as it is stalled; the
        // device has already reported its close.
        ignoring("snd_pcm_close", api_.close(pcm_));
    }
    std::lock_guard lock(d_.mutex);
    d_.deadline = NO_DEADLINE;
    d_.workerDone = true;
    if (!d_.ended()) {
        d_.state = State::Failed;
        d_.windows = nullptr;
    }
    d_.notifyAll();
}

void Worker::play() {
    if (!open()) {
        return;
    }
    lastProgress_ = Clock::now();
    for (;;) {
        const Work work = awaitWork();
        if (work == Work::Quit) {
            return;
        }
        if (work == Work::Reset) {
            if (!dropBuffer()) {
                return;
            }
            continue;
        }
        if (pending_.size() >= d_.format.nBlockAlign) {
            if (!writePending()) {
                failNow();
                return;
            }
            continue;
        }
        if (work == Work::Drain) {
            drainToTheEnd();
            return;
        }
    }
}

// Opens the PCM and reports the outcome to open(); false when the device
// is not to play.
bool Worker::open() {
    const std::uint32_t result = openPcm();
    std::lock_guard lock(d_.mutex);
    if (d_.state != State::Opening) {
        return false;  // open() gave up waiting: nobody knows this device
    }
    if (result != MMSYSERR_NOERROR) {
        d_.openResult = result;
        d_.state = State::Closed;
        d_.windows = nullptr;
        d_.notifyAll();
        return false;
    }
    d_.state = State::Playing;
    d_.post(MM_WOM_OPEN);
    d_.changed.notify_all();
    return true;
}

// Opens the PCM and sets it up for the device's format: what open() returns.
std::uint32_t Worker::openPcm() {
    if (const int error = api_.open(&pcm_, d_.pcmName.c_str()); error < 0 || pcm_ == nullptr) {
        shared_.log("snd_pcm_open \"" + d_.pcmName + "\": " + snd_strerror(error));
        pcm_ = nullptr;
        return MMSYSERR_NODRIVER;
    }
    if (const int error = configure(); error < 0) {
        shared_.log("the format of the file", error);
        return WAVERR_BADFORMAT;
    }
    setChannelMap();
    if (shared_.serverSuspect && !serverTakesAudio()) {
        return MMSYSERR_NODRIVER;  // no keying for a stream nobody plays
    }
    return MMSYSERR_NOERROR;
}

// Interleaved access, the buffer and period nearest to the times asked for.
// The stream starts once the buffer is full (or at the drain, for less audio
// than that): the program's blocks come one round trip at a time and hold
// only 14 ms of some formats, and a stream started on its first block lost
// the continuity of such a file on a loaded machine. Filling the buffer first costs the first
// sample no more than a millisecond: the round trips are quick.
int Worker::configure() {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_sw_params_t* sw = nullptr;
    if (snd_pcm_hw_params_malloc(&hw) < 0 || snd_pcm_sw_params_malloc(&sw) < 0) {
        snd_pcm_hw_params_free(hw);
        return -ENOMEM;
    }
    unsigned bufferUs = LATENCY_US;
    unsigned periodUs = PERIOD_US;
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_uframes_t periodFrames = 0;
    int error = api_.hwParamsAny(pcm_, hw);
    const auto then = [&error](auto call) {
        if (error >= 0) {
            error = call();
        }
    };
    then([&] { return api_.hwParamsSetAccess(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED); });
    then([&] { return api_.hwParamsSetFormat(pcm_, hw, alsaFormat(d_.layout)); });
    then([&] { return api_.hwParamsSetChannels(pcm_, hw, d_.format.nChannels); });
    then([&] { return api_.hwParamsSetRate(pcm_, hw, d_.format.nSamplesPerSec); });
    then([&] { return api_.hwParamsSetBufferTimeNear(pcm_, hw, &bufferUs); });
    then([&] { return api_.hwParamsSetPeriodTimeNear(pcm_, hw, &periodUs); });
    then([&] { return api_.hwParams(pcm_, hw); });
    then([&] { return api_.getParams(pcm_, &bufferFrames, &periodFrames); });
    then([&] { return api_.swParamsCurrent(pcm_, sw); });
    then([&] { return api_.swParamsSetStartThreshold(pcm_, sw, bufferFrames); });
    then([&] { return api_.swParams(pcm_, sw); });
    bufferFrames_ = bufferFrames;
    snd_pcm_sw_params_free(sw);
    snd_pcm_hw_params_free(hw);
    return error;
}

// The speakers that the file's channel mask names. Where the PCM takes no
// channel map (the pulse plugin, a file), its own order stands, as for every
// other player.
void Worker::setChannelMap() {
    const std::vector<unsigned> positions =
        channelPositions(d_.layout.channelMask, d_.format.nChannels);
    if (positions.empty()) {
        return;
    }
    // snd_pcm_chmap_t: the count, then the positions.
    std::vector<unsigned> map{static_cast<unsigned>(positions.size())};
    map.insert(map.end(), positions.begin(), positions.end());
    const int error = api_.setChmap(pcm_, reinterpret_cast<const snd_pcm_chmap_t*>(map.data()));
    if (error < 0 && error != -ENXIO) {
        shared_.log("snd_pcm_set_chmap", error);
    }
}

// Plays one period of silence and waits for the server to take it, or to
// keep the stream's time: a sink that runs at a long latency takes a new
// stream's audio only once it has played what it rendered ahead.
bool Worker::serverTakesAudio() {
    const auto frames = static_cast<snd_pcm_uframes_t>(
        std::max<std::uint64_t>(1, std::uint64_t{d_.format.nSamplesPerSec} * PERIOD_US / 1000000));
    std::vector<std::uint8_t> silence(frames * d_.format.nBlockAlign);
    snd_pcm_format_set_silence(alsaFormat(d_.layout), silence.data(),
                               static_cast<unsigned>(frames * d_.format.nChannels));
    bool taken = false;
    const snd_pcm_sframes_t empty = api_.avail(pcm_);
    if (empty > 0 && api_.writei(pcm_, silence.data(), frames) > 0 && api_.start(pcm_) >= 0) {
        const snd_pcm_sframes_t full = empty - static_cast<snd_pcm_sframes_t>(frames);
        clockMoved();  // its first reading
        for (const auto until = Clock::now() + PROBE_WAIT; !taken && Clock::now() < until;) {
            const snd_pcm_sframes_t now = api_.avail(pcm_);
            taken = now < 0 || now > full || clockMoved();  // some taken, or even run dry
            if (!taken) {
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
    }
    ignoring("snd_pcm_drop", api_.drop(pcm_));
    ignoring("snd_pcm_prepare", api_.prepare(pcm_));
    return taken;
}

// Waits, with no ALSA call in progress, until there is something to do: the
// device's end, a reset, audio to write or the close.
Work Worker::awaitWork() {
    const std::size_t frameBytes = d_.format.nBlockAlign;
    std::unique_lock lock(d_.mutex);
    d_.deadline = NO_DEADLINE;
    d_.changed.wait(lock, [&] {
        return d_.ended() || d_.quitting || d_.resetRequested || pending_.size() >= frameBytes ||
               !d_.queue.empty() || d_.state == State::Draining;
    });
    if (d_.ended() || d_.quitting) {
        return Work::Quit;
    }
    if (d_.resetRequested) {
        d_.resetRequested = false;
        pending_.clear();
        return Work::Reset;
    }
    takeBlocks();
    return d_.state == State::Draining ? Work::Drain : Work::Play;
}

// Copies blocks out and returns them until a refill's worth is at hand, so
// that one write fills what the server took during a sleep: the program
// refills them while ALSA plays what came before, and reads the file no
// further ahead than that. The device's lock is held.
void Worker::takeBlocks() {
    while (pending_.size() < refillBytes() && !d_.queue.empty()) {
        WAVEHDR* header = d_.queue.front();
        d_.queue.pop_front();
        const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
        pending_.insert(pending_.end(), data, data + header->dwBufferLength);
        header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
        d_.post(MM_WOM_DONE, reinterpret_cast<LParam>(header));
    }
}

// A reset: what ALSA holds is dropped; false when the device failed.
bool Worker::dropBuffer() {
    if (!arm(Clock::now() + milliseconds(AlsaWaveOutput::STALL_MS))) {
        return false;
    }
    ignoring("snd_pcm_drop", api_.drop(pcm_));
    dropped_ = true;
    lastProgress_ = Clock::now();
    return true;
}

// Writes what is pending as far as ALSA's buffer has room, and sleeps once it
// is full until a period of it is free; false when the device failed.
bool Worker::writePending() {
    if (Clock::now() >= stallDeadline() || !arm(stallDeadline())) {
        return false;  // the sound server takes nothing: treat it as gone
    }
    if (dropped_) {
        ignoring("snd_pcm_prepare", api_.prepare(pcm_));
        dropped_ = false;
    }
    const auto frames = static_cast<snd_pcm_uframes_t>(pending_.size() / d_.format.nBlockAlign);
    const snd_pcm_sframes_t written = api_.writei(pcm_, pending_.data(), frames);
    if (written > 0) {
        took(static_cast<snd_pcm_uframes_t>(written));
        if (static_cast<snd_pcm_uframes_t>(written) < frames) {
            bufferFull(lastProgress_);  // no write until the next refill
        }
        return true;
    }
    if (written == 0 || written == -EAGAIN) {
        bufferFull(Clock::now());
        return true;
    }
    return recoverFrom(written);
}

// ALSA's buffer took these frames of what was pending.
void Worker::took(snd_pcm_uframes_t frames) {
    const std::size_t frameBytes = d_.format.nBlockAlign;
    pending_.erase(pending_.begin(),
                   pending_.begin() +
                       static_cast<std::ptrdiff_t>(static_cast<std::size_t>(frames) * frameBytes));
    lastProgress_ = Clock::now();
    writtenFrames_ += frames;
    if (!flowing_ && fullSince_) {
        flowing_ = true;
        shared_.serverSuspect = false;
    }
}

// ALSA's buffer is full (since then, unless it already was): sleeps for a refill.
void Worker::bufferFull(Clock::time_point since) {
    if (!fullSince_) {
        fullSince_ = since;
    }
    if (!flowing_ && !clockMoves_ && clockMoved()) {
        clockMoves_ = true;
    }
    waitForRoom(stallDeadline());
}

// A write failed: ALSA's recovery, then writing goes on; false when it cannot.
bool Worker::recoverFrom(snd_pcm_sframes_t error) {
    if (error == -EPIPE) {
        // Ran dry while audio was still to come: silence went on the air.
        shared_.count(&AlsaStatistics::underruns);
    }
    const int recovered = api_.recover(pcm_, static_cast<int>(error));
    if (recovered < 0) {
        shared_.log("snd_pcm_writei", static_cast<int>(error));
    }
    return recovered >= 0;
}

// ALSA's buffer is full: sleeps for a refill's time, until a reset or close,
// or until the deadline. A timer rather than the plugin's descriptors, which
// would wake the worker at every period the server takes.
void Worker::waitForRoom(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    const long long timeout = std::clamp<long long>(left + 1, 0, REFILL_WAIT_MS);
    pollfd wakeup{d_.wakeup.fd(), POLLIN, 0};
    if (::poll(&wakeup, 1, static_cast<int>(timeout)) > 0) {
        d_.wakeup.clear();
    }
}

// Plays what ALSA holds to its end (nothing, after a reset) and reports the
// close: the moment to unkey.
void Worker::drainToTheEnd() {
    if (!dropped_ && !drainBuffer()) {
        return;
    }
    std::lock_guard lock(d_.mutex);
    if (!d_.ended()) {
        shared_.serverSuspect = false;
        shared_.playedToTheEnd();
        d_.state = State::Closed;
        d_.post(MM_WOM_CLOSE);
        d_.windows = nullptr;
        d_.notifyAll();
    }
}

// Blocking, the drain returns once the sound server has played the last
// sample; false when the device failed before it began.
bool Worker::drainBuffer() {
    // What is buffered, and then as long as a stall may last.
    const auto buffered = milliseconds(std::min<std::uint64_t>(
        LATENCY_US / 1000, writtenFrames_ * 1000 / d_.format.nSamplesPerSec));
    // A stream that the server has not begun to take (less audio than the
    // buffer holds) may wait as long as the sink's latency.
    const bool begun = flowing_ || writtenFrames_ > bufferFrames_;
    const Clock::duration stall = begun ? Clock::duration(milliseconds(AlsaWaveOutput::STALL_MS))
                                        : Clock::duration(START_STALL + SINK_LATENCY_MAX);
    if (!arm(Clock::now() + buffered + stall)) {
        return false;
    }
    ignoring("snd_pcm_nonblock", api_.nonblock(pcm_, 0));
    // A failed drain still ends the transmission: what was played is all
    // there will be.
    ignoring("snd_pcm_drain", api_.drain(pcm_));
    return true;
}

}  // namespace

void runWorker(AlsaWaveOutput::Device& d, AlsaWaveOutput::Shared& shared) {
    Worker(d, shared).run();
}

}  // namespace quarn::platform::alsa
