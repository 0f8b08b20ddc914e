#include "backends/alsa/alsa_wave_output.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/log.h"

namespace quarn::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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
// A stream whose full buffer the server has not begun to take by then has no
// server behind it (PipeWire's plugin opens one without asking the server).
constexpr auto START_STALL = std::chrono::milliseconds(750);
// How long an open after a failure waits for the server to take a period.
constexpr auto PROBE_WAIT = std::chrono::milliseconds(200);
constexpr auto NO_DEADLINE = Clock::time_point::max();

enum class State { Opening, Playing, Draining, Closed, Failed };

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

// Names the calling thread as top -H and /proc show it (15 characters at most).
void nameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// An eventfd that wakes a worker sleeping in poll() while ALSA plays.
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

// What a worker left inside a stalled ALSA call still needs after the
// output itself has gone: the library's calls and the counters.
struct AlsaWaveOutput::Shared {
    explicit Shared(std::unique_ptr<AlsaApi> a) : api(std::move(a)) {}
    std::unique_ptr<AlsaApi> api;
    std::mutex statisticsMutex;
    AlsaStatistics statistics;
    // The last device failed or stalled: the next open first checks that
    // the server takes audio, since PipeWire's plugin opens a stream without it.
    std::atomic<bool> serverSuspect{false};
    // The warm-up's open and close have returned.
    std::mutex warmUpMutex;
    std::condition_variable warmUpChanged;
    bool warmUpDone = false;

    void count(int AlsaStatistics::*counter) {
        std::lock_guard lock(statisticsMutex);
        ++(statistics.*counter);
    }

    // The log has each failure once, however many transmissions meet it,
    // until a transmission plays to its end again.
    std::mutex logMutex;
    std::set<std::string> logged;
    void log(const std::string& what) {
        {
            std::lock_guard lock(logMutex);
            if (!logged.insert(what).second) {
                return;
            }
        }
        logLine("sound device: " + what);
    }
    void log(const char* call, int error) { log(std::string(call) + ": " + snd_strerror(error)); }
    void playedToTheEnd() {
        bool hadFailed = false;
        {
            std::lock_guard lock(logMutex);
            hadFailed = !logged.empty();
            logged.clear();
        }
        if (hadFailed) {
            logLine("sound device: a transmission played to its end again");
        }
    }
};

struct AlsaWaveOutput::Device {
    WaveOutHandle handle = NO_DEVICE;
    WindowHandle notify = NO_WINDOW;
    WaveFormat format;
    SampleLayout layout;
    std::string pcmName;

    std::mutex mutex;  // never held across an ALSA call
    std::condition_variable changed;
    // The watchdog's own, so that blocks coming and going never wake it.
    std::condition_variable watchChanged;
    State state = State::Opening;
    // Null once nobody may be told anything more: after a failure was
    // reported, or when the output goes.
    MessagePoster* windows = nullptr;
    std::uint32_t openResult = MMSYSERR_NOERROR;
    std::deque<WAVEHDR*> queue;  // written, not yet copied out
    bool resetRequested = false;
    bool quitting = false;
    // The worker's ALSA call in progress must have returned by then.
    Clock::time_point deadline = NO_DEADLINE;
    // The deadline the watchdog sleeps until: a later one needs no wake-up.
    Clock::time_point watchWakes = NO_DEADLINE;
    bool workerDone = false;
    // open() gave up waiting for this one: its worker may still be inside
    // the open, held by a stalled server.
    bool openAbandoned = false;
    Wakeup wakeup;
    std::thread worker;
    std::thread watch;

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
    bool ended() const { return state == State::Closed || state == State::Failed; }
    // The device has failed: every block back, the close reported now.
    void fail(Shared& shared) {
        if (ended()) {
            return;
        }
        const bool opened = state != State::Opening;
        state = State::Failed;
        returnBlocks();
        if (opened) {
            post(MM_WOM_CLOSE);
            shared.count(&AlsaStatistics::failures);
            shared.serverSuspect = true;
        }
        windows = nullptr;
        notifyAll();
    }
    void notifyAll() {
        changed.notify_all();
        watchChanged.notify_all();
    }
    // For a reset, a close, the output going: the worker may be asleep in poll.
    void wake() {
        notifyAll();
        wakeup.signal();
    }
};

namespace {

using Device = AlsaWaveOutput::Device;
using Shared = AlsaWaveOutput::Shared;

// Fails the device when an ALSA call of its worker runs past its deadline.
// It never calls ALSA, so it is always free to report the close.
void watch(Device& d, Shared& shared) {
    nameThisThread("sound-watchdog");
    std::unique_lock lock(d.mutex);
    bool stalled = false;
    while (!d.ended()) {
        d.watchWakes = d.deadline;
        if (d.deadline == NO_DEADLINE) {
            d.watchChanged.wait(lock);
        } else if (Clock::now() >= d.deadline) {
            stalled = !d.quitting;
            d.fail(shared);
        } else {
            d.watchChanged.wait_until(lock, d.deadline);
        }
    }
    lock.unlock();
    if (stalled) {
        shared.log("the sound server did not answer in time; the transmission ended");
    }
}

class Worker {
public:
    Worker(Device& d, Shared& shared) : d_(d), shared_(shared), api_(*shared.api) {}
    void run();

private:
    void play();
    bool open();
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
    int configure();
    void ignoring(const char* call, int error) {
        if (error < 0) {
            shared_.log(call, error);
        }
    }
    bool serverTakesAudio();
    bool writePending();
    void waitForRoom(Clock::time_point deadline);

    Device& d_;
    Shared& shared_;
    AlsaApi& api_;
    snd_pcm_t* pcm_ = nullptr;
    std::vector<std::uint8_t> pending_;  // copied from blocks, not yet in ALSA's buffer
    bool dropped_ = false;               // a reset dropped the stream: prepare before writing
    Clock::time_point lastProgress_;
    // Since when ALSA's buffer has been full with nothing yet taken from it.
    std::optional<Clock::time_point> fullSince_;
    bool flowing_ = false;  // the server has taken audio from the buffer
    snd_pcm_uframes_t writtenFrames_ = 0;
};

// Plays one period of silence and waits for the server to take it.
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
        for (const auto until = Clock::now() + PROBE_WAIT; !taken && Clock::now() < until;) {
            const snd_pcm_sframes_t now = api_.avail(pcm_);
            taken = now < 0 || now > full;  // some taken, or even run dry
            if (!taken) {
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
    }
    ignoring("snd_pcm_drop", api_.drop(pcm_));
    ignoring("snd_pcm_prepare", api_.prepare(pcm_));
    return taken;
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
    snd_pcm_sw_params_free(sw);
    snd_pcm_hw_params_free(hw);
    return error;
}

bool Worker::open() {
    std::uint32_t result = MMSYSERR_NOERROR;
    if (const int error = api_.open(&pcm_, d_.pcmName.c_str()); error < 0 || pcm_ == nullptr) {
        shared_.log("snd_pcm_open \"" + d_.pcmName + "\": " + snd_strerror(error));
        pcm_ = nullptr;
        result = MMSYSERR_NODRIVER;
    } else if (const int error = configure(); error < 0) {
        shared_.log("the format of the file", error);
        result = WAVERR_BADFORMAT;
    } else {
        const std::vector<unsigned> positions =
            channelPositions(d_.layout.channelMask, d_.format.nChannels);
        if (!positions.empty()) {
            // Where the PCM takes no channel map (the pulse plugin, a file),
            // its own order stands, as for every other player.
            // snd_pcm_chmap_t: the count, then the positions.
            std::vector<unsigned> map{static_cast<unsigned>(positions.size())};
            map.insert(map.end(), positions.begin(), positions.end());
            const int error =
                api_.setChmap(pcm_, reinterpret_cast<const snd_pcm_chmap_t*>(map.data()));
            if (error < 0 && error != -ENXIO) {
                shared_.log("snd_pcm_set_chmap", error);
            }
        }
        if (shared_.serverSuspect && !serverTakesAudio()) {
            result = MMSYSERR_NODRIVER;  // no keying for a stream nobody plays
        }
    }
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

void Worker::play() {
    if (open()) {
        lastProgress_ = Clock::now();
        for (;;) {
            bool reset = false;
            bool draining = false;
            const std::size_t frameBytes = d_.format.nBlockAlign;
            {
                std::unique_lock lock(d_.mutex);
                d_.deadline = NO_DEADLINE;
                d_.changed.wait(lock, [&] {
                    return d_.ended() || d_.quitting || d_.resetRequested ||
                           pending_.size() >= frameBytes || !d_.queue.empty() ||
                           d_.state == State::Draining;
                });
                if (d_.ended() || d_.quitting) {
                    break;
                }
                reset = d_.resetRequested;
                d_.resetRequested = false;
                if (reset) {
                    pending_.clear();
                } else {
                    // Blocks until a refill's worth is at hand, so that one
                    // write fills what the server took during a sleep: the
                    // program refills them while ALSA plays what came
                    // before, and reads the file no further ahead than that.
                    while (pending_.size() < refillBytes() && !d_.queue.empty()) {
                        WAVEHDR* header = d_.queue.front();
                        d_.queue.pop_front();
                        const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
                        pending_.insert(pending_.end(), data, data + header->dwBufferLength);
                        header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
                        d_.post(MM_WOM_DONE, reinterpret_cast<LParam>(header));
                    }
                }
                draining = d_.state == State::Draining;
            }
            if (reset) {
                if (!arm(Clock::now() + milliseconds(AlsaWaveOutput::STALL_MS))) {
                    break;
                }
                ignoring("snd_pcm_drop", api_.drop(pcm_));
                dropped_ = true;
                lastProgress_ = Clock::now();
                continue;
            }
            if (pending_.size() >= d_.format.nBlockAlign) {
                if (!writePending()) {
                    failNow();
                    break;
                }
                continue;
            }
            if (draining) {
                // Blocking, the drain returns once the sound server has
                // played the last sample: the moment to unkey.
                if (!dropped_) {
                    // What is buffered, and then as long as a stall may last.
                    const auto buffered = milliseconds(std::min<std::uint64_t>(
                        LATENCY_US / 1000, writtenFrames_ * 1000 / d_.format.nSamplesPerSec));
                    const auto stall =
                        flowing_ ? milliseconds(AlsaWaveOutput::STALL_MS) : START_STALL;
                    if (!arm(Clock::now() + buffered + stall)) {
                        break;
                    }
                    ignoring("snd_pcm_nonblock", api_.nonblock(pcm_, 0));
                    // A failed drain still ends the transmission: what was
                    // played is all there will be.
                    ignoring("snd_pcm_drain", api_.drain(pcm_));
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
                break;
            }
        }
    }
}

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

// Writes what is pending as far as ALSA's buffer has room, and sleeps once it
// is full until a period of it is free; false when the device failed.
bool Worker::writePending() {
    const std::size_t frameBytes = d_.format.nBlockAlign;
    const auto deadline = [&] {
        return !flowing_ && fullSince_ ? *fullSince_ + START_STALL
                                       : lastProgress_ + milliseconds(AlsaWaveOutput::STALL_MS);
    };
    if (Clock::now() >= deadline() || !arm(deadline())) {
        return false;  // the sound server takes nothing: treat it as gone
    }
    if (dropped_) {
        ignoring("snd_pcm_prepare", api_.prepare(pcm_));
        dropped_ = false;
    }
    const auto frames = static_cast<snd_pcm_uframes_t>(pending_.size() / frameBytes);
    const snd_pcm_sframes_t written = api_.writei(pcm_, pending_.data(), frames);
    if (written > 0) {
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(
                                              static_cast<std::size_t>(written) * frameBytes));
        lastProgress_ = Clock::now();
        writtenFrames_ += static_cast<snd_pcm_uframes_t>(written);
        if (!flowing_ && fullSince_) {
            flowing_ = true;
            shared_.serverSuspect = false;
        }
        if (static_cast<snd_pcm_uframes_t>(written) < frames) {
            // The buffer is full: no write until the next refill.
            if (!fullSince_) {
                fullSince_ = lastProgress_;
            }
            waitForRoom(deadline());
        }
        return true;
    }
    if (written == 0 || written == -EAGAIN) {
        if (!fullSince_) {
            fullSince_ = Clock::now();
        }
        waitForRoom(deadline());
        return true;
    }
    if (written == -EPIPE) {
        // Ran dry while audio was still to come: silence went on the air.
        shared_.count(&AlsaStatistics::underruns);
    }
    const int error = api_.recover(pcm_, static_cast<int>(written));
    if (error < 0) {
        shared_.log("snd_pcm_writei", static_cast<int>(written));
    }
    return error >= 0;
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

}  // namespace

AlsaWaveOutput::AlsaWaveOutput(MessagePoster& poster, std::unique_ptr<AlsaApi> api,
                               std::string pcmName)
    : poster_(poster),
      shared_(std::make_shared<Shared>(std::move(api))),
      pcmName_(std::move(pcmName)) {}

namespace {

void ignoreAlsaError(const char*, int, const char*, int, const char*, va_list) {}

// Sets this thread's own handler of ALSA's complaints. Looked up by name:
// Debian 12's alsa-lib declares it without C linkage, so a direct call does
// not link from C++.
void silenceAlsaOnThisThread() {
    using SetLocal = snd_local_error_handler_t (*)(snd_local_error_handler_t);
    if (auto* setLocal =
            reinterpret_cast<SetLocal>(::dlsym(RTLD_DEFAULT, "snd_lib_error_set_local"))) {
        setLocal(ignoreAlsaError);
    }
}

}  // namespace

void AlsaWaveOutput::warmUp() {
    if (warmUp_.joinable()) {
        return;
    }
    std::string name = pcmName_;
    warmUp_ = std::thread([shared = shared_, name] {
        nameThisThread("sound-warm-up");
        silenceAlsaOnThisThread();
        snd_pcm_t* pcm = nullptr;
        if (shared->api->open(&pcm, name.c_str()) >= 0 && pcm != nullptr) {
            shared->api->close(pcm);
        }
        std::lock_guard lock(shared->warmUpMutex);
        shared->warmUpDone = true;
        shared->warmUpChanged.notify_all();
    });
}

AlsaWaveOutput::~AlsaWaveOutput() {
    const auto until = Clock::now() + milliseconds(EXIT_WAIT_MS);
    if (warmUp_.joinable()) {
        bool done = false;
        {
            std::unique_lock lock(shared_->warmUpMutex);
            done =
                shared_->warmUpChanged.wait_until(lock, until, [&] { return shared_->warmUpDone; });
        }
        if (done) {
            warmUp_.join();
        } else {
            warmUp_.detach();  // held by a stalled server; it owns what it uses
        }
    }
    std::lock_guard guard(devicesMutex_);
    for (auto& [handle, device] : devices_) {
        std::lock_guard lock(device->mutex);
        device->quitting = true;
        device->windows = nullptr;  // the window goes with the program
        if (!device->ended()) {
            device->state = State::Failed;
        }
        device->wake();
    }
    for (auto& [handle, device] : devices_) {
        if (device->watch.joinable()) {
            device->watch.join();
        }
        bool done = false;
        {
            std::unique_lock lock(device->mutex);
            done = device->changed.wait_until(lock, until, [&] { return device->workerDone; });
        }
        if (done) {
            device->worker.join();
        } else {
            device->worker.detach();  // held by a stalled server; it owns what it uses
        }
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
    d.worker = std::thread([owned, shared] { Worker(*owned, *shared).run(); });
    d.watch = std::thread([owned, shared] { watch(*owned, *shared); });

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
