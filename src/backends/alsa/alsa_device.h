// SPDX-License-Identifier: GPL-3.0-or-later
// What the threads of an ALSA wave output share. A Device is one open
// device: the program's thread (alsa_wave_output.cpp), its worker
// (alsa_worker.cpp) and its watchdog (alsa_watchdog.cpp) read and change it
// only under its mutex, which nobody holds across an ALSA call. Shared is
// what every device of the output uses, and what a worker left inside a
// stalled call still needs once the output has gone. Their methods run on
// whichever of those threads calls them.
#pragma once

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "backends/alsa/alsa_wave_output.h"
#include "platform/log.h"

namespace quarn::platform {

namespace alsa {

using Clock = std::chrono::steady_clock;
inline constexpr auto NO_DEADLINE = Clock::time_point::max();

enum class State { Opening, Playing, Draining, Closed, Failed };

// Names the calling thread as top -H and /proc show it (15 characters at most).
inline void nameThisThread(const char* name) {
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

}  // namespace alsa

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
        logLine(Severity::Error, "sound device: " + what);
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
            logLine(Severity::Info, "sound device: a transmission played to its end again");
        }
    }
};

// Its methods are called with its mutex held.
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
    alsa::State state = alsa::State::Opening;
    // Null once nobody may be told anything more: after a failure was
    // reported, or when the output goes.
    MessagePoster* windows = nullptr;
    std::uint32_t openResult = MMSYSERR_NOERROR;
    std::deque<WAVEHDR*> queue;  // written, not yet copied out
    bool resetRequested = false;
    bool quitting = false;
    // The worker's ALSA call in progress must have returned by then.
    alsa::Clock::time_point deadline = alsa::NO_DEADLINE;
    // The deadline the watchdog sleeps until: a later one needs no wake-up.
    alsa::Clock::time_point watchWakes = alsa::NO_DEADLINE;
    bool workerDone = false;
    // open() gave up waiting for this one: its worker may still be inside
    // the open, held by a stalled server.
    bool openAbandoned = false;
    alsa::Wakeup wakeup;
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
    bool ended() const { return state == alsa::State::Closed || state == alsa::State::Failed; }
    // The device has failed: every block back, the close reported now.
    void fail(Shared& shared) {
        if (ended()) {
            return;
        }
        const bool opened = state != alsa::State::Opening;
        state = alsa::State::Failed;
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

}  // namespace quarn::platform
