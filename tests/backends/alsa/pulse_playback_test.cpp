// SPDX-License-Identifier: GPL-3.0-or-later
// The ALSA wave output in real time, through ALSA's pulse plugin into a
// PulseAudio null sink that this test starts; what the sink played is
// captured from its monitor. The sink runs at the file's own format and
// without rewinds, so the capture is bit-exact.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "backends/alsa/alsa_wave_output.h"
#include "backends/posix/posix_files.h"
#include "devices/wave_header.h"
#include "dialog/sender.h"
#include "handlers/block_streamer.h"
#include "support/child_processes.h"
#include "support/no_devices.h"
#include "support/posted_messages.h"
#include "support/streamer_run.h"
#include "support/temp_dir.h"
#include "support/timed_output.h"
#include "support/wave_files.h"

// The tests stream wave files through the ALSA output into a private PulseAudio daemon, record a
// sink's monitor with parec and search the recording for the file's sample bytes. The suite writes
// one ALSA configuration and starts one daemon, which the tests share through home(), server() and
// daemon_. A recorder has to run before the playback it captures and is stopped only some time
// after the close, so that neither end of the audio is lost. The last test stops and kills the
// daemon, and leaves a working one behind in daemon_.
extern char** environ;

namespace quarn {
namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

// Created on first use and kept for the whole process, because the daemon's socket, the ALSA
// configuration and the tests refer to the same folder.
quarn::testing::TempDir& home() {
    static quarn::testing::TempDir dir;
    return dir;
}
// The same path goes to the daemon as its socket= argument, so a restarted daemon is found at the
// address already written in .asoundrc.
std::string server() {
    return "unix:" + home().path("native");
}

using quarn::testing::spawn;
using quarn::testing::stop;

class PulsePlayback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string dir = home().root();
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", (dir + "/run").c_str(), 1);
        // pcm.sink:NAME plays into the sink of that name.
        std::ofstream(home().path(".asoundrc"))
            << "pcm.!default {\n  type pulse\n  server \"" << server()
            << "\"\n  device \"quarn\"\n}\n"
            << "pcm.sink {\n  @args [ NAME ]\n  @args.NAME { type string }\n  type pulse\n"
            << "  server \"" << server() << "\"\n  device $NAME\n}\n";
        startServer();
    }
    static void startServer() {
        daemon_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                         "--disallow-exit", "--use-pid-file=no",
                         "--load=module-native-protocol-unix socket=" + home().path("native") +
                             " auth-anonymous=1",
                         "--load=module-null-sink sink_name=quarn rate=8000 channels=1 "
                         "format=s16le norewinds=1",
                         // As it comes: 2 s of latency while nothing asks for less.
                         "--load=module-null-sink sink_name=slow"});
        for (int i = 0; i < 100; ++i) {
            if (answers()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static bool answers() {
        return std::system(("pactl --server=" + server() + " info >/dev/null 2>&1").c_str()) == 0;
    }
    static void TearDownTestSuite() { stop(daemon_); }
    void SetUp() override {
        if (!answers()) {
            GTEST_SKIP() << "the PulseAudio daemon did not start";
        }
    }
    static pid_t daemon_;
};

// Rate, format and channels equal those of the sink, so the server has nothing to convert, and
// --raw leaves out a file header: the capture is plain samples.
pid_t record(const std::string& captured) {
    return spawn({"parec", "--server=" + server(), "-d", "quarn.monitor", "--raw", "--format=s16le",
                  "--rate=8000", "--channels=1", "--latency-msec=50"},
                 captured);
}

// A file that cannot be opened gives an empty vector, which the searches then report as samples
// not found.
std::vector<std::uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// How often `part` occurs in `all`.
int occurrences(const std::vector<std::uint8_t>& all, const std::vector<std::uint8_t>& part) {
    // Matches do not overlap, as the search resumes behind the whole match: "aa" is found twice in
    // "aaaa", not three times. `part` must not be empty, since an empty range matches everywhere
    // and would never move the search on.
    int found = 0;
    for (auto at = all.begin();
         (at = std::search(at, all.end(), part.begin(), part.end())) != all.end();
         at += static_cast<std::ptrdiff_t>(part.size())) {
        ++found;
    }
    return found;
}
pid_t PulsePlayback::daemon_ = -1;

// What a command printed, without the line's end.
std::string output(const std::string& command) {
    std::string text = quarn::testing::commandOutput(command);
    // The module index printed by pactl is pasted into a later shell command, where a trailing
    // line end would be in the way.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

TEST_F(PulsePlayback, FilePlaysInRealTimeAndClosesAfterItsLastSample) {
    quarn::testing::TempDir dir;
    const std::size_t dataBytes = 48000;  // 3 s of 16-bit mono at 8000 a second
    const std::vector<std::uint8_t> file =
        quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, dataBytes, dataBytes);
    const std::string path = dir.write("three.wav", file);
    const std::string captured = dir.path("captured.raw");
    const pid_t recorder = record(captured);
    ASSERT_GT(recorder, 0);
    // Gives parec time to connect; a monitor delivers only what is played while it is being
    // recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    quarn::testing::PostedMessages posted;
    quarn::testing::NoPorts ports;
    quarn::testing::NoChooser chooser;
    PosixFiles files;
    AlsaWaveOutput output(posted, std::make_unique<AlsaApi>());
    Platform platform{posted, ports, files, chooser, output};
    const quarn::testing::StreamerRun run = quarn::testing::runStreamer(posted, platform, path);
    ASSERT_TRUE(run.closed);
    // The last samples are still on their way through the monitor and parec when the close
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop(recorder);

    // The samples appear in the capture once, whole, bit for bit.
    std::ifstream in(captured, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    // 44 bytes is the plain PCM header: 12 for RIFF and WAVE, 24 for the format chunk, 8 for the
    // data chunk's own header.
    const std::vector<std::uint8_t> samples(file.begin() + 44, file.end());
    const auto found = std::search(all.begin(), all.end(), samples.begin(), samples.end());
    // Has to end the test here, because the tail computed next would lie beyond the end of the
    // capture if nothing was found.
    ASSERT_NE(found, all.end()) << "the file's samples are not in the capture whole";
    const auto tail = found + static_cast<std::ptrdiff_t>(samples.size());
    EXPECT_TRUE(std::all_of(tail, all.end(), [](std::uint8_t b) { return b == 0; }))
        << "nothing after the last sample";

    // 3 s of audio: the close comes once they are heard, and promptly.
    const double played = std::chrono::duration<double>(run.closedAt - run.openedAt).count();
    std::printf("played 3.000 s of audio; MM_WOM_CLOSE %.3f s after the open\n", played);
    // A null sink that has fallen behind catches up faster than real time,
    // so its 3 s of audio can take a little less wall time: 50 ms of slack.
    EXPECT_GE(played, 3.0 - 0.05) << "not before the audio has been heard";
    // Together with the check above, the close must fall between 2.95 s and 3.25 s after the open.
    EXPECT_LE(played, 3.0 + 0.2 + 0.05) << "within the buffer's latency and 50 ms";
}

// Every kind of file whose samples the server takes (all but 64-bit float),
// each on a null sink of its own format and of the channel map that ALSA's
// pulse plugin gives its streams: the sink plays the data chunk once, bit
// for bit, and nothing after it but silence.
TEST_F(PulsePlayback, EveryKindOfFileReachesTheSinkAsItsDataChunk) {
    quarn::testing::TempDir dir;
    const std::vector<quarn::testing::WaveFileKind> kinds = quarn::testing::makeWaveFileKinds(dir);
    ASSERT_EQ(kinds.size(), 34u) << "sox made each of its files";
    int played = 0;
    for (const quarn::testing::WaveFileKind& kind : kinds) {
        if (kind.isFloat && kind.bits == 64) {
            continue;
        }
        SCOPED_TRACE(kind.name);
        // For example, 24-bit integer samples give "s24le" and 8-bit ones the unsigned "u8".
        const std::string format = kind.isFloat     ? "float32le"
                                   : kind.bits == 8 ? "u8"
                                                    : "s" + std::to_string(kind.bits) + "le";
        const char* map = kind.channels == 1   ? "mono"
                          : kind.channels == 2 ? "front-left,front-right"
                          : kind.channels == 3 ? "front-left,front-right,aux0"
                                               : "front-left,front-right,rear-left,rear-right,"
                                                 "front-center,lfe";
        const std::string sinkFormat = "rate=" + std::to_string(quarn::testing::KIND_RATE) +
                                       " channels=" + std::to_string(kind.channels) +
                                       " format=" + format + " channel_map=" + map;
        // The counter moves only for kinds that are played, so the sinks are kind0, kind1 and so
        // on without gaps, and no name is used twice.
        const std::string sink = "kind" + std::to_string(played++);
        // pactl prints the index of the module it loaded, which is needed below to unload it;
        // empty output means the sink was not made.
        const std::string module = output("pactl --server=" + server() +
                                          " load-module module-null-sink sink_name=" + sink + " " +
                                          sinkFormat + " norewinds=1");
        ASSERT_FALSE(module.empty()) << "the sink " << sinkFormat;
        const std::string captured = dir.path(sink + ".raw");
        const pid_t recorder =
            spawn({"parec", "--server=" + server(), "-d", sink + ".monitor", "--raw",
                   "--format=" + format, "--rate=" + std::to_string(quarn::testing::KIND_RATE),
                   "--channels=" + std::to_string(kind.channels),
                   std::string("--channel-map=") + map, "--latency-msec=20"},
                  captured);
        ASSERT_GT(recorder, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        quarn::testing::PostedMessages posted;
        quarn::testing::NoPorts ports;
        quarn::testing::NoChooser chooser;
        PosixFiles files;
        // "sink:kind0" opens pcm.sink from .asoundrc with NAME set to kind0. From this line on,
        // `output` is the device and hides the function of that name, so the call that loads the
        // sink has to come earlier.
        AlsaWaveOutput output(posted, std::make_unique<AlsaApi>(), "sink:" + sink);
        Platform platform{posted, ports, files, chooser, output};
        const quarn::testing::StreamerRun run =
            quarn::testing::runStreamer(posted, platform, kind.path);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop(recorder);
        EXPECT_EQ(std::system(("pactl --server=" + server() + " unload-module " + module).c_str()),
                  0);
        EXPECT_EQ(run.openResult, MMSYSERR_NOERROR);
        EXPECT_TRUE(run.closed);

        const std::vector<std::uint8_t> all = bytesOf(captured);
        EXPECT_EQ(occurrences(all, kind.data), 1) << "the data chunk, whole, once";
        const auto found = std::search(all.begin(), all.end(), kind.data.begin(), kind.data.end());
        // The count above is an EXPECT and lets the test go on, so a missing chunk must be caught
        // before stepping past it.
        if (found != all.end()) {
            // Unsigned 8-bit samples rest at their midpoint, 0x80; signed and float samples rest
            // at zero bytes.
            const std::uint8_t silence = kind.bits == 8 ? 0x80 : 0;
            EXPECT_TRUE(std::all_of(found + static_cast<std::ptrdiff_t>(kind.data.size()),
                                    all.end(), [&](std::uint8_t b) { return b == silence; }))
                << "nothing after the last sample";
        }
    }
}

// The sound server stops answering in the middle of a transmission, or dies:
// the device reports its close within the stall limit, no call of the
// program waits on the server meanwhile, and once a server answers again the
// next transmission carries the whole file.
TEST_F(PulsePlayback, StoppedOrKilledServerEndsTheTransmissionAndTheNextOneIsWhole) {
    using std::chrono::milliseconds;
    quarn::testing::TempDir dir;
    const std::vector<std::uint8_t> longFile =
        quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 64000, 64000);  // 4 s
    const std::string longPath = dir.write("four.wav", longFile);
    std::vector<std::uint8_t> shortFile =
        quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 8000, 0);
    for (int i = 0; i < 8000; ++i) {
        // The values run from 1 to 251 and are never 0, so the samples cannot be mistaken for
        // silence: i = 0 gives 4, i = 35 gives 249 and i = 36 wraps to 5.
        shortFile.push_back(static_cast<std::uint8_t>((i * 7 + 3) % 251 + 1));
    }
    const std::string shortPath = dir.write("half.wav", shortFile);
    const std::vector<std::uint8_t> shortSamples(shortFile.begin() + 44, shortFile.end());

    const struct {
        const char* name;
        // SIGSTOP leaves the connection open but unanswered, while SIGKILL closes it, so the
        // output meets both a silent and a vanished server.
        int signal;
    } cases[] = {{"stopped for 5 s", SIGSTOP}, {"killed, a new server started", SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(answers());
        quarn::testing::PostedMessages posted;
        quarn::testing::NoPorts ports;
        quarn::testing::NoChooser chooser;
        PosixFiles files;
        // One output object serves both transmissions of a case, so the second shows that the
        // device recovers without being built anew.
        AlsaWaveOutput output(posted, std::make_unique<AlsaApi>());
        // The platform gets this wrapper in place of the output, so that the program's calls are
        // timed on their way to the device.
        quarn::testing::TimedOutput timed(output);
        Platform platform{posted, ports, files, chooser, timed};

        Clock::time_point faultAt;
        std::thread fault;
        const quarn::testing::StreamerRun run =
            quarn::testing::runStreamer(posted, platform, longPath, [&](Sender&) {
                // The wait runs in its own thread, as sleeping in the callback would hold up the
                // streamer and with it the transmission under test.
                fault = std::thread([&] {
                    std::this_thread::sleep_for(milliseconds(1000));
                    faultAt = Clock::now();
                    ::kill(daemon_, c.signal);
                });
            });
        // The join also makes faultAt readable here, as the other thread writes it without a lock.
        fault.join();
        ASSERT_TRUE(run.closed) << "the device reported its close";
        const double afterFault = std::chrono::duration<double>(run.closedAt - faultAt).count();
        std::printf("%s: MM_WOM_CLOSE %.3f s after the fault\n", c.name, afterFault);
        EXPECT_LE(afterFault, 2.2) << "unkeyed within 2.2 s of the fault";
        EXPECT_LT(timed.longest, milliseconds(50)) << "no call of the program waited";

        if (c.signal == SIGSTOP) {
            // Sleeps only for what is left of the 5 s since the fault: a close after 2 s leaves
            // about 3 s. A negative remainder returns at once.
            std::this_thread::sleep_for(milliseconds(5000) - (Clock::now() - faultAt));
            ::kill(daemon_, SIGCONT);
        } else {
            // Reaps the killed daemon before startServer overwrites daemon_, the only record of
            // its pid.
            int status = 0;
            ::waitpid(daemon_, &status, 0);
            startServer();
        }
        // Without a working server the check of the next transmission would say nothing about the
        // output.
        ASSERT_TRUE(answers());
        const std::string captured = dir.path(std::string("after-") + c.name + ".raw");
        const pid_t recorder = record(captured);
        std::this_thread::sleep_for(milliseconds(500));
        const quarn::testing::StreamerRun next =
            quarn::testing::runStreamer(posted, platform, shortPath);
        std::this_thread::sleep_for(milliseconds(300));
        stop(recorder);
        EXPECT_EQ(next.openResult, MMSYSERR_NOERROR);
        EXPECT_TRUE(next.closed);
        // Exactly one match rules out both a file cut short and one played again after the
        // recovery.
        EXPECT_EQ(occurrences(bytesOf(captured), shortSamples), 1)
            << "the next transmission carries the whole file once";
    }
}

// A sink as PulseAudio's null sink comes, at 2 s of latency while nothing
// asks for less, takes a new stream's first audio only once it has played
// the silence it rendered ahead: a slow sink, not a dead server. Each
// transmission plays whole and is not cut, and after a server that was
// stopped in the middle of one the next transmission opens and plays whole.
TEST_F(PulsePlayback, ASlowSinkPlaysEachTransmissionWholeAndRecoversAfterAStall) {
    using std::chrono::milliseconds;
    quarn::testing::TempDir dir;
    std::vector<std::vector<std::uint8_t>> samples;
    std::vector<std::string> paths;
    for (int k = 0; k < 3; ++k) {  // 0.5 s each, 16-bit stereo at the sink's 44100 a second
        std::vector<std::uint8_t> file =
            quarn::testing::waveBytes("RIFF", 1, 2, 44100, 16, 88200, 0);
        for (int i = 0; i < 88200; ++i) {
            file.push_back(static_cast<std::uint8_t>((i * 7 + 3 + 50 * k) % 251 + 1));
        }
        samples.emplace_back(file.begin() + 44, file.end());
        paths.push_back(dir.write("half" + std::to_string(k) + ".wav", file));
    }
    std::vector<std::uint8_t> silent = quarn::testing::waveBytes("RIFF", 1, 2, 44100, 16, 35280, 0);
    silent.resize(silent.size() + 35280, 0);  // 0.2 s of silence
    const std::string silentPath = dir.write("silent.wav", silent);
    const std::string captured = dir.path("slow.raw");
    // A recorder that asks for a long latency, so that the sink keeps its own.
    const pid_t recorder =
        spawn({"parec", "--server=" + server(), "-d", "slow.monitor", "--raw", "--format=s16le",
               "--rate=44100", "--channels=2", "--latency-msec=2000"},
              captured);
    ASSERT_GT(recorder, 0);
    std::this_thread::sleep_for(milliseconds(500));

    quarn::testing::PostedMessages posted;
    quarn::testing::NoPorts ports;
    quarn::testing::NoChooser chooser;
    PosixFiles files;
    AlsaWaveOutput output(posted, std::make_unique<AlsaApi>(), "sink:slow");
    Platform platform{posted, ports, files, chooser, output};
    // The monitor loses the start of the first stream after a recorder came.
    quarn::testing::runStreamer(posted, platform, silentPath);
    for (int k = 0; k < 2; ++k) {
        const quarn::testing::StreamerRun run =
            quarn::testing::runStreamer(posted, platform, paths[static_cast<std::size_t>(k)]);
        EXPECT_EQ(run.openResult, MMSYSERR_NOERROR) << k;
        EXPECT_TRUE(run.closed) << k;
    }
    EXPECT_EQ(output.statistics().failures, 0) << "no transmission was cut";

    // The server stops for 3 s in the middle of a transmission: it is cut;
    // the next one, once the server goes on, opens and plays whole.
    std::thread fault;
    const std::string longPath =
        dir.write("long.wav", quarn::testing::waveBytes("RIFF", 1, 2, 44100, 16, 705600, 705600));
    const quarn::testing::StreamerRun cut =
        quarn::testing::runStreamer(posted, platform, longPath, [&](Sender&) {
            fault = std::thread([&] {
                std::this_thread::sleep_for(milliseconds(2500));
                ::kill(daemon_, SIGSTOP);
                std::this_thread::sleep_for(milliseconds(3000));
                ::kill(daemon_, SIGCONT);
            });
        });
    fault.join();
    EXPECT_TRUE(cut.closed);
    EXPECT_EQ(output.statistics().failures, 1) << "the stalled transmission was cut";
    ASSERT_TRUE(answers());
    const quarn::testing::StreamerRun next =
        quarn::testing::runStreamer(posted, platform, paths[2]);
    EXPECT_EQ(next.openResult, MMSYSERR_NOERROR) << "the next interval opens";
    EXPECT_TRUE(next.closed);
    EXPECT_EQ(output.statistics().failures, 1) << "and is not cut";
    std::this_thread::sleep_for(milliseconds(500));
    stop(recorder);
    const std::vector<std::uint8_t> all = bytesOf(captured);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        EXPECT_EQ(occurrences(all, samples[k]), 1) << "transmission " << k << " whole, once";
    }
}

}  // namespace
}  // namespace quarn
