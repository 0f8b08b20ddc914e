// The ALSA wave output through a "file" PCM with a "null" slave, named as
// the default PCM in this test's own HOME/.asoundrc: the bytes ALSA was
// given are in a file, exactly, and no sound card is needed.
#include "platform/alsa/alsa_wave_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/sender.h"
#include "platform/posix/posix_files.h"
#include "support/no_devices.h"
#include "support/posted_messages.h"
#include "support/streamer_run.h"
#include "support/temp_dir.h"
#include "transmit/block_streamer.h"
#include "wave/wave_header.h"

namespace quarn {
namespace {

using namespace platform;
using quarn::testing::TempDir;

// The directory is made on the first call and kept until the process ends, so the ALSA
// configuration and the played file outlast each fixture object, whose own dir lasts for one test.
TempDir& home() {
    static TempDir dir;
    return dir;
}

std::string playedFile() {
    return home().path("played.raw");
}

// The bytes from offset `from` to the end. A file that can't be opened reads as empty, and an
// offset at or past the end gives an empty result, because an iterator moved beyond end() would be
// undefined.
std::vector<std::uint8_t> bytesOf(const std::string& path, std::size_t from = 0) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    return from >= all.size()
               ? std::vector<std::uint8_t>()
               : std::vector<std::uint8_t>(all.begin() + static_cast<long>(from), all.end());
}

// Calls that fail once a number of writes have gone through, as a sound card
// that is pulled out, or that stop taking audio, as a stalled sound server.
class FailingAlsa final : public AlsaApi {
public:
    enum class Mode { Fails, Stalls };
    FailingAlsa(Mode mode, int goodWrites) : mode_(mode), goodWrites_(goodWrites) {}
    snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) override {
        // The count drops on refused calls too. With goodWrites 2, the first two calls see 2 and 1
        // and go through; the third sees 0, is refused and leaves -1.
        if (goodWrites_-- > 0) {
            return AlsaApi::writei(pcm, data, frames);
        }
        return mode_ == Mode::Fails ? -EIO : -EAGAIN;
    }
    int wait(snd_pcm_t* pcm, int timeoutMs) override {
        // The count is 0 after the last good write, so waiting still works then. Only a refused
        // write makes it negative, and from there each wait reports a timeout at once, without
        // sleeping.
        return goodWrites_ >= 0 ? AlsaApi::wait(pcm, timeoutMs) : 0;
    }

private:
    Mode mode_;
    int goodWrites_;
};

struct Outcome {
    std::uint32_t openResult = MMSYSERR_ERROR;
    int dones = 0;
    bool closed = false;
    std::vector<std::uint8_t> played;
};

// Plays a wave file through the program's block streamer, as a Start would.
class AlsaPlayback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The temporary stream is closed at the end of this statement, so the configuration is
        // complete before HOME points at it. "truncate true" starts the played file afresh at each
        // open of the PCM, which keeps one playback's bytes out of the next; "raw" adds no header
        // to them.
        std::ofstream(home().path(".asoundrc"))
            << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << playedFile()
            << "\"\n  format \"raw\"\n  truncate true\n}\n";
        ::setenv("HOME", home().root().c_str(), 1);
    }

    // Runs one whole transmission on a device of its own. The played file is read while that
    // device object still exists, so its bytes must be written by the time the streamer run ends.
    // After a refused open the file may still hold an earlier playback, so check openResult before
    // played.
    Outcome play(const std::string& path, std::unique_ptr<AlsaApi> api = nullptr,
                 const std::function<void(Sender&)>& onDeviceOpened = {}) {
        AlsaWaveOutput output(posted, api ? std::move(api) : std::make_unique<AlsaApi>());
        Platform platform{posted, ports, files, chooser, output};
        const quarn::testing::StreamerRun run =
            quarn::testing::runStreamer(posted, platform, path, onDeviceOpened);
        EXPECT_TRUE(run.fileOpened);
        if (run.openResult == MMSYSERR_NOERROR) {
            EXPECT_TRUE(run.fileClosed);
        }
        return {run.openResult, run.dones, run.closed, bytesOf(playedFile())};
    }

    quarn::testing::PostedMessages posted;
    quarn::testing::NoPorts ports;
    quarn::testing::NoChooser chooser;
    PosixFiles files;
    TempDir dir;
};

TEST_F(AlsaPlayback, BytesHandedToAlsaAreTheFilesSamplesExactly) {
    const struct {
        const char* name;
        const char* format;
        // 44 is 12 bytes of RIFF header, 8 + 16 of format chunk and 8 of data chunk header. The
        // other formats have an 18-byte format chunk and a 12-byte fact chunk: 12 + 26 + 12 + 8 =
        // 58.
        std::size_t sampleStart;  // where sox put the samples
    } cases[] = {
        {"8-bit mono", "-r 8000 -c 1 -b 8 -e unsigned-integer", 44},
        {"16-bit stereo", "-r 44100 -c 2 -b 16 -e signed-integer", 44},
        {"24-bit mono", "-r 48000 -c 1 -b 24 -e signed-integer", 44},
        {"32-bit float stereo", "-r 22050 -c 2 -b 32 -e floating-point", 58},
        {"mu-law", "-r 8000 -c 1 -e mu-law", 58},
        {"A-law", "-r 8000 -c 1 -e a-law", 58},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path(std::string(c.name) + ".wav");
        // The format is given twice, for the null input and for the output file. The path is
        // quoted because the case names contain spaces.
        const std::string command = std::string("sox -q ") + c.format + " -n -t wavpcm " +
                                    c.format + " '" + path + "' synth 3 sine 300-900";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Outcome outcome = play(path);
        ASSERT_EQ(outcome.openResult, MMSYSERR_NOERROR);
        EXPECT_TRUE(outcome.closed);
        const std::vector<std::uint8_t> samples = bytesOf(path, c.sampleStart);
        // Beyond two blocks, at least one has to be refilled and queued again. The smallest case,
        // 3 s of 8000 one-byte samples, has 24000 bytes.
        ASSERT_GT(samples.size(), 8192u * 2) << "more than two blocks";
        EXPECT_EQ(outcome.played.size(), samples.size());
        EXPECT_TRUE(outcome.played == samples) << "the bytes differ";
        // One notice for each block, rounded up for a short last one: 24000 bytes give (24000 +
        // 8191) / 8192 = 3.
        EXPECT_EQ(outcome.dones, static_cast<int>((samples.size() + 8191) / 8192));
    }
}

TEST_F(AlsaPlayback, FormatsThatDoNotAgreeWithThemselvesAreRefused) {
    // Each row breaks one rule and keeps the other fields in step where it can. In the first,
    // 16-bit stereo needs an alignment of 4, not 2, while the byte rate still matches the stated 2
    // x 8000.
    const struct {
        const char* name;
        std::uint16_t tag, channels, bits, align;
        std::uint32_t rate, byteRate;
    } cases[] = {
        {"block alignment off", 1, 2, 16, 2, 8000, 16000},
        {"byte rate off", 1, 1, 16, 2, 8000, 8000},
        {"12 bits", 1, 1, 12, 2, 8000, 16000},
        {"no channels", 1, 0, 16, 0, 8000, 0},
        {"no rate", 1, 1, 16, 2, 0, 0},
        {"unknown format", 99, 1, 16, 2, 8000, 16000},
        {"16-bit mu-law", 7, 1, 16, 2, 8000, 16000},
    };
    PosixFiles files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaveFormat format;
        format.wFormatTag = c.tag;
        format.nChannels = c.channels;
        format.wBitsPerSample = c.bits;
        format.nBlockAlign = c.align;
        format.nSamplesPerSec = c.rate;
        format.nAvgBytesPerSec = c.byteRate;
        AlsaWaveOutput output(posted, std::make_unique<AlsaApi>());
        WaveOutHandle device = NO_DEVICE;
        EXPECT_EQ(output.open(&device, format, 1), WAVERR_BADFORMAT);
        EXPECT_EQ(device, NO_DEVICE);
    }
    // Checked once after the loop, so a late message from any of the cases is caught.
    EXPECT_FALSE(posted.next(std::chrono::milliseconds(50)).has_value()) << "nothing posted";
}

TEST_F(AlsaPlayback, DeviceThatFailsOrStallsReturnsItsBlocksAndCloses) {
    // 200000 bytes take 25 blocks, so a device that gives up after two writes stops far short of
    // the end.
    const std::string path =
        dir.write("long.wav", quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 200000, 200000));
    for (const auto mode : {FailingAlsa::Mode::Fails, FailingAlsa::Mode::Stalls}) {
        SCOPED_TRACE(mode == FailingAlsa::Mode::Fails ? "fails" : "stalls");
        const auto begun = std::chrono::steady_clock::now();
        const Outcome outcome = play(path, std::make_unique<FailingAlsa>(mode, 2));
        ASSERT_EQ(outcome.openResult, MMSYSERR_NOERROR);
        EXPECT_TRUE(outcome.closed) << "MM_WOM_CLOSE came, so the window unkeys";
        EXPECT_LT(outcome.played.size(), 200000u);
        EXPECT_GE(outcome.dones, 2) << "both blocks came back";
        if (mode == FailingAlsa::Mode::Stalls) {
            // Only a lower bound: the device must keep trying for the whole stall time before it
            // gives up.
            EXPECT_GE(std::chrono::steady_clock::now() - begun,
                      std::chrono::milliseconds(AlsaWaveOutput::STALL_MS));
        }
    }
}

TEST_F(AlsaPlayback, ResetReturnsEveryBlockAtOnceAndTheDeviceThenCloses) {
    const std::string path =
        dir.write("long.wav", quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 200000, 200000));
    WaveOutput* device = nullptr;
    AlsaWaveOutput output(posted, std::make_unique<AlsaApi>());
    device = &output;
    Platform platform{posted, ports, files, chooser, output};
    // Stop as soon as the device is open: no refill after it, the queue dropped.
    const quarn::testing::StreamerRun run =
        quarn::testing::runStreamer(posted, platform, path, [device](Sender& sender) {
            // The flag goes up before the reset, so it is already set when the returned blocks are
            // handled.
            sender.state.stopRequested = 1;
            EXPECT_EQ(device->reset(sender.state.device), MMSYSERR_NOERROR);
        });
    // Each of the two blocks comes back once; a refill after the stop would raise the count.
    EXPECT_EQ(run.dones, 2);
    EXPECT_TRUE(run.closed);
    EXPECT_TRUE(run.fileClosed);
    // Some audio may have been written before the reset, so only a bound can be tested.
    EXPECT_LT(bytesOf(playedFile()).size(), 200000u);
}

}  // namespace
}  // namespace quarn
