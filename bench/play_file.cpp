// Plays one wave file through the ALSA wave output and the program's block
// streamer, and prints what it cost: CPU time, the delay from the end of the
// audio to MM_WOM_CLOSE, and underruns.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "app/sender.h"
#include "platform/alsa/alsa_wave_output.h"
#include "platform/posix/posix_files.h"
#include "support/no_devices.h"
#include "support/posted_messages.h"
#include "transmit/block_streamer.h"
#include "wave/wave_header.h"

using namespace quarn;
using namespace quarn::platform;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: play_file FILE.wav\n");
        return 2;
    }
    quarn::testing::PostedMessages posted;
    quarn::testing::NoPorts ports;
    quarn::testing::NoChooser chooser;
    PosixFiles files;
    AlsaWaveOutput output(posted, std::make_unique<AlsaApi>());
    Platform platform{posted, ports, files, chooser, output};
    auto sender = std::make_unique<Sender>(platform);
    std::optional<OpenWaveFile> opened = openWaveFile(files, argv[1]);
    if (!opened) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const double seconds =
        static_cast<double>(opened->header.dataSize) / opened->header.byteRate;
    sender->state.waveFile = opened->file;
    const WaveFormat format = makeWaveFormat(opened->header);
    const auto begun = std::chrono::steady_clock::now();
    if (output.open(&sender->state.device, format, 1) != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "the device refused the file\n");
        return 1;
    }
    prepareBlocks(*sender, format);
    std::chrono::steady_clock::time_point closed{};
    while (auto m = posted.next(std::chrono::seconds(30))) {
        if (m->message == MM_WOM_OPEN) {
            onDeviceOpen(*sender, 1);
        } else if (m->message == MM_WOM_DONE) {
            onBlockDone(*sender, 1, m->lParam);
        } else if (m->message == MM_WOM_CLOSE) {
            closed = m->at;
            onDeviceClose(*sender, 1);
            break;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double wall = std::chrono::duration<double>(closed - begun).count();
    std::printf("audio %.3f s, played in %.3f s, close %+.0f ms after the audio's length, "
                "CPU %.3f s (%.2f%%), underruns %d\n",
                seconds, wall, (wall - seconds) * 1000, cpu, 100 * cpu / wall,
                output.statistics().underruns);
    return 0;
}
