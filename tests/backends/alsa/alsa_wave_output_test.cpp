// SPDX-License-Identifier: GPL-3.0-or-later
// The ALSA wave output through a "file" PCM with a "null" slave, named as
// the default PCM in this test's own HOME/.asoundrc: the bytes ALSA was
// given are in a file, exactly, and no sound card is needed.
#include "backends/alsa/alsa_wave_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "backends/posix/posix_files.h"
#include "devices/wave_header.h"
#include "dialog/sender.h"
#include "handlers/block_streamer.h"
#include "support/captured_stderr.h"
#include "support/no_devices.h"
#include "support/posted_messages.h"
#include "support/streamer_run.h"
#include "support/temp_dir.h"
#include "support/timed_output.h"
#include "support/wave_files.h"

namespace quarn {
namespace {

using namespace platform;
using quarn::testing::TempDir;
using quarn::testing::WaveFileKind;

TempDir& home() {
    static TempDir dir;
    return dir;
}

std::string playedFile() {
    return home().path("played.raw");
}

std::vector<std::uint8_t> bytesOf(const std::string& path, std::size_t from = 0) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    return from >= all.size()
               ? std::vector<std::uint8_t>()
               : std::vector<std::uint8_t>(all.begin() + static_cast<long>(from), all.end());
}

// Writes that fail once a number of them have gone through, as a sound card
// that is pulled out.
class FailingAlsa final : public AlsaApi {
public:
    explicit FailingAlsa(int goodWrites) : goodWrites_(goodWrites) {}
    snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) override {
        return goodWrites_-- > 0 ? AlsaApi::writei(pcm, data, frames) : -EIO;
    }

private:
    int goodWrites_;
};

// Holds calls of one kind until the test opens it, as a stalled sound server
// holds them (the pulse plugin waits on the server inside open, start, drop,
// drain and close).
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        if (!blockedAt_) {
            blockedAt_ = std::chrono::steady_clock::now();
        }
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // When the first call was held, waiting for it up to `timeout`.
    std::optional<std::chrono::steady_clock::time_point> blockedAt(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return blockedAt_.has_value(); });
        return blockedAt_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::optional<std::chrono::steady_clock::time_point> blockedAt_;
};

enum class Held { Open, Write, Drop, Drain, Close };

class StalledAlsa final : public AlsaApi {
public:
    // Holds the call after `before` calls of its kind have gone through.
    StalledAlsa(std::shared_ptr<Gate> gate, Held held, int before = 0)
        : gate_(std::move(gate)), held_(held), before_(before) {}
    int open(snd_pcm_t** pcm, const char* name) override {
        hold(Held::Open);
        return AlsaApi::open(pcm, name);
    }
    snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) override {
        hold(Held::Write);
        return AlsaApi::writei(pcm, data, frames);
    }
    int drop(snd_pcm_t* pcm) override {
        hold(Held::Drop);
        return AlsaApi::drop(pcm);
    }
    int drain(snd_pcm_t* pcm) override {
        hold(Held::Drain);
        return AlsaApi::drain(pcm);
    }
    int close(snd_pcm_t* pcm) override {
        hold(Held::Close);
        return AlsaApi::close(pcm);
    }

private:
    void hold(Held call) {
        if (call == held_ && before_-- <= 0) {
            gate_->pass();
        }
    }
    std::shared_ptr<Gate> gate_;
    Held held_;
    int before_;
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
        std::ofstream(home().path(".asoundrc"))
            << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << playedFile()
            << "\"\n  format \"raw\"\n  truncate true\n}\n";
        ::setenv("HOME", home().root().c_str(), 1);
    }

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
        const std::string command = std::string("sox -q ") + c.format + " -n -t wavpcm " +
                                    c.format + " '" + path + "' synth 3 sine 300-900";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Outcome outcome = play(path);
        ASSERT_EQ(outcome.openResult, MMSYSERR_NOERROR);
        EXPECT_TRUE(outcome.closed);
        const std::vector<std::uint8_t> samples = bytesOf(path, c.sampleStart);
        ASSERT_GT(samples.size(), 8192u * 2) << "more than two blocks";
        EXPECT_EQ(outcome.played.size(), samples.size());
        EXPECT_TRUE(outcome.played == samples) << "the bytes differ";
        EXPECT_EQ(outcome.dones, static_cast<int>((samples.size() + 8191) / 8192));
    }
}

TEST_F(AlsaPlayback, EveryKindOfFileHandsAlsaItsDataChunkAndNothingAfterIt) {
    const std::vector<WaveFileKind> kinds = quarn::testing::makeWaveFileKinds(dir);
    ASSERT_EQ(kinds.size(), 34u) << "sox made each of its files";
    for (const WaveFileKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_GT(kind.data.size(), 8192u) << "more than one block";
        const Outcome outcome = play(kind.path);
        ASSERT_EQ(outcome.openResult, MMSYSERR_NOERROR);
        EXPECT_TRUE(outcome.closed);
        EXPECT_EQ(outcome.played.size(), kind.data.size());
        EXPECT_TRUE(outcome.played == kind.data) << "the bytes differ";
    }
}

// Files whose format no sample format of ALSA says: refused before any
// stream is opened, as the window then reports.
TEST_F(AlsaPlayback, ExtensibleFilesOfOtherSampleKindsAreRefused) {
    using quarn::testing::extensibleChunk;
    const Guid pcm = subFormatGuid(WAVE_FORMAT_PCM);
    const Guid ieeeFloat = subFormatGuid(WAVE_FORMAT_IEEE_FLOAT);
    const struct {
        const char* name;
        quarn::testing::Chunk format;
    } cases[] = {
        {"A-law sub-format", extensibleChunk(1, 8000, 8, 8, 0x4, subFormatGuid(WAVE_FORMAT_ALAW))},
        {"AC-3 sub-format", extensibleChunk(2, 8000, 16, 16, 0x3, subFormatGuid(0x2000))},
        {"no valid bits", extensibleChunk(2, 8000, 16, 0, 0x3, pcm)},
        {"more valid bits than the container", extensibleChunk(1, 8000, 24, 25, 0x4, pcm)},
        {"float with fewer valid bits", extensibleChunk(1, 8000, 32, 24, 0x4, ieeeFloat)},
        {"12-bit container", extensibleChunk(1, 8000, 12, 12, 0x4, pcm)},
        {"a reserved speaker bit", extensibleChunk(2, 8000, 16, 16, 0x40003, pcm)},
        {"SPEAKER_ALL", extensibleChunk(2, 8000, 16, 16, 0x80000000, pcm)},
        {"cbSize too small for the extension", extensibleChunk(2, 8000, 16, 16, 0x3, pcm, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(
            "refused.wav",
            quarn::testing::riffFile({c.format, {"data", quarn::testing::samplePattern(100)}}));
        const Outcome outcome = play(path);
        EXPECT_EQ(outcome.openResult, WAVERR_BADFORMAT);
        EXPECT_EQ(outcome.dones, 0);
    }
    EXPECT_FALSE(posted.next(std::chrono::milliseconds(50)).has_value()) << "nothing posted";
}

// What the PCM was asked for as the channels' speakers, and what it said.
class ChannelMapAlsa final : public AlsaApi {
public:
    explicit ChannelMapAlsa(std::vector<std::vector<unsigned>>& asked, std::vector<int>& results)
        : asked_(asked), results_(results) {}
    int setChmap(snd_pcm_t* pcm, const snd_pcm_chmap_t* map) override {
        asked_.emplace_back(map->pos, map->pos + map->channels);
        results_.push_back(AlsaApi::setChmap(pcm, map));
        return results_.back();
    }

private:
    std::vector<std::vector<unsigned>>& asked_;
    std::vector<int>& results_;
};

TEST_F(AlsaPlayback, ChannelMaskBecomesTheChannelMapAskedOfAlsa) {
    const struct {
        const char* name;
        std::uint16_t channels;
        std::uint32_t mask;
        std::vector<std::vector<unsigned>> asked;
    } cases[] = {
        {"stereo", 2, 0x3, {{SND_CHMAP_FL, SND_CHMAP_FR}}},
        {"5.1 in the file's order",
         6,
         0x3F,
         {{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_RL, SND_CHMAP_RR}}},
        {"5.1 with side speakers",
         6,
         0x60F,
         {{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_SL, SND_CHMAP_SR}}},
        {"quadraphonic", 4, 0x33, {{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_RL, SND_CHMAP_RR}}},
        {"fewer speakers than channels",
         4,
         0x7,
         {{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC, SND_CHMAP_UNKNOWN}}},
        {"more speakers than channels", 3, 0x3F, {{SND_CHMAP_FL, SND_CHMAP_FR, SND_CHMAP_FC}}},
        {"no speakers named", 3, 0, {}},
        {"one channel is the whole signal", 1, 0x4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(
            "mask.wav", quarn::testing::riffFile(
                            {quarn::testing::extensibleChunk(c.channels, 8000, 16, 16, c.mask,
                                                             subFormatGuid(WAVE_FORMAT_PCM)),
                             {"data", quarn::testing::samplePattern(c.channels * 200u)}}));
        std::vector<std::vector<unsigned>> asked;
        std::vector<int> results;
        const Outcome outcome = play(path, std::make_unique<ChannelMapAlsa>(asked, results));
        ASSERT_EQ(outcome.openResult, MMSYSERR_NOERROR);
        EXPECT_EQ(asked, c.asked);
        // A PCM without channel maps (this file PCM) plays in its own order.
        EXPECT_EQ(outcome.played.size(), c.channels * 200u);
        for (const int result : results) {
            std::printf("%s: snd_pcm_set_chmap gave %d\n", c.name, result);
        }
    }
}

TEST_F(AlsaPlayback, FormatsThatDoNotAgreeWithThemselvesAreRefused) {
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
    EXPECT_FALSE(posted.next(std::chrono::milliseconds(50)).has_value()) << "nothing posted";
}

// ALSA's own lines at a failed open (several, at every interval) are folded
// into one line of the program's log, said once.
TEST(AlsaComplaints, AreOneLineOfTheLogOnce) {
    quarn::testing::PostedMessages posted;
    WaveFormat format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.nAvgBytesPerSec = 16000;
    format.nBlockAlign = 2;
    format.wBitsPerSample = 16;
    ::testing::internal::CaptureStderr();
    {
        AlsaWaveOutput output(posted, std::make_unique<AlsaApi>(), "quarn_no_such_pcm");
        for (int i = 0; i < 3; ++i) {
            WaveOutHandle device = NO_DEVICE;
            output.open(&device, format, 1);
            posted.next(std::chrono::milliseconds(500));
        }
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("ALSA lib"), std::string::npos) << "ALSA's own form: " << log;
    const std::string said = "sound device: ALSA says ";
    const std::size_t first = log.find(said);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("quarn_no_such_pcm", first), std::string::npos) << log;
    const std::string line = log.substr(first, log.find('\n', first) - first);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once: " << log;
}

TEST_F(AlsaPlayback, DeviceThatFailsReturnsItsBlocksAndCloses) {
    const std::string path =
        dir.write("long.wav", quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 200000, 200000));
    ::testing::internal::CaptureStderr();
    const Outcome outcome = play(path, std::make_unique<FailingAlsa>(2));
    const std::string log =
        quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(outcome.openResult, MMSYSERR_NOERROR);
    EXPECT_TRUE(outcome.closed) << "MM_WOM_CLOSE came, so the window unkeys";
    EXPECT_LT(outcome.played.size(), 200000u);
    EXPECT_GE(outcome.dones, 2) << "both blocks came back";
    // The operator's log says why, in ALSA's words, once.
    const std::string line = "quarn-sender: sound device: snd_pcm_writei: Input/output error\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// A sound server that stops answering in the middle of an ALSA call: the
// program's calls into the device return at once, and the device reports its
// close by its deadline, although the call never returns while the test runs.
TEST_F(AlsaPlayback, StalledServerNeverHoldsTheProgramAndTheDeviceClosesByItsDeadline) {
    using std::chrono::milliseconds;
    const std::string path =
        dir.write("long.wav", quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 200000, 200000));
    const struct {
        const char* name;
        Held held;
        int before;
        bool stopAtOpen;
        milliseconds deadline;  // from the held call to the close notice
    } cases[] = {
        {"a write held", Held::Write, 2, false, milliseconds(AlsaWaveOutput::STALL_MS)},
        {"the drain held", Held::Drain, 0, false, milliseconds(AlsaWaveOutput::STALL_MS + 200)},
        {"Stop's drop held", Held::Drop, 0, true, milliseconds(AlsaWaveOutput::STALL_MS)},
        {"the close held, after the drain", Held::Close, 0, false, milliseconds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        auto output = std::make_unique<AlsaWaveOutput>(
            posted, std::make_unique<StalledAlsa>(gate, c.held, c.before));
        quarn::testing::TimedOutput timed(*output);
        Platform platform{posted, ports, files, chooser, timed};
        const quarn::testing::StreamerRun run =
            quarn::testing::runStreamer(posted, platform, path, [&](Sender& sender) {
                if (c.stopAtOpen) {
                    sender.state.transmission.stopRequested = true;
                    timed.reset(sender.state.transmission.device);
                }
            });
        ASSERT_EQ(run.openResult, MMSYSERR_NOERROR);
        ASSERT_TRUE(run.closed) << "MM_WOM_CLOSE came, so the window unkeys";
        EXPECT_TRUE(run.fileClosed);
        const auto blockedAt = gate->blockedAt(milliseconds(1000));
        ASSERT_TRUE(blockedAt.has_value()) << "the call was held";
        EXPECT_LE(run.closedAt - *blockedAt, c.deadline + milliseconds(100));
        EXPECT_LT(timed.longest, milliseconds(50)) << "no call of the program waited";

        // The next transmission opens a new stream while the old one is held.
        if (c.held == Held::Close) {
            const quarn::testing::StreamerRun again =
                quarn::testing::runStreamer(posted, platform, path);
            EXPECT_EQ(again.openResult, MMSYSERR_NOERROR);
            EXPECT_TRUE(again.closed);
        }
        // The program ends while the call is still held: its exit waits 1 s at most.
        const auto ending = std::chrono::steady_clock::now();
        output.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - ending,
                  milliseconds(AlsaWaveOutput::EXIT_WAIT_MS + 200));
        gate->open();  // the server answers again: the worker left behind ends
        std::this_thread::sleep_for(milliseconds(100));
        while (posted.next(milliseconds(0))) {
        }
    }
}

TEST_F(AlsaPlayback, OpenThatGetsNoAnswerFailsInTimeAndDoesNotPileUp) {
    using std::chrono::milliseconds;
    WaveFormat format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.nAvgBytesPerSec = 16000;
    format.nBlockAlign = 2;
    format.wBitsPerSample = 16;
    auto gate = std::make_shared<Gate>();
    AlsaWaveOutput output(posted, std::make_unique<StalledAlsa>(gate, Held::Open, 0));
    WaveOutHandle device = NO_DEVICE;
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(output.open(&device, format, 1), MMSYSERR_NODRIVER);
    EXPECT_LE(std::chrono::steady_clock::now() - begun,
              milliseconds(AlsaWaveOutput::OPEN_WAIT_MS + 50));
    EXPECT_EQ(device, NO_DEVICE);
    // While that open is still held, a second is refused at once.
    begun = std::chrono::steady_clock::now();
    EXPECT_EQ(output.open(&device, format, 1), MMSYSERR_NODRIVER);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, milliseconds(50));
    EXPECT_FALSE(posted.next(milliseconds(50)).has_value()) << "nothing posted for no device";
    // The server answers again: the held stream is closed, and a new open works.
    gate->open();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(output.open(&device, format, 1), MMSYSERR_NOERROR);
    const std::optional<quarn::testing::Posted> opened = posted.next(milliseconds(1000));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->message, MM_WOM_OPEN);
    EXPECT_EQ(output.close(device), MMSYSERR_NOERROR);
    const std::optional<quarn::testing::Posted> closed = posted.next(milliseconds(1000));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->message, MM_WOM_CLOSE);
}

// The warm-up's open held by a server that never answers: the program's exit
// waits for it no longer than for a device's worker.
TEST_F(AlsaPlayback, WarmUpHeldByAStalledServerDoesNotHoldTheExit) {
    using std::chrono::milliseconds;
    auto gate = std::make_shared<Gate>();
    std::optional<AlsaWaveOutput> output;
    output.emplace(posted, std::make_unique<StalledAlsa>(gate, Held::Open, 0));
    output->warmUp();
    ASSERT_TRUE(gate->blockedAt(milliseconds(2000)).has_value()) << "the warm-up opens";
    const auto begun = std::chrono::steady_clock::now();
    output.reset();
    EXPECT_LE(std::chrono::steady_clock::now() - begun,
              milliseconds(AlsaWaveOutput::EXIT_WAIT_MS + 200));
    gate->open();  // the thread left behind finishes
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(posted.next(milliseconds(50)).has_value()) << "a warm-up posts nothing";
}

// A server that opens streams but plays nothing (PipeWire's plugin with its
// server stopped): once a transmission has failed, the next open checks
// that the server takes audio, and fails rather than key for dead air.
class SilentServerAlsa final : public AlsaApi {
public:
    explicit SilentServerAlsa(std::shared_ptr<std::atomic<bool>> playing)
        : playing_(std::move(playing)) {}
    // A short write fits in the buffer; a transmission's runs into the dead
    // server and fails.
    snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) override {
        if (*playing_) {
            return AlsaApi::writei(pcm, data, frames);
        }
        if (frames > QUEUED) {
            return -EIO;
        }
        queued_ = true;
        return static_cast<snd_pcm_sframes_t>(frames);
    }
    int start(snd_pcm_t* pcm) override { return *playing_ ? AlsaApi::start(pcm) : 0; }
    // Room in the buffer: nothing that was written is ever taken.
    snd_pcm_sframes_t avail(snd_pcm_t* pcm) override {
        if (*playing_) {
            return AlsaApi::avail(pcm);
        }
        return queued_ ? ROOM - QUEUED : ROOM;
    }
    // Nobody keeps the stream's time: its clock stands.
    int delay(snd_pcm_t* pcm, snd_pcm_sframes_t* frames) override {
        if (*playing_) {
            return AlsaApi::delay(pcm, frames);
        }
        *frames = queued_ ? static_cast<snd_pcm_sframes_t>(QUEUED) : 0;
        return 0;
    }

private:
    static constexpr snd_pcm_sframes_t ROOM = 1600;
    static constexpr snd_pcm_uframes_t QUEUED = 80;
    std::shared_ptr<std::atomic<bool>> playing_;
    bool queued_ = false;
};

TEST_F(AlsaPlayback, AfterAFailureAnOpenFailsWhileTheServerTakesNothing) {
    const std::string path =
        dir.write("long.wav", quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 200000, 200000));
    auto playing = std::make_shared<std::atomic<bool>>(false);
    AlsaWaveOutput output(posted, std::make_unique<SilentServerAlsa>(playing));
    Platform platform{posted, ports, files, chooser, output};
    // The first transmission fails at its first write.
    quarn::testing::StreamerRun run = quarn::testing::runStreamer(posted, platform, path);
    ASSERT_EQ(run.openResult, MMSYSERR_NOERROR);
    EXPECT_TRUE(run.closed);
    // The next one finds no server that plays: no device, so no keying.
    const auto begun = std::chrono::steady_clock::now();
    run = quarn::testing::runStreamer(posted, platform, path);
    EXPECT_EQ(run.openResult, MMSYSERR_NODRIVER);
    EXPECT_LE(std::chrono::steady_clock::now() - begun,
              std::chrono::milliseconds(AlsaWaveOutput::OPEN_WAIT_MS + 50));
    // Once it plays again, so does the next transmission, whole.
    *playing = true;
    run = quarn::testing::runStreamer(posted, platform, path);
    EXPECT_EQ(run.openResult, MMSYSERR_NOERROR);
    EXPECT_TRUE(run.closed);
    // The check's period of silence came before the open, so before keying.
    const std::vector<std::uint8_t> played = bytesOf(playedFile());
    const std::vector<std::uint8_t> samples = bytesOf(path, 44);
    ASSERT_GE(played.size(), samples.size());
    const auto start = played.end() - static_cast<std::ptrdiff_t>(samples.size());
    EXPECT_TRUE(std::equal(start, played.end(), samples.begin())) << "the file, whole";
    EXPECT_TRUE(std::all_of(played.begin(), start, [](std::uint8_t b) { return b == 0; }))
        << "nothing but silence before it";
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
            sender.state.transmission.stopRequested = true;
            EXPECT_EQ(device->reset(sender.state.transmission.device), MMSYSERR_NOERROR);
        });
    EXPECT_EQ(run.dones, 2);
    EXPECT_TRUE(run.closed);
    EXPECT_TRUE(run.fileClosed);
    EXPECT_LT(bytesOf(playedFile()).size(), 200000u);
}

}  // namespace
}  // namespace quarn
