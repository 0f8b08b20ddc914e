// SPDX-License-Identifier: GPL-3.0-or-later
// Plays one wave file through one ALSA wave output, kept for the tool's
// life as the program keeps its own, once for every line read on standard
// input, so that a script can make a fault between transmissions and the
// next open sees what the last device went through (a failed device makes
// the next open probe the server first). For every line it writes to SPANS
// "<open> <close> <result>": CLOCK_REALTIME microseconds of the device's open
// and of its MM_WOM_CLOSE (0 when it did not open), and "ok", "failed"
// (closed by a failure) or "refused <code>". With TRACE given, every ALSA
// call is logged there with its moment and result.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "dialog/sender.h"
#include "backends/alsa/alsa_wave_output.h"
#include "backends/posix/posix_files.h"
#include "support/no_devices.h"
#include "support/posted_messages.h"
#include "support/streamer_run.h"

using namespace quarn;
using namespace quarn::platform;

namespace {

long long realtimeMicros(std::chrono::steady_clock::time_point at) {
    const auto now = std::chrono::system_clock::now();
    const auto ago = std::chrono::steady_clock::now() - at;
    return std::chrono::duration_cast<std::chrono::microseconds>((now - ago).time_since_epoch())
        .count();
}

long long nowMicros() {
    return realtimeMicros(std::chrono::steady_clock::now());
}

// Logs each call's start, end and result; avail() only when its answer
// changes by a period or more, or it fails, since the worker asks often.
class TracingAlsaApi final : public AlsaApi {
public:
    explicit TracingAlsaApi(std::FILE* log) : log_(log) {}

    int open(snd_pcm_t** pcm, const char* name) override {
        const long long t = nowMicros();
        const int r = AlsaApi::open(pcm, name);
        line(t, "open", r);
        return r;
    }
    int hwParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) override {
        const long long t = nowMicros();
        const int r = AlsaApi::hwParams(pcm, params);
        snd_pcm_uframes_t buffer = 0;
        snd_pcm_uframes_t period = 0;
        snd_pcm_get_params(pcm, &buffer, &period);
        std::lock_guard lock(mutex_);
        std::fprintf(log_, "%lld %lld hwParams %d buffer=%lu period=%lu\n", t, nowMicros(), r,
                     static_cast<unsigned long>(buffer), static_cast<unsigned long>(period));
        std::fflush(log_);
        return r;
    }
    snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) override {
        const long long t = nowMicros();
        const snd_pcm_sframes_t r = AlsaApi::writei(pcm, data, frames);
        std::lock_guard lock(mutex_);
        std::fprintf(log_, "%lld %lld writei(%lu) %ld state=%d\n", t, nowMicros(),
                     static_cast<unsigned long>(frames), static_cast<long>(r),
                     static_cast<int>(snd_pcm_state(pcm)));
        std::fflush(log_);
        return r;
    }
    int recover(snd_pcm_t* pcm, int error) override {
        const long long t = nowMicros();
        const int r = AlsaApi::recover(pcm, error);
        line(t, "recover", r);
        return r;
    }
    int start(snd_pcm_t* pcm) override {
        const long long t = nowMicros();
        const int r = AlsaApi::start(pcm);
        line(t, "start", r);
        return r;
    }
    snd_pcm_sframes_t avail(snd_pcm_t* pcm) override {
        const long long t = nowMicros();
        const snd_pcm_sframes_t r = AlsaApi::avail(pcm);
        if (r < 0 || r < lastAvail_ - 480 || r > lastAvail_ + 480) {
            line(t, "avail", r);
            lastAvail_ = r;
        }
        return r;
    }
    int drop(snd_pcm_t* pcm) override {
        const long long t = nowMicros();
        const int r = AlsaApi::drop(pcm);
        line(t, "drop", r);
        return r;
    }
    int prepare(snd_pcm_t* pcm) override {
        const long long t = nowMicros();
        const int r = AlsaApi::prepare(pcm);
        line(t, "prepare", r);
        return r;
    }
    int drain(snd_pcm_t* pcm) override {
        const long long t = nowMicros();
        const int r = AlsaApi::drain(pcm);
        line(t, "drain", r);
        return r;
    }
    int close(snd_pcm_t* pcm) override {
        const long long t = nowMicros();
        const int r = AlsaApi::close(pcm);
        line(t, "close", r);
        lastAvail_ = -1000000;
        return r;
    }

private:
    void line(long long start, const char* call, long r) {
        std::lock_guard lock(mutex_);
        std::fprintf(log_, "%lld %lld %s %ld\n", start, nowMicros(), call, r);
        std::fflush(log_);
    }
    std::FILE* log_;
    std::mutex mutex_;
    long lastAvail_ = -1000000;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: send_on_request FILE.wav SPANS [TRACE] <requests\n");
        return 2;
    }
    std::FILE* spans = std::fopen(argv[2], "w");
    std::FILE* trace = argc == 4 ? std::fopen(argv[3], "w") : nullptr;
    if (spans == nullptr || (argc == 4 && trace == nullptr)) {
        std::perror("send_on_request");
        return 1;
    }
    quarn::testing::PostedMessages posted;
    quarn::testing::NoPorts ports;
    quarn::testing::NoChooser chooser;
    PosixFiles files;
    std::unique_ptr<AlsaApi> api =
        trace != nullptr ? std::make_unique<TracingAlsaApi>(trace) : std::make_unique<AlsaApi>();
    AlsaWaveOutput output(posted, std::move(api));
    Platform platform{posted, ports, files, chooser, output};
    std::string request;
    while (std::getline(std::cin, request)) {
        const AlsaStatistics before = output.statistics();
        const quarn::testing::StreamerRun run =
            quarn::testing::runStreamer(posted, platform, argv[1]);
        const AlsaStatistics after = output.statistics();
        if (!run.fileOpened) {
            std::fprintf(stderr, "could not open %s\n", argv[1]);
            return 1;
        }
        if (run.openResult != MMSYSERR_NOERROR) {
            std::fprintf(spans, "%lld 0 refused %u\n", realtimeMicros(run.openedAt),
                         run.openResult);
        } else {
            std::fprintf(spans, "%lld %lld %s\n", realtimeMicros(run.openedAt),
                         run.closed ? realtimeMicros(run.closedAt) : 0LL,
                         !run.closed                           ? "unclosed"
                         : after.failures != before.failures   ? "failed"
                         : after.underruns != before.underruns ? "ok-underrun"
                                                               : "ok");
        }
        std::fflush(spans);
        std::printf("done\n");
        std::fflush(stdout);
    }
    std::fclose(spans);
    if (trace != nullptr) {
        std::fclose(trace);
    }
    return 0;
}
