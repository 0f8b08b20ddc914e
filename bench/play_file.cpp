// SPDX-License-Identifier: GPL-3.0-or-later
// Plays one wave file through the ALSA wave output and the program's block
// streamer, and prints what it cost: CPU time, the delay from the end of the
// audio to MM_WOM_CLOSE, and underruns.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "dialog/sender.h"
#include "backends/alsa/alsa_wave_output.h"
#include "backends/alsa/sound_stream_name.h"
#include "backends/posix/posix_files.h"
#include "support/no_devices.h"
#include "support/posted_messages.h"
#include "support/streamer_run.h"

using namespace quarn;
using namespace quarn::platform;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: play_file FILE.wav\n");
        return 2;
    }
    nameSoundStreams(programStreamName());  // the stream the program plays
    quarn::testing::PostedMessages posted;
    quarn::testing::NoPorts ports;
    quarn::testing::NoChooser chooser;
    PosixFiles files;
    AlsaWaveOutput output(posted, std::make_unique<AlsaApi>());
    Platform platform{posted, ports, files, chooser, output};
    const quarn::testing::StreamerRun run = quarn::testing::runStreamer(posted, platform, argv[1]);
    if (!run.fileOpened || run.openResult != MMSYSERR_NOERROR || !run.closed) {
        std::fprintf(stderr, "could not play %s\n", argv[1]);
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double wall = std::chrono::duration<double>(run.closedAt - run.openedAt).count();
    const double seconds = run.seconds;
    std::printf(
        "audio %.3f s, played in %.3f s, close %+.0f ms after the audio's length, "
        "CPU %.3f s (%.2f%%), underruns %d\n",
        seconds, wall, (wall - seconds) * 1000, cpu, 100 * cpu / wall,
        output.statistics().underruns);
    return 0;
}
