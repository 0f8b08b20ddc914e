// SPDX-License-Identifier: GPL-3.0-or-later
// The pulse wave output against real servers that each test starts for
// itself: PulseAudio with a null sink as it comes (2 s idle latency, rewinds
// on), one without rewinds (50 ms) and one that is suspended until a stream
// comes; and PipeWire through pipewire-pulse. What the sink played is
// captured from its monitor and timed by the server's clock (see
// monitor_capture.h), and checked against what the program was told.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "backends/pulse/device_run.h"
#include "backends/pulse/monitor_capture.h"
#include "backends/pulse/pulse_wave_output.h"
#include "backends/pulse/sound_server.h"

namespace quarn {
namespace {

using namespace platform;
using quarn::testing::Clock;
using quarn::testing::DeviceRun;
using quarn::testing::MonitorCapture;
using quarn::testing::NoticeBox;
using quarn::testing::RunOptions;
using quarn::testing::SoundServer;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

constexpr int SKIPPED = 77;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

WaveFormatExtensible pcm16(std::uint32_t rate, std::uint16_t channels) {
    WaveFormat f;
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = static_cast<std::uint16_t>(2 * channels);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// MS of 16-bit samples with no zero byte and no repeating pattern, so that
// they stand out of the silence and are found in one place only.
Bytes samples(int durationMs, std::uint32_t rate, std::uint16_t channels,
              std::uint32_t seed = 12345) {
    Bytes b(static_cast<std::size_t>(rate) * durationMs / 1000 * 2 * channels);
    std::uint32_t x = seed;
    for (auto& byte : b) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>((x >> 16) % 255 + 1);
    }
    return b;
}

// Where the file is in a capture.
struct Heard {
    bool once = false;            // the file's end found once, in order, nothing else sounding
    std::size_t missingHead = 0;  // bytes of its start that the monitor did not pass on
    std::size_t start = 0;        // where its first byte is (or would be) in the capture
    std::size_t end = 0;          // just after its last byte
};

Heard locate(const Bytes& capture, const Bytes& file) {
    Heard h;
    const std::size_t tail = std::min<std::size_t>(256, file.size());
    const auto last = std::search(capture.begin(), capture.end(),
                                  file.end() - static_cast<long>(tail), file.end());
    if (last == capture.end()) {
        return h;
    }
    h.end = static_cast<std::size_t>(last - capture.begin()) + tail;
    if (h.end < file.size()) {
        return h;
    }
    h.start = h.end - file.size();
    // Its bytes from the first that is there to the last, all of them.
    std::size_t k = file.size();
    while (k > 0 && capture[h.start + k - 1] == file[k - 1]) {
        --k;
    }
    h.missingHead = k;
    const auto silent = [](auto from, auto to) {
        return std::all_of(from, to, [](std::uint8_t b) { return b == 0; });
    };
    h.once = silent(capture.begin(), capture.begin() + static_cast<long>(h.start + k)) &&
             silent(capture.begin() + static_cast<long>(h.end), capture.end());
    return h;
}

struct ServerSuite : ::testing::Test {
    explicit ServerSuite(SoundServer::Kind kind) : server(kind) {}
    void SetUp() override {
        const std::string why = server.start();
        if (!why.empty()) {
            std::printf("SKIP: %s\n", why.c_str());
            GTEST_SKIP() << why;
        }
    }
    bool pipewire() const { return server.kind() == SoundServer::Kind::PipeWire; }

    // Plays FILE to SINK through a fresh output and checks what the sink played.
    void playsWhole(const std::string& sink, int durationMs, bool suspended, bool timed) {
        SCOPED_TRACE(sink + ", " + std::to_string(durationMs) + " ms");
        const std::uint32_t rate = server.rate();
        const Bytes file = samples(durationMs, rate, 2);
        if (suspended) {
            ASSERT_TRUE(server.waitForSinkState(sink, "SUSPENDED", milliseconds(5000)))
                << "the sink is suspended before the open";
        }
        MonitorCapture capture(sink, rate, 2, pipewire(), suspended);
        ASSERT_TRUE(capture.waitRecording(milliseconds(3000)));
        if (suspended) {
            // PulseAudio's monitor loses the start of the first stream after
            // a recorder connected: a silent one goes first, and the sink
            // is let suspend again.
            NoticeBox silentBox;
            PulseWaveOutput silent(silentBox, sink == server.defaultSink() ? "" : sink);
            quarn::testing::runDevice(silent, silentBox, pcm16(rate, 2),
                                      Bytes(static_cast<std::size_t>(rate) / 10 * 4, 0));
            ASSERT_TRUE(server.waitForSinkState(sink, "SUSPENDED", milliseconds(5000)))
                << "the sink is suspended again before the open";
        }
        // Idle again, at its own latency, with the recorder on it.
        std::this_thread::sleep_for(milliseconds(suspended ? 100 : 1500));
        NoticeBox box;
        PulseWaveOutput output(box, sink == server.defaultSink() ? "" : sink);
        const DeviceRun run = quarn::testing::runDevice(output, box, pcm16(rate, 2), file);
        ASSERT_EQ(run.openResult, MMSYSERR_NOERROR);
        ASSERT_TRUE(run.openedAt) << "MM_WOM_OPEN";
        ASSERT_TRUE(run.closedAt) << "MM_WOM_CLOSE";
        EXPECT_FALSE(run.noticeAfterClose);
        EXPECT_EQ(run.returned, run.written) << "every block returned";
        EXPECT_LT(run.longestCall, milliseconds(20)) << "no call of the program waited";
        if (suspended) {
            EXPECT_TRUE(capture.recorded()) << "the sink was resumed";
        }
        std::this_thread::sleep_for(milliseconds(pipewire() ? 300 : 600));

        const Bytes captured = capture.bytes();
        const Heard heard = locate(captured, file);
        if (const char* dump = std::getenv("QUARN_TEST_DUMP")) {
            const std::string base =
                std::string(dump) + "/" + sink + "-" + std::to_string(durationMs);
            std::ofstream(base + ".cap", std::ios::binary)
                .write(reinterpret_cast<const char*>(captured.data()),
                       static_cast<long>(captured.size()));
            std::ofstream(base + ".file", std::ios::binary)
                .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
        }
        ASSERT_TRUE(heard.once) << "the file's bytes once, in order, and nothing else (end at "
                                << heard.end << " of " << captured.size() << ", missing "
                                << heard.missingHead << ")";
        EXPECT_EQ(heard.missingHead, 0u) << "every byte on the monitor";
        const PulseStatistics stats = output.statistics();
        const std::optional<Clock::time_point> lastPlayed = capture.playedAt(heard.end);
        const std::optional<Clock::time_point> firstPlayed = capture.playedAt(heard.start);
        if (lastPlayed && firstPlayed) {
            std::printf(
                "%s %s, %d ms: open to first sample %.1f ms, last sample to close %.1f ms\n",
                stats.serverName.c_str(), sink.c_str(), durationMs,
                ms(*firstPlayed - *run.openedAt), ms(*run.closedAt - *lastPlayed));
        }
        if (timed) {
            // The monitor's clock is the sink's only where the sink keeps
            // one latency (see monitor_capture.h).
            ASSERT_TRUE(lastPlayed && firstPlayed) << capture.describeClock();
            EXPECT_LE(ms(*firstPlayed - *run.openedAt), 100)
                << "the first sample promptly after MM_WOM_OPEN";
            EXPECT_GE(ms(*firstPlayed - *run.openedAt), 0) << "nothing before MM_WOM_OPEN";
            EXPECT_GE(ms(*run.closedAt - *lastPlayed), 0)
                << "MM_WOM_CLOSE not before the last sample";
            EXPECT_LE(ms(*run.closedAt - *lastPlayed), 30)
                << "MM_WOM_CLOSE at most 30 ms after the last sample";
        }
        EXPECT_EQ(stats.bytesPlayed, file.size());
        EXPECT_EQ(run.playedAtClose, std::optional<std::uint64_t>(file.size()))
            << "a whole transmission says it played whole";
        EXPECT_EQ(stats.sinkName, sink);
        EXPECT_EQ(stats.underruns, 0);
        EXPECT_EQ(stats.failures, 0);
    }

    SoundServer server;
};

struct PulseAudioOutput : ServerSuite {
    PulseAudioOutput() : ServerSuite(SoundServer::Kind::PulseAudio) {}
};
struct PipeWireOutput : ServerSuite {
    PipeWireOutput() : ServerSuite(SoundServer::Kind::PipeWire) {}
};

// A 3 s file and the short ones, which a prebuffer or a long sink once held
// back until after the unkey.
TEST_F(PulseAudioOutput, EveryFilePlaysWholeBetweenOpenAndClose) {
    const struct {
        const char* sink;
        bool suspended;
        bool timed;
    } sinks[] = {{quarn::testing::PLAIN, false, false},
                 {quarn::testing::LOW, false, true},
                 {quarn::testing::SLEEPY, true, false}};
    for (const auto& s : sinks) {
        for (const int durationMs : {3000, 30, 100, 170}) {
            playsWhole(s.sink, durationMs, s.suspended, s.timed);
        }
    }
}

TEST_F(PipeWireOutput, EveryFilePlaysWholeBetweenOpenAndClose) {
    for (const int durationMs : {3000, 30, 100, 170}) {
        playsWhole("speakers", durationMs, false, true);
    }
}

// Transmissions back to back, each opened as soon as the last one closed,
// as the program sends at its shortest interval: each is heard whole on the
// sink's monitor. On PulseAudio's null sink as it comes, a stream that was
// on the sink when the last one left lost the start of its message there,
// though the sink's read index counted it played.
void backToBackEachWhole(SoundServer& server, const std::string& sink, bool pipewire) {
    constexpr int COUNT = 20;
    const std::uint32_t rate = server.rate();
    MonitorCapture capture(sink, rate, 2, pipewire);
    ASSERT_TRUE(capture.waitRecording(milliseconds(3000)));
    NoticeBox box;
    PulseWaveOutput output(box, sink == server.defaultSink() ? "" : sink);
    // The monitor loses the start of the first stream after a recorder came.
    quarn::testing::runDevice(output, box, pcm16(rate, 2),
                              Bytes(static_cast<std::size_t>(rate) / 10 * 4, 0));
    std::vector<Bytes> files;
    for (int i = 0; i < COUNT; ++i) {
        files.push_back(samples(500, rate, 2, 1000 + static_cast<std::uint32_t>(i)));
        const DeviceRun run = quarn::testing::runDevice(output, box, pcm16(rate, 2), files.back());
        ASSERT_TRUE(run.openedAt && run.closedAt) << "transmission " << i;
        EXPECT_EQ(run.playedAtClose, std::optional<std::uint64_t>(files.back().size()));
    }
    std::this_thread::sleep_for(milliseconds(pipewire ? 300 : 600));
    const Bytes captured = capture.bytes();
    int whole = 0;
    std::string lost;
    for (int i = 0; i < COUNT; ++i) {
        const Heard heard = locate(captured, files[static_cast<std::size_t>(i)]);
        if (heard.end != 0 && heard.missingHead == 0) {
            ++whole;
        } else {
            lost += " " + std::to_string(i) + " (" +
                    (heard.end == 0 ? std::string("its end not found")
                                    : std::to_string(heard.missingHead / 4 * 1000 / rate) +
                                          " ms of its start missing") +
                    ")";
        }
    }
    std::printf("%s %s: %d of %d back-to-back transmissions heard whole\n",
                output.statistics().serverName.c_str(), sink.c_str(), whole, COUNT);
    EXPECT_EQ(whole, COUNT) << "not whole on the monitor:" << lost;
}

TEST_F(PulseAudioOutput, BackToBackTransmissionsAreEachHeardWhole) {
    backToBackEachWhole(server, quarn::testing::PLAIN, false);
}

TEST_F(PipeWireOutput, BackToBackTransmissionsAreEachHeardWhole) {
    backToBackEachWhole(server, "speakers", true);
}

// The server stops answering in the middle of a transmission, or dies: the
// device returns its blocks and reports its close within 2 s (at once for a
// dead one), no call of the program waits meanwhile, nothing of the old
// stream is played once a stopped server goes on, and the next open plays a
// file whole on the server that answers then.
void serverFaultEndsTheTransmission(SoundServer& server, const std::string& sink, int signal) {
    const std::uint32_t rate = server.rate();
    const Bytes longFile = samples(4000, rate, 2);
    const Bytes shortFile = samples(300, rate, 2);
    const bool pipewire = server.kind() == SoundServer::Kind::PipeWire;
    NoticeBox box;
    PulseWaveOutput output(box, sink == server.defaultSink() ? "" : sink);
    Clock::time_point faultAt;
    std::thread fault;
    RunOptions options;
    options.atOpen = [&] {
        fault = std::thread([&] {
            std::this_thread::sleep_for(milliseconds(1000));
            faultAt = Clock::now();
            server.signal(signal);
        });
    };
    const DeviceRun run = quarn::testing::runDevice(output, box, pcm16(rate, 2), longFile, options);
    if (fault.joinable()) {
        fault.join();
    }
    ASSERT_TRUE(run.openedAt);
    ASSERT_TRUE(run.closedAt) << "the device reported its close";
    EXPECT_EQ(run.heldAtClose, 0) << "every block back before the close";
    EXPECT_LT(run.longestCall, milliseconds(20)) << "no call of the program waited";
    const double afterFault = ms(*run.closedAt - faultAt);
    std::printf("%s: MM_WOM_CLOSE %.0f ms after the fault\n", strsignal(signal), afterFault);
    EXPECT_LE(afterFault, signal == SIGKILL ? 100 : 2000);
    EXPECT_EQ(output.statistics().failures, 1);
    // What the server last said the sink had taken before the fault, not
    // what was handed over: its timing updates come a few times a second,
    // so from a third of the second before it up to the sink's latency ahead.
    ASSERT_TRUE(run.playedAtClose);
    const std::uint64_t bytesPerSecond = std::uint64_t{rate} * 4;
    std::printf("played %llu of %zu bytes handed over\n",
                static_cast<unsigned long long>(*run.playedAtClose), run.handedOver);
    EXPECT_GE(*run.playedAtClose, bytesPerSecond * 3 / 10);
    EXPECT_LE(*run.playedAtClose, bytesPerSecond * 15 / 10);
    EXPECT_LT(*run.playedAtClose, run.handedOver);

    if (signal == SIGSTOP) {
        std::this_thread::sleep_for(milliseconds(3000));
        MonitorCapture capture(sink, rate, 2, pipewire);
        server.signal(SIGCONT);
        ASSERT_TRUE(capture.waitRecording(milliseconds(3000)));
        std::this_thread::sleep_for(milliseconds(1500));
        const Bytes after = capture.bytes();
        // Whatever the sink had rendered before the stop may still be heard;
        // nothing of the stream's buffer beyond that.
        std::size_t sounding = 0;
        for (std::size_t i = 0; i + 1 < after.size(); i += 2) {
            sounding += after[i] != 0 || after[i + 1] != 0 ? 2 : 0;
        }
        EXPECT_EQ(sounding, 0u) << "nothing of the old stream once the server goes on";
    } else {
        const std::string why = server.restart();
        ASSERT_EQ(why, "");
    }
    ASSERT_TRUE(server.answers());
    MonitorCapture capture(sink, rate, 2, pipewire);
    ASSERT_TRUE(capture.waitRecording(milliseconds(3000)));
    const DeviceRun next = quarn::testing::runDevice(output, box, pcm16(rate, 2), shortFile);
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_TRUE(next.openedAt && next.closedAt) << "the next open is used";
    const Heard heard = locate(capture.bytes(), shortFile);
    EXPECT_TRUE(heard.once && heard.missingHead == 0) << "the next file whole, once";
}

TEST_F(PulseAudioOutput, StoppedServerEndsTheTransmissionAndTheNextOneIsWhole) {
    serverFaultEndsTheTransmission(server, quarn::testing::LOW, SIGSTOP);
}

TEST_F(PulseAudioOutput, KilledServerEndsTheTransmissionAtOnceAndANewOneIsUsed) {
    serverFaultEndsTheTransmission(server, quarn::testing::LOW, SIGKILL);
}

TEST_F(PipeWireOutput, StoppedServerEndsTheTransmissionAndTheNextOneIsWhole) {
    serverFaultEndsTheTransmission(server, "speakers", SIGSTOP);
}

// A server that accepts the connection but never answers: the device never
// says it is ready, and closes by itself once the wait is over; the
// destructor does not hang on it either.
TEST_F(PulseAudioOutput, ServerThatNeverAnswersClosesTheDeviceWithoutOpening) {
    server.signal(SIGSTOP);
    EXPECT_FALSE(PulseWaveOutput::serverAnswers()) << "the probe gives up";
    NoticeBox box;
    const auto begun = Clock::now();
    {
        PulseWaveOutput output(box);
        const DeviceRun run =
            quarn::testing::runDevice(output, box, pcm16(server.rate(), 2), samples(500, 44100, 2));
        EXPECT_EQ(run.openResult, MMSYSERR_NOERROR) << "the open returns at once";
        EXPECT_FALSE(run.openedAt) << "never MM_WOM_OPEN";
        ASSERT_TRUE(run.closedAt);
        EXPECT_NEAR(ms(*run.closedAt - begun), PulseWaveOutput::OPEN_WAIT_MS, 300);
        EXPECT_EQ(output.statistics().failures, 1);
    }
    EXPECT_LT(ms(Clock::now() - begun), PulseWaveOutput::OPEN_WAIT_MS + 1500)
        << "the output went without waiting on the server";
    server.signal(SIGCONT);
    EXPECT_TRUE(PulseWaveOutput::serverAnswers());
}

TEST_F(PulseAudioOutput, ResetReturnsEveryBlockAndDropsTheRestAtOnce) {
    const std::uint32_t rate = server.rate();
    MonitorCapture capture(quarn::testing::LOW, rate, 2, false);
    ASSERT_TRUE(capture.waitRecording(milliseconds(3000)));
    NoticeBox box;
    PulseWaveOutput output(box, quarn::testing::LOW);
    RunOptions options;
    options.resetAfter = milliseconds(1000);
    const Bytes file = samples(3000, rate, 2);
    const DeviceRun run = quarn::testing::runDevice(output, box, pcm16(rate, 2), file, options);
    ASSERT_TRUE(run.resetAt && run.closedAt);
    EXPECT_EQ(run.returned, run.written);
    std::this_thread::sleep_for(milliseconds(500));
    const Bytes captured = capture.bytes();
    const auto first =
        std::search(captured.begin(), captured.end(), file.begin(), file.begin() + 64);
    ASSERT_NE(first, captured.end());
    std::size_t played = 0;
    while (first + static_cast<long>(played) != captured.end() && played < file.size() &&
           first[static_cast<long>(played)] == file[played]) {
        ++played;
    }
    const double playedMs = static_cast<double>(played) * 1000 / (rate * 4);
    const double resetMs = ms(*run.resetAt - *run.openedAt);
    std::printf(
        "reset %.0f ms after the open; %.0f ms of the file played; closed %.0f ms after "
        "the reset\n",
        resetMs, playedMs, ms(*run.closedAt - *run.resetAt));
    EXPECT_LE(playedMs, resetMs + 100) << "the rest dropped at once";
    EXPECT_LE(ms(*run.closedAt - *run.resetAt), 200);
}

TEST(PulseProbe, NoServerAnswersWhereNoneListens) {
    quarn::testing::TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + dir.path("nobody")).c_str(), 1);
    const auto begun = Clock::now();
    EXPECT_FALSE(PulseWaveOutput::serverAnswers());
    EXPECT_LT(ms(Clock::now() - begun), 1100);
    NoticeBox box;
    PulseWaveOutput output(box);
    const DeviceRun run =
        quarn::testing::runDevice(output, box, pcm16(8000, 1), samples(100, 8000, 1));
    EXPECT_FALSE(run.openedAt);
    EXPECT_TRUE(run.closedAt) << "the device closes by itself";
}

}  // namespace
}  // namespace quarn
