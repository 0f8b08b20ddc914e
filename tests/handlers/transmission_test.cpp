// SPDX-License-Identifier: GPL-3.0-or-later
// The transmission cycle as the operator meets it, on the simulated platform:
// the interval and its corrections, the countdown, Start and Stop, failures
// that repeat at every interval, and the audio the device played.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dialog/control_ids.h"
#include "handlers/scheduler.h"
#include "support/log_capture.h"
#include "support/sim_platform.h"
#include "support/sim_station.h"
#include "support/temp_dir.h"
#include "support/wave_files.h"

namespace quarn {
namespace {

using namespace platform;
using namespace platform::sim;
using quarn::testing::BEACON;
using quarn::testing::monoWave;
using quarn::testing::samplesOf;
using quarn::testing::SimStation;
using quarn::testing::waveBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the sender by typing into controls, clicking buttons and moving simulated time with
// advance, then reads back control texts, timers, boxes, port lines, files and played audio.
// Expected values come from one line of arithmetic: Start at 0 s, a tick each second, and the
// interval timer clicking Start again at each multiple of the interval. Several tests loop over
// cases with a fresh SimPlatform or SimStation of their own, so no timer, box or file carries over
// from one case to the next; the inherited sim stays unstarted there. Files, latencies and ports
// have to be arranged before the step that uses them.
class Transmission : public ::testing::Test, public SimStation {
protected:
    // Left to each test to call, so that files and device settings can be put in place before the
    // program starts.
    void start() { sim.start(); }
};

// The text goes through three steps: read as a number, rounded with halves going to the even
// neighbour (10.5 gives 10, 11.5 gives 12), then compared with the minimum of 2. Text that yields
// no number, a negative one and the huge 1e10 all end at the minimum with a box, while 2.5 rounds
// to 2 and is accepted silently. A hexadecimal prefix is understood (3C is 60), and leading blanks
// and trailing letters do not spoil the number.
TEST(IntervalAtStart, IsReadRoundedToEvenAndCorrectedWhenTooShort) {
    const struct {
        const char* typed;
        bool tooShort;
        const char* shown;
    } cases[] = {
        {"...", true, "2"},  {"", true, "2"},       {"10.5", false, "10"},  {"11.5", false, "12"},
        {"2.5", false, "2"}, {"3.5", false, "4"},   {"1e10", true, "2"},    {"-5", true, "2"},
        {"1", true, "2"},    {"&H3C", false, "60"}, {" 30 s", false, "30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        SimPlatform sim;
        sim.start();
        sim.windows.type(IDC_INTERVAL, c.typed);
        sim.windows.click(IDC_START);
        if (c.tooShort) {
            // The click returns while the box is still open, so this is the state half-way through
            // Start: the box is up and the correction is not finished until it is answered.
            ASSERT_EQ(sim.windows.openBoxes().size(), 1u);
            const MessageBoxRecord box = sim.windows.openBoxes().front();
            EXPECT_EQ(box.text, "Time interval too short!");
            EXPECT_EQ(box.caption, "");
            EXPECT_EQ(box.style, 0u);
            EXPECT_FALSE(sim.windows.timerRunning(TIMER_INTERVAL))
                << "shown with the timers stopped";
            sim.windows.answerBox();
        }
        // boxesShown also counts boxes already answered, so this catches a second box that
        // openBoxes would no longer hold, and any box at all for an accepted value.
        EXPECT_THAT(sim.windows.boxesShown().size(), c.tooShort ? 1u : 0u);
        EXPECT_EQ(sim.windows.controlText(IDC_INTERVAL), c.shown);
        // The corrected text is what the timer must run on: "60" has to give a period of 60000 ms,
        // not the period of whatever was typed.
        const std::uint64_t seconds = std::stoull(c.shown);
        EXPECT_EQ(sim.windows.timerPeriod(TIMER_INTERVAL), seconds * 1000);
        EXPECT_EQ(sim.windows.timerPeriod(TIMER_COUNTDOWN), 1000u);
        EXPECT_FALSE(sim.windows.isEnabled(IDC_STOP)) << "no file: nothing is transmitted";
    }
}

// The minimum depends on how the file was given. Choosing it makes its length known: 160000 bytes
// at 16000 bytes a second are 10 s, so anything under 12 is too short, and 11 is refused although
// it would do without a file.
TEST_F(Transmission, IntervalShorterThanTheChosenFileIsRaisedToItsLengthPlusTwo) {
    sim.files.addFile(BEACON, monoWave(160000));  // 10 s
    start();
    choose(BEACON);
    // Choosing already fills in length plus two; the test then overwrites it with 11 to provoke
    // the correction.
    EXPECT_EQ(sim.windows.controlText(IDC_INTERVAL), "12");
    // The box does not say the new value: the log does.
    std::fflush(stderr);
    // Keeps a second descriptor for the real stderr, because the dup2 below makes descriptor 2
    // point at the temporary file. The flush before it keeps text buffered earlier out of the
    // captured log.
    const int saved = ::dup(2);
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    ::dup2(::fileno(log), 2);
    startWith("11");
    ASSERT_EQ(sim.windows.openBoxes().size(), 1u);
    EXPECT_EQ(sim.windows.openBoxes().front().text, "Time interval too short!");
    sim.windows.answerBox();
    // Has to come before descriptor 2 is restored: text still in the buffer would otherwise go to
    // the real stderr and be absent from the capture.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Holds at most 4096 bytes of log; the resize after the read trims it to what was really
    // there, so no null bytes trail the text.
    std::string written(4096, '\0');
    // The redirected stderr and this stream share one file position, which the log writes left at
    // the end. Without the rewind the read would return nothing.
    std::rewind(log);
    written.resize(std::fread(written.data(), 1, written.size(), log));
    std::fclose(log);
    EXPECT_THAT(written, HasSubstr("interval corrected to 12 s: the file plays for 10 s"));
    EXPECT_EQ(sim.windows.controlText(IDC_INTERVAL), "12");
    EXPECT_EQ(state(), "TRANSMITTING");
}

// A path without the wave extension stops the transmission but not the cycle: the timers run,
// Start stays enabled and the operator is told nothing. The three paths cover empty text, another
// extension and blanks only.
TEST_F(Transmission, WithoutAWavePathTheCountdownRunsAndNothingIsSent) {
    for (const char* path : {"", "/sounds/beacon.mp3", "   "}) {
        SCOPED_TRACE(std::string("path \"") + path + "\"");
        SimPlatform s;
        s.start();
        s.windows.type(IDC_WAV_PATH, path);
        s.windows.type(IDC_INTERVAL, "12");
        s.windows.click(IDC_START);
        s.windows.advance(Millis(3000));
        // 12 s less three ticks leaves 9; the space before the digit is part of the expected text.
        EXPECT_EQ(s.windows.controlText(IDC_COUNTDOWN), " 9 seconds left");
        EXPECT_EQ(s.windows.controlText(IDC_STATE), "IDLE");
        EXPECT_FALSE(s.windows.isEnabled(IDC_STOP));
        EXPECT_TRUE(s.windows.isEnabled(IDC_START));
        EXPECT_THAT(s.windows.boxesShown(), IsEmpty());
        EXPECT_EQ(s.waveOutput.opens(), 0);
        // Zero attempts shows that the path is turned down on its text alone, before the file
        // system is asked.
        EXPECT_EQ(s.files.openAttempts(), 0);
    }
}

// The test is a search for the extension, not a comparison of the ending, so song.wav.mp3 counts
// as a wave path. Upper-casing applies to the test only: the file is opened under the name as
// typed, which each case adds in that same spelling.
TEST_F(Transmission, ThePathTestIsOnTheUpperCasedTextAnywhereInIt) {
    for (const char* path : {"/sounds/beacon.wav", "/SOUNDS/BEACON.WAV", "/sounds/song.wav.mp3",
                             "/sounds/Mixed.WaV"}) {
        SCOPED_TRACE(path);
        SimPlatform s;
        s.files.addFile(path, monoWave(1600));
        s.start();
        s.windows.type(IDC_WAV_PATH, path);
        s.windows.type(IDC_INTERVAL, "5");
        s.windows.click(IDC_START);
        // No time has been advanced: the device is opened within the click itself.
        EXPECT_EQ(s.waveOutput.opens(), 1);
        EXPECT_EQ(s.windows.controlText(IDC_STATE), "TRANSMITTING");
    }
}

// Both timers start with the click, so the first tick falls at 1 s and the interval at 5 s. The
// checks sit one millisecond to either side of those moments, which pins down the period and not
// just the order.
TEST_F(Transmission, CountdownChangesOnTheSecondAndRestartsWithEveryInterval) {
    sim.files.addFile(BEACON, monoWave(16000));  // 1 s
    start();
    choose(BEACON);
    startWith("5");
    sim.windows.advance(Millis(999));
    // Until the first tick the display holds dots instead of a number, so the full interval of 5
    // is never shown.
    EXPECT_EQ(countdown(), ".... seconds left");
    sim.windows.advance(Millis(1));
    EXPECT_EQ(countdown(), " 4 seconds left");
    sim.windows.advance(Millis(3000));
    EXPECT_EQ(countdown(), " 1 seconds left");
    // The one-second file ended long before this point, yet nothing is sent again until the
    // interval is up.
    EXPECT_EQ(sim.waveOutput.opens(), 1);
    sim.windows.advance(Millis(999));  // 4.999 s
    EXPECT_EQ(sim.waveOutput.opens(), 1);
    sim.windows.advance(Millis(1));  // 5 s: the interval timer clicks Start
    EXPECT_EQ(sim.waveOutput.opens(), 2);
    EXPECT_EQ(state(), "TRANSMITTING");
    // Now at 5.999 s. The Start at 5 s restarted the countdown timer, so no tick to zero was shown
    // and the old text stands until 6 s, when the count begins again at 4.
    sim.windows.advance(Millis(999));
    EXPECT_EQ(countdown(), " 1 seconds left") << "the countdown restarts from the interval";
    sim.windows.advance(Millis(1));
    EXPECT_EQ(countdown(), " 4 seconds left");
}

// A port whose lines cannot be set (an adapter pulled out, its guard gone)
// does not key: that transmission ends unplayed, with no box, and the cycle
// tries again at the next interval, keyed once the lines answer.
TEST_F(Transmission, LinesThatCannotBeSetEndTheTransmissionUnplayed) {
    sim.files.addFile(BEACON, monoWave(16000));  // 1 s
    start();
    sim.windows.click(IDC_SET_PORT);
    choose(BEACON);
    // Set after the port was opened, so that opening succeeds and only the keying at Start fails.
    sim.serial.failSetState(true);
    startWith("4");
    sim.windows.advance(Millis(1500));
    EXPECT_EQ(state(), "IDLE");
    EXPECT_THAT(sim.waveOutput.played(), IsEmpty()) << "nothing played unkeyed";
    EXPECT_THAT(sim.windows.boxesShown(), IsEmpty());
    // The device is opened before the lines are tried, so the failed keying still counts as one
    // open; what must not happen is that samples reach it.
    EXPECT_EQ(sim.waveOutput.opens(), 1);

    sim.serial.failSetState(false);
    // Moves from 1.5 s to 4.5 s, half a second into the one-second file started at 4 s, so the
    // lines are still up.
    sim.windows.advance(Millis(3000));  // into the next one, at 4 s
    EXPECT_EQ(state(), "TRANSMITTING");
    EXPECT_EQ(lines(), (LineState{true, true}));
    sim.windows.advance(Millis(2000));
    ASSERT_FALSE(sim.waveOutput.played().empty());
    // The first block ever played belongs to the second attempt, which proves that the first left
    // no audio behind in the device.
    EXPECT_GE(sim.waveOutput.played().front().start, Millis(4000));
}

// Stop works in two stages. The window, the lines and the timers change inside the click; the file
// is let go only when the device reports its close, 200 ms later. The latency is there to hold the
// two stages apart so that each can be checked.
TEST_F(Transmission, StopShowsIdleAtOnceAndTheDeviceClosesAfterwards) {
    sim.files.addFile(BEACON, monoWave(160000));
    sim.waveOutput.setCloseLatency(Millis(200));
    start();
    sim.windows.click(IDC_SET_PORT);
    choose(BEACON);
    startWith("12");
    sim.windows.advance(Millis(1500));
    ASSERT_EQ(state(), "TRANSMITTING");
    ASSERT_EQ(lines(), (LineState{true, true}));
    // Kept because Stop leaves the last countdown text standing; it is compared again after 30 s.
    const std::string lastCountdown = countdown();

    sim.windows.click(IDC_STOP);
    EXPECT_EQ(state(), "IDLE");
    EXPECT_EQ(lines(), (LineState{false, false}));
    EXPECT_TRUE(sim.windows.isEnabled(IDC_START));
    EXPECT_FALSE(sim.windows.isEnabled(IDC_STOP));
    EXPECT_TRUE(sim.files.isOpen(BEACON)) << "the device has not reported its close yet";
    EXPECT_FALSE(sim.windows.timerRunning(TIMER_INTERVAL));
    EXPECT_FALSE(sim.windows.timerRunning(TIMER_COUNTDOWN));

    sim.windows.advance(Millis(200));
    EXPECT_FALSE(sim.files.isOpen(BEACON));
    EXPECT_EQ(state(), "IDLE");
    EXPECT_EQ(sim.waveOutput.closes(), 1);
    // Stopped at 1.5 s of a 10 s file, the device still had queued samples, and these have to be
    // dropped and not played out unkeyed.
    EXPECT_GT(sim.waveOutput.cutBytes(), 0u);
    // Longer than two intervals of 12 s, so a timer left running would show up as a second open or
    // a changed countdown.
    sim.windows.advance(Millis(30000));
    EXPECT_EQ(countdown(), lastCountdown);
    EXPECT_EQ(sim.waveOutput.opens(), 1) << "the cycle has ended";
}

// A failure comes back at each interval, but while its box is open the repeats add no further one,
// so an unattended station does not pile up boxes. Answering the box ends that suppression, and
// the next failure shows a new box.
TEST_F(Transmission, FailureAtEveryIntervalShowsOneBoxWhileItIsOpen) {
    const struct {
        const char* name;
        // Runs before the program starts and arranges the fault for this case on its own platform.
        std::function<void(SimPlatform&)> setUp;
        const char* text;
    } failures[] = {
        {"file held elsewhere",
         [](SimPlatform& s) {
             s.files.addFile(BEACON, monoWave(1600));
             s.files.holdElsewhere(BEACON, true);
         },
         "Could not open /sounds/beacon.wav"},
        {"no sound device",
         [](SimPlatform& s) {
             s.files.addFile(BEACON, monoWave(1600));
             s.waveOutput.setMissing(true);
         },
         "Error opening waveform audio device!"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        SimPlatform s;
        f.setUp(s);
        s.start();
        // Typed, not chosen: choosing opens the file as well, which would add to the attempts
        // counted below and bring a box of its own for the held file.
        s.windows.type(IDC_WAV_PATH, BEACON);
        s.windows.type(IDC_INTERVAL, "5");
        s.windows.click(IDC_START);
        s.windows.advance(Millis(20000));  // four more tries behind the open box
        // Tries at 0, 5, 10, 15 and 20 s. The count is the same with no sound device, since the
        // file is opened first and the device afterwards.
        EXPECT_EQ(s.files.openAttempts(), 5);
        ASSERT_EQ(s.windows.openBoxes().size(), 1u);
        EXPECT_EQ(s.windows.openBoxes().front().text, f.text);
        EXPECT_EQ(s.windows.openBoxes().front().caption, "QUARN sender");
        EXPECT_EQ(s.windows.openBoxes().front().style, 16u);
        EXPECT_EQ(s.windows.boxesShown().size(), 1u);
        // The case without a device opens the file each time, so a count of zero shows that each
        // failed try closed it again.
        EXPECT_EQ(s.files.openCount(), 0);
        EXPECT_EQ(s.windows.controlText(IDC_STATE), "IDLE");
        s.windows.answerBox();
        s.windows.advance(Millis(5000));
        EXPECT_EQ(s.windows.openBoxes().size(), 1u) << "once answered, the next failure is told";
        EXPECT_EQ(s.windows.boxesShown().size(), 2u);
    }
}

TEST_F(Transmission, RefusedFormatReturnsToIdleThenTellsTheOperator) {
    // The format tag is 99; everything else is an ordinary 8000 Hz, 16-bit mono header with data
    // of the declared size, so the tag is the only ground for refusal.
    sim.files.addFile(BEACON, waveBytes("RIFF", 99, 1, 8000, 16, 1600, 1600));
    start();
    sim.windows.click(IDC_SET_PORT);
    choose(BEACON);
    startWith("5");
    ASSERT_EQ(sim.windows.openBoxes().size(), 1u);
    EXPECT_EQ(sim.windows.openBoxes().front().text, "Error opening waveform audio device!");
    // Checked while the box is still open: the file is closed and the buttons are reset before the
    // box goes up, so the station is not left half-way while nobody answers.
    EXPECT_EQ(state(), "IDLE");
    EXPECT_TRUE(sim.windows.isEnabled(IDC_START));
    EXPECT_FALSE(sim.files.isOpen(BEACON));
    std::vector<LineState> changes;
    for (const LineChange& change : sim.serial.timeline("COM1")) {
        changes.push_back(change.lines);
    }
    // The single entry is the one made when the port was opened with both lines down. A brief
    // keying would appear here even if it had been undone since.
    EXPECT_THAT(changes, ElementsAre(LineState{false, false})) << "never keyed";
}

// Blocks are at most 8192 bytes and hold whole frames only, a frame being channels times bytes per
// sample. A remainder smaller than a frame is dropped: 8195 bytes of 4-byte frames play 8192, and
// 18005 bytes of 6-byte frames play 18000. A read error ends the file early in the same manner,
// without a box.
TEST_F(Transmission, EveryByteOfTheFileIsPlayedInWholeFramesAndNothingElse) {
    const struct {
        const char* name;
        std::uint16_t channels, bits;
        std::size_t dataBytes;
        std::size_t played;
        // Counted from the start of the file, so 44 header bytes come first. Failing after 10001
        // data bytes leaves 10000 to play, as the last byte is half of a 2-byte frame.
        std::optional<std::size_t> failReadAt;  // offset in the file
    } cases[] = {
        {"shorter than a block", 1, 16, 100, 100, {}},
        {"an exact multiple of 8192 bytes", 1, 16, 3 * 8192, 3 * 8192, {}},
        {"one block and a partial frame", 2, 16, 8192 + 3, 8192, {}},
        {"8-bit, odd length", 1, 8, 12345, 12345, {}},
        {"24-bit stereo across blocks", 2, 24, 6 * 3000 + 5, 6 * 3000, {}},
        {"a read error part-way", 1, 16, 20000, 10000, 44 + 10001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimStation station;
        SimPlatform& s = station.sim;
        const std::vector<std::uint8_t> file =
            waveBytes("RIFF", 1, c.channels, 8000, c.bits, static_cast<std::uint32_t>(c.dataBytes),
                      c.dataBytes);
        station.setUp(file);
        if (c.failReadAt) {
            s.files.failReadAt(BEACON, *c.failReadAt);
        }
        // An interval far beyond the 20 s advanced below, so exactly one transmission takes place
        // and its bytes can be compared whole.
        station.startWith("100");
        s.windows.advance(Millis(20000));
        EXPECT_EQ(s.waveOutput.playedBytes(), samplesOf(file, c.played));
        for (const PlayedBlock& block : s.waveOutput.played()) {
            // Bounds the block size without fixing it: 8192 is no multiple of the 6-byte frame, so
            // blocks of that format have to be smaller.
            EXPECT_LE(block.bytes.size(), 8192u);
        }
        EXPECT_EQ(s.waveOutput.cutBytes(), 0u) << "nothing is cut at the end of a file";
        EXPECT_EQ(s.waveOutput.opens(), 1);
        EXPECT_EQ(s.waveOutput.closes(), 1);
        EXPECT_FALSE(s.waveOutput.isOpen());
        EXPECT_FALSE(s.files.isOpen(BEACON));
        EXPECT_EQ(s.windows.controlText(IDC_STATE), "IDLE");
        EXPECT_EQ(s.serial.lines("COM1"), (LineState{false, false}));
        EXPECT_THAT(s.windows.boxesShown(), IsEmpty());
    }
}

// A file with not one whole frame of samples has nothing to send: no device
// is opened, nothing is keyed and no box is shown; the log says it once as
// an error, and how often it came again once the file plays; every interval
// tries again, so a file replaced is sent.
TEST_F(Transmission, FileWithNoSamplesKeysNothingAndIsTriedAgainAtEachInterval) {
    // Shortens a valid file to the given size. The data tag lies at offsets 36 to 39 and the data
    // size at 40 to 43, so 36, 40 and 42 end the file before the tag, before the size and inside
    // it.
    const auto cut = [](std::size_t size) {
        std::vector<std::uint8_t> file = monoWave(100);
        file.resize(size);
        return file;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
    } cases[] = {
        {"a 44-byte header with a data size of 0", waveBytes("RIFF", 1, 1, 8000, 16, 0, 0)},
        {"a data size of 16000 and no data", waveBytes("RIFF", 1, 1, 8000, 16, 16000, 0)},
        {"cut inside the data size", cut(42)},
        {"cut before the data size", cut(40)},
        {"cut before the data tag", cut(36)},
        {"one byte of a two-byte frame", waveBytes("RIFF", 1, 1, 8000, 16, 1, 1)},
        {"a data chunk of 0 after a LIST chunk",
         quarn::testing::riffFile({quarn::testing::formatChunk(WAVE_FORMAT_PCM, 1, 8000, 16),
                                   quarn::testing::listChunk(),
                                   {"data", {}}})},
    };
    const std::string notSent =
        "not transmitted: /sounds/beacon.wav holds no samples to play; the transmitter was not "
        "keyed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the station, so it is already capturing when the program starts and is
        // destroyed after the station.
        quarn::testing::LogCapture log;
        SimStation station;
        SimPlatform& s = station.sim;
        station.setUp(c.file);
        station.startWith("5");
        s.windows.advance(Millis(100));
        EXPECT_EQ(station.state(), "IDLE");
        EXPECT_TRUE(s.windows.isEnabled(IDC_START));
        EXPECT_FALSE(s.windows.isEnabled(IDC_STOP));
        EXPECT_THAT(s.windows.boxesShown(), IsEmpty());
        EXPECT_EQ(s.waveOutput.opens(), 0) << "no device for nothing to play";
        EXPECT_FALSE(s.files.isOpen(BEACON));
        // Brings the time to exactly 20 s, so the tries fall at 0, 5, 10, 15 and 20 s.
        s.windows.advance(Millis(19900));  // four more intervals
        EXPECT_EQ(s.files.openAttempts(), 5) << "tried again at each interval";
        EXPECT_EQ(s.waveOutput.opens(), 0);
        EXPECT_TRUE(s.windows.timerRunning(TIMER_INTERVAL)) << "the cycle runs on";
        // The one entry dates from setting the port.
        EXPECT_EQ(s.serial.timeline("COM1").size(), 1u) << "never keyed";
        const std::vector<std::uint8_t> replaced = monoWave(1600);
        // Replaces the empty file under the same path while the cycle is running; nothing in the
        // window is touched, so the next try has to read the file afresh.
        s.files.addFile(BEACON, replaced);
        s.windows.advance(Millis(5000));  // the next interval sends it
        EXPECT_EQ(station.state(), "TRANSMITTING");
        s.windows.advance(Millis(1000));
        EXPECT_EQ(s.waveOutput.playedBytes(), samplesOf(replaced));
        EXPECT_EQ(station.lines(), (LineState{false, false}));
        EXPECT_THAT(s.windows.boxesShown(), IsEmpty());
        const std::string text = log.text();
        // The line break is part of the search: the summary line carries the same words but goes
        // on with its count, so only the plain message matches.
        const std::size_t first = text.find(notSent + "\n");
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(notSent + "\n", first + 1), std::string::npos) << "said once";
        // Five tries failed; the first was logged in full, which leaves four to be counted. The
        // summary is written once the replaced file is played.
        EXPECT_THAT(text, HasSubstr("over: " + notSent + " (again 4 times)\n"));
    }
}

// A header whose rate no sound card plays (a broken header: half a second of
// samples at "1 Hz" would key the transmitter for hours) is refused as any
// other format the device cannot play; the rates at the edges play.
TEST_F(Transmission, SampleRatesNoSoundCardPlaysAreRefusedAsAnyOtherFormat) {
    const struct {
        std::uint32_t rate;
        bool plays;
    } cases[] = {{0, false},   {1, false},     {999, false},    {1000, true},
                 {8000, true}, {384000, true}, {384001, false}, {4000000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        SimStation station;
        SimPlatform& s = station.sim;
        // 8000 frames of 16-bit mono: half a second at 16000 a second.
        station.setUp(waveBytes("RIFF", 1, 1, c.rate, 16, 16000, 16000));
        station.startWith("5");
        if (!c.plays) {
            ASSERT_EQ(s.windows.openBoxes().size(), 1u);
            EXPECT_EQ(s.windows.openBoxes().front().text, "Error opening waveform audio device!");
            EXPECT_EQ(s.windows.openBoxes().front().caption, "QUARN sender");
            EXPECT_EQ(s.windows.openBoxes().front().style, 16u);
            EXPECT_EQ(station.state(), "IDLE");
            EXPECT_FALSE(s.files.isOpen(BEACON));
            EXPECT_EQ(s.serial.timeline("COM1").size(), 1u) << "never keyed";
            EXPECT_FALSE(station.lines().dtr || station.lines().rts);
        } else {
            EXPECT_THAT(s.windows.boxesShown(), IsEmpty());
            // Read straight after the click, since at 384000 a second the 8000 frames last only
            // about 21 ms and any advance could miss the transmission.
            EXPECT_EQ(station.state(), "TRANSMITTING");
            EXPECT_EQ(station.lines(), (LineState{true, true}));
        }
    }
}

// Files laid out as writers other than the canonical one lay them out: the
// labels show the fields at their fixed offsets and the data chunk's size,
// and the data chunk is what is played, none of what follows it.
TEST_F(Transmission, FilesOfOtherWritersShowTheirHeaderAndPlayTheirDataChunkOnly) {
    using namespace quarn::testing;
    const Guid pcm = subFormatGuid(WAVE_FORMAT_PCM);
    // 8001 bytes are an odd chunk size, which RIFF fills up with a pad byte. That byte must not be
    // played, and the length of just over 1 s still gives an interval of 3.
    const Bytes odd = samplePattern(8001);           // 8-bit mono: 1.000125 s
    const Bytes stereo24 = samplePattern(6 * 8000);  // 1 s
    // Six channels of 8 bytes make a 48-byte frame, the largest here.
    const Bytes float6 = floatSamples(8000, 6, 64);  // 1 s
    const struct {
        const char* name;
        Bytes file;
        Bytes data;
        // Six channels are labelled Stereo too. For the chunk claiming 4294967295 bytes the sample
        // label repeats the claim, but the interval of 3 follows from the 8000 bytes really
        // present, 1 s plus two.
        std::vector<std::string> labels;  // channels, rate, bits, samples, interval
        bool plays;
    } cases[] = {
        {"8-bit, odd size, LIST and SAUR after the data",
         riffFile({formatChunk(WAVE_FORMAT_PCM, 1, 8000, 8),
                   {"data", odd},
                   listChunk(),
                   {"SAUR", Bytes{'a', 'b', 'c', 'd'}}}),
         odd,
         {"Mono", "8000", "8", "8001", "3"},
         true},
        {"EXTENSIBLE 24-bit stereo, LIST before the data",
         riffFile({extensibleChunk(2, 8000, 24, 24, 0x3, pcm), listChunk(), {"data", stereo24}}),
         stereo24,
         {"Stereo", "8000", "24", "8000", "3"},
         true},
        {"EXTENSIBLE 64-bit float, 6 channels, fact",
         riffFile({extensibleChunk(6, 8000, 64, 64, 0x3F, subFormatGuid(WAVE_FORMAT_IEEE_FLOAT)),
                   factChunk(8000),
                   {"data", float6},
                   listChunk()}),
         float6,
         {"Stereo", "8000", "64", "8000", "3"},
         true},
        {"a data chunk whose size runs past the end of the file",
         waveBytes("RIFF", 1, 1, 8000, 8, 0xFFFFFFFF, 8000),
         samplesOf(waveBytes("RIFF", 1, 1, 8000, 8, 0xFFFFFFFF, 8000), 8000),
         {"Mono", "8000", "8", "4294967295", "3"},
         true},
        {"EXTENSIBLE of another sub-format",
         riffFile({extensibleChunk(2, 8000, 16, 16, 0x3, subFormatGuid(0x2000)),
                   {"data", samplePattern(32000)}}),
         {},
         {"Stereo", "8000", "16", "8000", "3"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimPlatform s;
        s.serial.addPort("COM1");
        s.files.addFile(BEACON, c.file);
        // Lets the box of the refused format be answered while time advances, so all cases can
        // share the same steps.
        s.windows.answerBoxesAfter(Millis(100));
        s.start();
        s.windows.click(IDC_SET_PORT);
        // The answer must be ready before Browse is clicked, as the dialog is answered within the
        // click.
        s.chooser.willChoose(BEACON);
        s.windows.click(IDC_BROWSE);
        EXPECT_EQ((std::vector<std::string>{
                      s.windows.controlText(IDC_CHANNELS), s.windows.controlText(IDC_RATE),
                      s.windows.controlText(IDC_BITS), s.windows.controlText(IDC_SAMPLES),
                      s.windows.controlText(IDC_INTERVAL)}),
                  c.labels);
        // Long enough that no second transmission starts within the 5 s below; at about 1 s each,
        // the files have ended by then.
        s.windows.type(IDC_INTERVAL, "600000");
        s.windows.click(IDC_START);
        s.windows.advance(Millis(5000));
        EXPECT_EQ(s.waveOutput.playedBytes(), c.data);
        std::vector<std::string> boxes;
        for (const MessageBoxRecord& box : s.windows.boxesShown()) {
            boxes.push_back(box.text);
        }
        EXPECT_EQ(boxes, c.plays
                             ? std::vector<std::string>{}
                             : std::vector<std::string>{"Error opening waveform audio device!"});
        EXPECT_EQ(s.windows.controlText(IDC_STATE), "IDLE");
        EXPECT_EQ(s.serial.lines("COM1"), (LineState{false, false}));
        EXPECT_FALSE(s.files.isOpen(BEACON));
    }
}

// Audio sent outside the keyed span would be lost on air, so the span must cover the samples at
// both ends. The times are taken from the port's own record and compared with those of the device.
TEST_F(Transmission, TransmitterIsKeyedBeforeTheFirstSampleAndUnkeyedAfterTheLast) {
    sim.files.addFile(BEACON, monoWave(40000));  // 2.5 s
    sim.waveOutput.setCloseLatency(Millis(150));
    start();
    sim.windows.click(IDC_SET_PORT);
    choose(BEACON);
    startWith("10");
    sim.windows.advance(Millis(5000));
    const std::vector<LineChange>& timeline = sim.serial.timeline("COM1");
    // Minus one stands for not seen yet, as simulated times are not negative.
    Millis keyed{-1};
    Millis unkeyed{-1};
    for (const LineChange& change : timeline) {
        // Takes the first keying only, while the check below keeps the last release after it. The
        // entry from opening the port, with both lines down, comes before any keying and is
        // therefore passed over.
        if (change.lines == LineState{true, true} && keyed.count() < 0) {
            keyed = change.time;
        }
        if (change.lines == LineState{false, false} && keyed.count() >= 0) {
            unkeyed = change.time;
        }
    }
    ASSERT_FALSE(sim.waveOutput.played().empty());
    ASSERT_GE(keyed.count(), 0);
    ASSERT_GE(unkeyed.count(), 0);
    EXPECT_LE(keyed, sim.waveOutput.played().front().start);
    // With 2.5 s of audio and 150 ms of latency the release may come at 2.65 s at the earliest;
    // releasing when the last block is merely queued would cut the ending.
    EXPECT_GE(unkeyed, *sim.waveOutput.lastSampleAt() + Millis(150))
        << "unkeyed once the device has let the last sample out";
    EXPECT_EQ(sim.waveOutput.playedBytes().size(), 40000u);
}

// The window's settings and the running transmission are separate: a new choice changes labels,
// interval and countdown, while the device plays the earlier file to its end.
TEST_F(Transmission, ChoosingDuringATransmission) {
    const std::vector<std::uint8_t> beacon = monoWave(160000);  // 10 s
    sim.files.addFile(BEACON, beacon);
    sim.files.addFile("/sounds/short.wav",
                      waveBytes("RIFF", 1, 2, 8000, 16, 64000, 16));  // stereo, 2 s
    // The header declares 64000 bytes but only 16 were written; extending the file makes the
    // declared size true. At 32000 bytes a second that is 2 s, hence the interval of 4 below.
    sim.files.extendTo("/sounds/short.wav", 44 + 64000);
    start();
    choose(BEACON);
    startWith("12");
    sim.windows.advance(Millis(1000));

    // The transmission keeps its file open, so reading the header for a new choice fails; the box
    // must not disturb the sending.
    choose(BEACON);  // the file being played
    ASSERT_EQ(sim.windows.openBoxes().size(), 1u);
    EXPECT_EQ(sim.windows.openBoxes().front().text, "Could not open /sounds/beacon.wav");
    sim.windows.answerBox();
    EXPECT_EQ(state(), "TRANSMITTING");

    choose("/sounds/short.wav");
    EXPECT_EQ(sim.windows.controlText(IDC_CHANNELS), "Stereo");
    EXPECT_EQ(sim.windows.controlText(IDC_INTERVAL), "4");
    sim.windows.advance(Millis(1000));
    // One tick after the choice at 1 s: 4 less 1. Counting on from the old interval would have
    // shown 10.
    EXPECT_EQ(countdown(), " 3 seconds left") << "counting on from the new file's length + 2";
    EXPECT_EQ(state(), "TRANSMITTING");

    // Now at 11 s, one second past the end of the 10 s file.
    sim.windows.advance(Millis(9000));  // the first transmission ends on its own
    EXPECT_EQ(sim.waveOutput.playedBytes(), samplesOf(beacon, 160000));
    EXPECT_FALSE(sim.files.isOpen(BEACON));
    EXPECT_EQ(state(), "IDLE");
}

// With a typed path the length is not known, so 3 is accepted although the file plays for 10 s.
// Start is disabled while sending, and that is what keeps the clicks at 3, 6 and 9 s from opening
// a second device.
TEST_F(Transmission, IntervalShorterThanTheTransmissionSkipsTheClickWhileSending) {
    sim.files.addFile(BEACON, monoWave(160000));  // 10 s, typed by hand: no length known
    start();
    sim.windows.type(IDC_WAV_PATH, BEACON);
    startWith("3");
    sim.windows.advance(Millis(3000));  // the click reaches a disabled Start
    EXPECT_EQ(sim.waveOutput.opens(), 1);
    EXPECT_EQ(state(), "TRANSMITTING");
    sim.windows.advance(Millis(1000));
    // The countdown restarted at 3 s even though that click did nothing, so at 4 s one tick has
    // been taken off 3.
    EXPECT_EQ(countdown(), " 2 seconds left");
    sim.windows.advance(Millis(7000));  // 11 s: the file has ended
    EXPECT_EQ(state(), "IDLE");
    EXPECT_EQ(sim.waveOutput.playedBytes().size(), 160000u);
    sim.windows.advance(Millis(1000));  // 12 s: the next interval starts it again
    EXPECT_EQ(sim.waveOutput.opens(), 2);
}

// Each interval that comes while the last transmission still plays is
// passed over (its click reaches a disabled Start) and the log says so; in a
// row, once and then how often.
TEST_F(Transmission, IntervalsPassedOverWhileSendingAreLogged) {
    const std::string passed =
        "not transmitted: the interval came while the last transmission had not ended\n";
    // Counts the places where the text occurs. The passed-over message ends in a line break, so
    // the summary line, which goes on with a count, is not taken for one.
    const auto count = [](const std::string& text, const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos;
             at = text.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    {
        SCOPED_TRACE("every other interval: each one said");
        quarn::testing::LogCapture log;
        SimStation station;
        station.setUp(monoWave(64000));  // 4 s, typed by hand: no length known
        station.startWith("3");
        // Each transmission that starts ends the run of skipped intervals, so the skip at 9 s
        // counts as a first one again and is logged in full.
        station.sim.windows.advance(Millis(13000));  // sent at 0, 6, 12; passed over at 3, 9
        EXPECT_EQ(station.sim.waveOutput.opens(), 3);
        const std::string text = log.text();
        EXPECT_EQ(count(text, passed), 2u) << text;
        EXPECT_EQ(count(text, "over: "), 0u) << "nothing repeated in a row";
    }
    {
        SCOPED_TRACE("three in a row: once, then how often");
        quarn::testing::LogCapture log;
        SimStation station;
        station.setUp(monoWave(160000));  // 10 s
        station.startWith("3");
        station.sim.windows.advance(Millis(11000));  // passed over at 3, 6 and 9
        EXPECT_EQ(count(log.text(), passed), 1u);
        // The summary has to wait for the end of the run, because the number of repeats is not
        // known before then.
        EXPECT_EQ(count(log.text(), "over: "), 0u) << "not over yet";
        station.sim.windows.advance(Millis(1000));  // 12 s: sent again
        EXPECT_EQ(station.sim.waveOutput.opens(), 2);
        const std::string text = log.text();
        EXPECT_EQ(count(text, passed), 1u) << text;
        // Three intervals were skipped: the first has its own line, and the other two are in the
        // count.
        EXPECT_EQ(count(text,
                        "over: not transmitted: the interval came while the last "
                        "transmission had not ended (again 2 times)\n"),
                  1u)
            << text;
    }
}

// A device failing in the middle of a file is handled like the end of one: lines down, file
// closed, Start enabled, and no box. The cycle is untouched, so the Start at 12 s opens the device
// anew.
TEST_F(Transmission, DeviceThatFailsWhilePlayingReturnsTheWindowToIdle) {
    sim.files.addFile(BEACON, monoWave(160000));
    start();
    sim.windows.click(IDC_SET_PORT);
    choose(BEACON);
    startWith("12");
    sim.waveOutput.failAt(Millis(1500));
    sim.windows.advance(Millis(2000));
    EXPECT_EQ(state(), "IDLE");
    EXPECT_EQ(lines(), (LineState{false, false}));
    EXPECT_FALSE(sim.files.isOpen(BEACON));
    EXPECT_TRUE(sim.windows.isEnabled(IDC_START));
    EXPECT_THAT(sim.windows.boxesShown(), IsEmpty());
    sim.windows.advance(Millis(10000));  // the next interval tries again
    EXPECT_EQ(sim.waveOutput.opens(), 2);
    EXPECT_EQ(state(), "TRANSMITTING");
}

// A Start waiting in its box can be overtaken by a second one, so it must look again, once
// answered, at whether something is being sent. Going on with what it knew before the box would
// open a second device and key over the first.
TEST_F(Transmission, StartBehindItsOwnBoxNeverOpensASecondDevice) {
    const std::vector<std::uint8_t> beacon = monoWave(32000);  // 2 s
    sim.files.addFile(BEACON, beacon);
    start();
    sim.windows.click(IDC_SET_PORT);
    sim.windows.type(IDC_WAV_PATH, BEACON);
    startWith("...");  // too short: the first Start waits in its box
    ASSERT_EQ(sim.windows.openBoxes().size(), 1u);
    sim.windows.type(IDC_INTERVAL, "5");
    sim.windows.click(IDC_START);  // behind the ownerless box: this one transmits
    ASSERT_EQ(state(), "TRANSMITTING");
    sim.files.addFile("/sounds/other.wav", monoWave(16000));
    // Gives the waiting Start a different file to find, so if it did go on, the played bytes would
    // differ from the beacon's.
    sim.windows.type(IDC_WAV_PATH, "/sounds/other.wav");
    sim.windows.answerBox();  // the first Start goes on with a transmission running
    EXPECT_EQ(sim.windows.boxesShown().size(), 1u);
    EXPECT_EQ(state(), "TRANSMITTING");
    EXPECT_EQ(lines(), (LineState{true, true}));
    EXPECT_EQ(sim.waveOutput.opens(), 1);
    sim.windows.advance(Millis(2500));
    // Only the beacon's 2 s were played, whole and once, so the late Start neither cut nor added
    // to them.
    EXPECT_EQ(sim.waveOutput.playedBytes(), samplesOf(beacon, 32000));
    EXPECT_EQ(sim.waveOutput.closes(), 1);
    EXPECT_FALSE(sim.files.isOpen(BEACON));
    EXPECT_EQ(state(), "IDLE");
    EXPECT_EQ(lines(), (LineState{false, false}));
}

// Between Stop and the device's close the window shows idle, but the file is still held. A Start
// in that gap restarts the timers and sends nothing, leaving the transmission to the next
// interval.
TEST_F(Transmission, StartBeforeTheStoppedDeviceHasClosedWaitsForTheNextInterval) {
    sim.files.addFile(BEACON, monoWave(160000));
    sim.waveOutput.setCloseLatency(Millis(200));
    start();
    sim.windows.type(IDC_WAV_PATH, BEACON);
    startWith("4");
    sim.windows.advance(Millis(1000));
    sim.windows.click(IDC_STOP);
    sim.windows.click(IDC_START);  // the stopped device has not reported its close yet
    EXPECT_EQ(sim.waveOutput.opens(), 1);
    EXPECT_THAT(sim.windows.boxesShown(), IsEmpty()) << "no \"Could not open\" for its own file";
    sim.windows.advance(Millis(200));
    EXPECT_EQ(state(), "IDLE");
    EXPECT_FALSE(sim.files.isOpen(BEACON));
    EXPECT_TRUE(sim.windows.timerRunning(TIMER_INTERVAL)) << "the cycle runs on";
    // The second Start came at 1 s, so its interval of 4 s is up at 5 s: 1 s, 200 ms and 3800 ms.
    sim.windows.advance(Millis(3800));
    EXPECT_EQ(sim.waveOutput.opens(), 2);
    EXPECT_EQ(state(), "TRANSMITTING");
}

TEST_F(Transmission, ClosingTheWindowWhileTransmittingStopsTheDeviceBeforeTheProgramEnds) {
    sim.files.addFile(BEACON, monoWave(160000));
    start();
    sim.windows.click(IDC_SET_PORT);
    choose(BEACON);
    startWith("12");
    sim.windows.advance(Millis(1000));
    ASSERT_EQ(state(), "TRANSMITTING");
    // No time is advanced after this, so the device, the file and the lines all have to be
    // released before the request returns.
    sim.windows.requestClose();
    EXPECT_TRUE(sim.windows.programFinished());
    EXPECT_EQ(sim.exitCode(), 0);
    EXPECT_FALSE(sim.waveOutput.isOpen()) << "no device left holding the program's blocks";
    // Blocks still queued would point into memory that goes away with the program, so the queue
    // must be empty and not just stopped.
    EXPECT_EQ(sim.waveOutput.queued(), 0u);
    EXPECT_FALSE(sim.files.isOpen(BEACON));
    EXPECT_EQ(lines(), (LineState{false, false}));
}

}  // namespace
}  // namespace quarn
