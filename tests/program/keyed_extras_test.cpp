// SPDX-License-Identifier: GPL-3.0-or-later
// What the command line adds to each keyed span, as the sink and the port
// see it: the transmitter's delay and tail as silence in the same stream,
// inside the key, and the call sign in Morse after the message, with every
// transmission or only once the chosen time has passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "devices/morse_identification.h"
#include "dialog/control_ids.h"
#include "program/program.h"
#include "program/station_log.h"
#include "sim/sim_wall_clock.h"
#include "support/log_capture.h"
#include "support/sim_platform.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using namespace platform;
using namespace platform::sim;
using quarn::testing::LogCapture;
using quarn::testing::waveBytes;
using ::testing::HasSubstr;

constexpr const char* BEACON = "/sounds/beacon.wav";

// The keyed spans on COM1, from the rise of both lines to their fall.
std::vector<std::pair<Millis, Millis>> keyedSpans(const SimPlatform& sim) {
    std::vector<std::pair<Millis, Millis>> spans;
    bool keyed = false;
    for (const LineChange& change : sim.serial.timeline("COM1")) {
        const bool now = change.lines.dtr && change.lines.rts;
        if (now && !keyed) {
            spans.emplace_back(change.time, change.time);
        } else if (!now && keyed) {
            spans.back().second = change.time;
        }
        keyed = now;
    }
    return spans;
}

// Each transmission's bytes on the sink, and when the first and last were heard.
struct Heard {
    std::vector<std::uint8_t> bytes;
    Millis first{0};
    Millis last{0};
};

std::vector<Heard> heardByDevice(const SimPlatform& sim) {
    std::vector<Heard> heard;
    WaveOutHandle device = NO_DEVICE;
    for (const PlayedBlock& block : sim.waveOutput.played()) {
        if (block.device != device) {
            heard.push_back({{}, block.start, block.end});
            device = block.device;
        }
        heard.back().bytes.insert(heard.back().bytes.end(), block.bytes.begin(), block.bytes.end());
        heard.back().last = block.end;
    }
    return heard;
}

WaveFormatExtensible formatOf(std::uint16_t bits) {
    WaveFormat f;
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = 8000;
    f.wBitsPerSample = bits;
    f.nBlockAlign = bits / 8;
    f.nAvgBytesPerSec = 8000u * f.nBlockAlign;
    return f;
}

// COM1 keyed by --port 1, BEACON started at once with the given options.
struct Station {
    Station() { sim.serial.addPort("COM1"); }
    void run(CommandLine options, const std::vector<std::uint8_t>& file) {
        sim.files.addFile(BEACON, file);
        options.file = BEACON;
        options.port = "1";
        options.start = true;
        options_ = std::move(options);
        sim.start([this](Platform& p) { return runProgram(p, options_, &log, &clock, &control); });
    }
    // The log outlives the program's thread, which the platform ends.
    std::vector<std::string> lines;
    StationLog log{[this](std::string_view line) { lines.emplace_back(line); },
                   [] { return std::chrono::system_clock::time_point(); }};
    CommandLine options_;
    // As the log: the program's thread reads it until the platform ends it.
    ProgramControl control;
    SimPlatform sim;
    SimWallClock clock{sim.windows, 0};
};

class KeyedExtras : public ::testing::Test, public Station {};

// What a termination signal's wait is told: the most the transmission under
// way may still take, the file, the delay and the tail with the keyed span's
// margin, less what has passed since it began; nothing between transmissions.
TEST_F(KeyedExtras, TheRestOfATransmissionIsWhatItsKeyedSpanMayStillTake) {
    CommandLine options;
    options.interval = "20";
    options.txDelayMs = 300;
    options.txTailMs = 200;
    run(options, waveBytes("RIFF", 1, 1, 8000, 16, 160000, 160000));  // 10 s
    const struct {
        Millis after;  // since the start
        std::uint64_t restMs;
    } moments[] = {
        {Millis(0), 12500},      // 10 s, 0.5 s of delay and tail, 2 s of margin
        {Millis(4000), 8500},    // 4 s into it
        {Millis(12000), 0},      // it ended after 10.5 s; the next begins at 20 s
        {Millis(21000), 11500},  // 1 s into the next
    };
    Millis now{0};
    for (const auto& m : moments) {
        SCOPED_TRACE(m.after.count());
        sim.windows.advance(m.after - now);
        now = m.after;
        ASSERT_TRUE(control.transmissionRestMs);
        EXPECT_EQ(control.transmissionRestMs(), m.restMs);
    }
}

// The delay and the tail are the format's own silence around the whole
// file, in one stream, and the key spans all of it.
TEST(KeyedExtrasOfEachFormat, DelayAndTailAreSilenceInsideTheKey) {
    const struct {
        std::uint16_t bits;
        std::uint8_t silence;
    } formats[] = {{16, 0x00}, {8, 0x80}};
    for (const auto& f : formats) {
        SCOPED_TRACE(std::to_string(f.bits) + "-bit");
        Station station;
        SimPlatform& sim = station.sim;
        const std::uint32_t rate = 8000u * (f.bits / 8u);
        const std::uint32_t dataBytes = rate / 2;  // 0.5 s
        const std::vector<std::uint8_t> file =
            waveBytes("RIFF", 1, 1, 8000, f.bits, dataBytes, dataBytes);
        CommandLine options;
        options.interval = "10";
        options.txDelayMs = 300;
        options.txTailMs = 200;
        station.run(options, file);
        sim.windows.advance(Millis(3000));

        const std::vector<Heard> heard = heardByDevice(sim);
        ASSERT_EQ(heard.size(), 1u);
        std::vector<std::uint8_t> expected(rate * 3 / 10, f.silence);
        expected.insert(expected.end(), file.begin() + 44, file.end());
        expected.insert(expected.end(), rate / 5, f.silence);
        EXPECT_EQ(heard[0].bytes, expected);
        const auto spans = keyedSpans(sim);
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_LE(spans[0].first, heard[0].first) << "keyed before the delay's first sample";
        EXPECT_GE(spans[0].second, heard[0].last) << "unkeyed after the tail's last";
        EXPECT_LE(spans[0].second - heard[0].last, Millis(100));
        ASSERT_EQ(station.lines.size(), 1u);
        EXPECT_THAT(station.lines[0],
                    HasSubstr(", " + std::to_string(dataBytes) + " bytes played, keyed "))
            << "the file's bytes, not the silence";
    }
}

// The identification follows the message in the same stream, as the
// Morse generator makes it for the file's format; with --cw-id-every only
// a transmission that begins that long after the last one that carried it
// carries it again.
TEST_F(KeyedExtras, TheIdentificationFollowsTheMessageWhenItIsDue) {
    const std::vector<std::uint8_t> file = waveBytes("RIFF", 1, 1, 8000, 16, 8000, 8000);
    CommandLine options;
    options.interval = "3";
    options.cwId = "E";
    options.cwIdEverySec = 10;
    options.txTailMs = 100;
    run(options, file);
    sim.windows.advance(Millis(14500));  // transmissions at 0, 3, 6, 9 and 12 s

    const std::vector<std::uint8_t> id =
        morseIdentificationBytes(MorseIdentification{"E", 20, 800}, formatOf(16));
    ASSERT_FALSE(id.empty());
    const std::vector<std::uint8_t> message(file.begin() + 44, file.end());
    const std::vector<std::uint8_t> tail(1600, 0);
    std::vector<std::uint8_t> identified = message;
    identified.insert(identified.end(), id.begin(), id.end());
    identified.insert(identified.end(), tail.begin(), tail.end());
    std::vector<std::uint8_t> plain = message;
    plain.insert(plain.end(), tail.begin(), tail.end());

    const std::vector<Heard> heard = heardByDevice(sim);
    ASSERT_EQ(heard.size(), 5u);
    const bool carries[] = {true, false, false, false, true};  // 12 s is 10 s after the first's end
    for (std::size_t i = 0; i < heard.size(); ++i) {
        SCOPED_TRACE("transmission " + std::to_string(i));
        EXPECT_EQ(heard[i].bytes, carries[i] ? identified : plain);
    }
    const auto spans = keyedSpans(sim);
    ASSERT_EQ(spans.size(), 5u);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_GE(spans[i].second, heard[i].last) << "the identification inside the key";
    }
}

// A Stop before the identification went out leaves it due: the next
// transmission carries it.
TEST_F(KeyedExtras, AnIdentificationCutByStopIsSentWithTheNextOne) {
    const std::vector<std::uint8_t> file = waveBytes("RIFF", 1, 1, 8000, 16, 16000, 16000);
    CommandLine options;
    options.interval = "4";
    options.cwId = "T";
    options.cwIdEverySec = 600;
    run(options, file);
    sim.windows.advance(Millis(300));
    sim.windows.click(IDC_STOP);
    sim.windows.advance(Millis(1000));
    sim.windows.click(IDC_START);
    sim.windows.advance(Millis(3000));
    const std::vector<Heard> heard = heardByDevice(sim);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("(stopped)"));
    ASSERT_FALSE(heard.empty());
    const std::vector<std::uint8_t> id =
        morseIdentificationBytes(MorseIdentification{"T", 20, 800}, formatOf(16));
    ASSERT_EQ(heard.back().bytes.size(), 16000 + id.size());
    EXPECT_TRUE(std::equal(id.begin(), id.end(), heard.back().bytes.end() - id.size()))
        << "the second ends with the identification";
}

// A tone the file's rate cannot carry: the message still goes out, and the
// log says at every transmission that the identification did not.
TEST_F(KeyedExtras, ATooHighToneForTheFilesRateIsSaidInTheLog) {
    LogCapture capture;
    const std::vector<std::uint8_t> file = waveBytes("RIFF", 1, 1, 8000, 16, 8000, 8000);
    CommandLine options;
    options.interval = "3";
    options.cwId = "E";
    options.cwToneHz = 4000;
    run(options, file);
    sim.windows.advance(Millis(1000));
    const std::vector<Heard> heard = heardByDevice(sim);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].bytes, std::vector<std::uint8_t>(file.begin() + 44, file.end()));
    EXPECT_THAT(capture.text(), HasSubstr("identification not sent: a tone of 4000 Hz needs a "
                                          "file of more than 8000 samples a second; this one "
                                          "has 8000"));
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// --tx-timeout: no keyed span lasts longer, whatever the file says; the port's
// guard is given the same bound; a transmission it cuts is logged as cut by
// it, and the next interval sends again. A file that ends first plays whole,
// and without the option the file's own length bounds the span.
TEST(TransmitTimeout, BoundsEveryKeyedSpanAndTheGuardAndIsLoggedAsTheCut) {
    const std::vector<std::uint8_t> tenSeconds = waveBytes("RIFF", 1, 1, 8000, 16, 160000, 160000);
    const struct {
        const char* name;
        std::optional<std::uint32_t> timeoutSec;
        std::uint32_t txDelayMs;
        Millis keyedFor;
        std::uint64_t guardLimitMs;
        const char* ending;  // the log's clock stands still here: every time is 00:00:00
    } cases[] = {
        {"a time-out shorter than the file", 3, 0, Millis(3000), 3000,
         ", 48000 bytes played, keyed 00:00:00.000, unkeyed 00:00:00.000; cut short: 48000 of "
         "160000 bytes (the transmit time-out)"},
        {"the delay counts in the keyed span", 3, 500, Millis(3000), 3000,
         ", 40000 bytes played, keyed 00:00:00.000, unkeyed 00:00:00.000; cut short: 40000 of "
         "160000 bytes (the transmit time-out)"},
        {"a time-out longer than the file", 60, 0, Millis(10000), 12000,
         ", 160000 bytes played, keyed 00:00:00.000, unkeyed 00:00:00.000"},
        {"no time-out", std::nullopt, 0, Millis(10000), 12000,
         ", 160000 bytes played, keyed 00:00:00.000, unkeyed 00:00:00.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station station;
        SimPlatform& sim = station.sim;
        CommandLine options;
        options.interval = "30";
        options.txTimeoutSec = c.timeoutSec;
        options.txDelayMs = c.txDelayMs;
        station.run(options, tenSeconds);
        sim.windows.advance(Millis(45000));  // two transmissions: at 0 and at 30 s
        const auto spans = keyedSpans(sim);
        ASSERT_EQ(spans.size(), 2u);
        for (const auto& span : spans) {
            EXPECT_EQ(span.second - span.first, c.keyedFor);
        }
        EXPECT_EQ(spans[1].first, Millis(30000)) << "the next interval sends again";
        const std::vector<KeyingLimit>& limits = sim.serial.keyingLimits("COM1");
        ASSERT_EQ(limits.size(), 2u);
        for (const KeyingLimit& limit : limits) {
            EXPECT_EQ(limit.ms, c.guardLimitMs);
        }
        EXPECT_EQ(sim.windows.controlText(IDC_STATE), "IDLE");
        EXPECT_EQ(sim.serial.lines("COM1"), (LineState{false, false}));
        EXPECT_TRUE(sim.windows.boxesShown().empty());
        ASSERT_EQ(station.lines.size(), 2u);
        for (const std::string& line : station.lines) {
            EXPECT_THAT(line, HasSubstr(BEACON + std::string(c.ending)));
            EXPECT_EQ(line.substr(line.size() - std::string(c.ending).size()), c.ending);
        }
    }
}

// The whole program with a file that has nothing to send: no transmission
// line, no box; the log's error once, and its count when the program ends.
TEST(NothingToSend, IsNoTransmissionInTheLogAndItsRepeatsAreCountedAtTheEnd) {
    LogCapture stderrLog;
    Station station;
    SimPlatform& sim = station.sim;
    CommandLine options;
    options.interval = "2";
    options.txTimeoutSec = 60;
    station.run(options, waveBytes("RIFF", 1, 1, 8000, 16, 0, 0));
    sim.windows.advance(Millis(7000));  // Starts at 0, 2, 4 and 6 s
    EXPECT_TRUE(keyedSpans(sim).empty());
    EXPECT_EQ(sim.waveOutput.opens(), 0);
    EXPECT_TRUE(sim.windows.boxesShown().empty());
    sim.windows.endProgram();
    EXPECT_TRUE(station.lines.empty()) << station.lines.front();
    const std::string text = stderrLog.text();
    const std::string said = std::string("not transmitted: ") + BEACON +
                             " holds no samples to play; the transmitter was not keyed";
    EXPECT_THAT(text, HasSubstr(said + "\n"));
    EXPECT_THAT(text, HasSubstr("over: " + said + " (again 3 times)\n"));
}

}  // namespace
}  // namespace quarn
