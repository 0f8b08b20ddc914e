// SPDX-License-Identifier: GPL-3.0-or-later
// Plays one wave file COUNT times through the ALSA wave output and the
// program's block streamer, GAP_MS apart, and writes one line a transmission
// to SPANS: "<open> <close>", the CLOCK_REALTIME microseconds of the device's
// open and of its MM_WOM_CLOSE, the moment the program unkeys. With the
// monitor's capture, unkey_analysis.py turns them into unkey delays.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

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
    // The message's time is steady; the capture's clock is the realtime one.
    const auto now = std::chrono::system_clock::now();
    const auto ago = std::chrono::steady_clock::now() - at;
    return std::chrono::duration_cast<std::chrono::microseconds>((now - ago).time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: close_cycles FILE.wav COUNT GAP_MS SPANS\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    const auto gap = std::chrono::milliseconds(std::atoi(argv[3]));
    std::FILE* spans = std::fopen(argv[4], "w");
    if (spans == nullptr) {
        std::perror(argv[4]);
        return 1;
    }
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        quarn::testing::PostedMessages posted;
        quarn::testing::NoPorts ports;
        quarn::testing::NoChooser chooser;
        PosixFiles files;
        AlsaWaveOutput output(posted, std::make_unique<AlsaApi>());
        Platform platform{posted, ports, files, chooser, output};
        const quarn::testing::StreamerRun run =
            quarn::testing::runStreamer(posted, platform, argv[1]);
        if (!run.fileOpened || run.openResult != MMSYSERR_NOERROR || !run.closed) {
            std::fprintf(stderr, "could not play %s\n", argv[1]);
            ++failed;
        } else {
            std::fprintf(spans, "%lld %lld\n", realtimeMicros(run.openedAt),
                         realtimeMicros(run.closedAt));
            std::fflush(spans);
        }
        std::this_thread::sleep_for(gap);
    }
    std::fclose(spans);
    return failed == 0 ? 0 : 1;
}
