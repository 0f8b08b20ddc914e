// The duration of a fresh process's first wave output open (Start's), PCM
// "default", with or without the warm-up having run before it: prints
// milliseconds. bench/first_open.sh runs it in new processes and prints medians.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/alsa/alsa_wave_output.h"
#include "platform/alsa/sound_stream_name.h"
#include "support/posted_messages.h"

using namespace quarn;
using namespace quarn::platform;

namespace {

// Tells when the warm-up has closed its PCM.
class ClosingAlsa final : public AlsaApi {
public:
    // The library's close returns before the flag is set, so a waiter that wakes knows the PCM is
    // really gone. The mutex is taken only after that call, and a slow close never holds it.
    int close(snd_pcm_t* pcm) override {
        const int result = AlsaApi::close(pcm);
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
        return result;
    }
    // The condition is tested before sleeping, so a close that came before this call is not
    // missed. Gives false when five seconds pass without one.
    bool waitClosed() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const bool warm = argc == 2 && std::strcmp(argv[1], "warm") == 0;
    if (argc != 2 || (!warm && std::strcmp(argv[1], "cold") != 0)) {
        std::fprintf(stderr, "usage: first_open cold|warm\n");
        return 2;
    }
    nameSoundStreams(programStreamName());
    quarn::testing::PostedMessages posted;
    auto api = std::make_unique<ClosingAlsa>();
    // Taken before the move empties api; it stays good because output owns the object.
    ClosingAlsa& closing = *api;
    AlsaWaveOutput output(posted, std::move(api));
    // Waiting for the close keeps the warm-up's own open from overlapping the timed one.
    if (warm) {
        output.warmUp();
        if (!closing.waitClosed()) {
            std::fprintf(stderr, "the warm-up did not end\n");
            return 1;
        }
    }
    // The fields must agree: one channel of 16 bits is 2 bytes a frame, and 8000 frames a second
    // make 16000 bytes.
    WaveFormatExtensible format{};
    format.Format.wFormatTag = WAVE_FORMAT_PCM;
    format.Format.nChannels = 1;
    format.Format.nSamplesPerSec = 8000;
    format.Format.nAvgBytesPerSec = 16000;
    format.Format.nBlockAlign = 2;
    format.Format.wBitsPerSample = 16;
    WaveOutHandle device = NO_DEVICE;
    const auto begun = std::chrono::steady_clock::now();
    const std::uint32_t result = output.open(&device, format, 1);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "the open failed: %u\n", result);
        return 1;
    }
    // The figure is already taken, so neither call counts in it.
    output.reset(device);
    output.close(device);
    std::printf("%.2f\n", ms);
    return 0;
}
