// SPDX-License-Identifier: GPL-3.0-or-later
// The limit on the keyed span, as the transmitter and the operator meet it on
// the simulated platform: whatever the sound device does, the lines are up no
// longer than the audio plus the margin; in normal operation nothing of it
// shows; the port's guard learns the same limit before the lines go up; and
// a device let go of at the limit that reports later changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "dialog/control_ids.h"
#include "handlers/scheduler.h"
#include "support/sim_platform.h"
#include "support/sim_station.h"
#include "support/temp_dir.h"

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
using ::testing::IsEmpty;

// Stands as the end of a span whose lines have not dropped yet. No simulated time is negative, so
// a transmission left keyed can't match an expected span and prints as ending at -1 ms.
constexpr Millis STILL_KEYED{-1};

// From the first line going up to both being down again.
struct Span {
    Millis keyed;
    Millis unkeyed;
    // ElementsAre and EXPECT_EQ compare whole spans through this, so both ends must match to the
    // millisecond.
    bool operator==(const Span&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// Span would print as raw bytes.
void PrintTo(const Span& span, std::ostream* out) {
    *out << "keyed " << span.keyed.count() << " ms to " << span.unkeyed.count() << " ms";
}

// Folds the port's line changes into spans. Either line alone counts as keyed, which is stricter
// than waiting for both: DTR rising before RTS opens one span at the first rise, and the span ends
// only when both are down.
std::vector<Span> keyedSpans(const std::vector<LineChange>& timeline) {
    std::vector<Span> spans;
    bool keyed = false;
    for (const LineChange& change : timeline) {
        const bool up = change.lines.dtr || change.lines.rts;
        if (up && !keyed) {
            spans.push_back({change.time, STILL_KEYED});
        } else if (!up && keyed) {
            // back() is valid here because keyed is true only after an earlier change has pushed a
            // span.
            spans.back().unkeyed = change.time;
        }
        keyed = up;
    }
    return spans;
}

// Joins the blocks of one device in the order they were played. Tests that run two transmissions
// need this to check each device's audio by itself, since playedBytes() does not take a device.
std::vector<std::uint8_t> playedBy(const SimWaveOutput& output, WaveOutHandle device) {
    std::vector<std::uint8_t> bytes;
    for (const PlayedBlock& block : output.played()) {
        if (block.device == device) {
            bytes.insert(bytes.end(), block.bytes.begin(), block.bytes.end());
        }
    }
    return bytes;
}

// The operator has set COM1 and typed the file's path; Start comes next.
struct Station : SimStation {
    explicit Station(const std::vector<std::uint8_t>& file) { setUp(file); }
    // Takes an absolute virtual time and turns it into the step that advance() expects, so the
    // tests can state moments on one time line. Callers must pass times in ascending order.
    void advanceTo(Millis at) { sim.windows.advance(at - sim.windows.now()); }
    std::vector<Span> spans() const { return keyedSpans(sim.serial.timeline("COM1")); }
    bool fileOpen() const { return sim.files.isOpen(BEACON); }
    // Searches the whole message history for the limit's timer message. This tells a limit that
    // really ran out from one that was armed and then cancelled, which timerRunning() can't do
    // afterwards.
    bool limitFired() const {
        for (const MessageRecord& m : sim.windows.delivered()) {
            if (m.message == WM_TIMER && m.wParam == TIMER_KEYED_LIMIT) {
                return true;
            }
        }
        return false;
    }
};

// The close latency counts from the last sample at 4 s, so the first device reports at 5000, 5999,
// 7000 or 12000 ms, or not at all. Reports up to 5999 unkey the transmitter themselves; for the
// others the limit does so at 6000.
TEST(KeyedLimit, EndsTheTransmissionWhateverTheDeviceDoesAfterItsLastSample) {
    // A 4 s file every 10 s: the limit is 6 s after the keying. The second
    // device always closes at once.
    const std::vector<std::uint8_t> beacon = monoWave(64000);
    const struct {
        const char* name;
        std::optional<Millis> closeLatency;  // of the first device
        Millis unkeyedAt;
        bool limitFires;
    } cases[] = {
        {"closes in time", Millis(1000), Millis(5000), false},
        {"closes a millisecond before the limit", Millis(1999), Millis(5999), false},
        {"never reports its close", std::nullopt, Millis(6000), true},
        {"closes late, before the next transmission", Millis(3000), Millis(6000), true},
        {"closes late, during the next transmission", Millis(8000), Millis(6000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station st(beacon);
        st.sim.waveOutput.setCloseLatency(c.closeLatency);
        st.startWith("10");
        const WaveOutHandle first = st.sim.waveOutput.lastDevice();
        // Set only after Start has opened the first device, which keeps the latency it was opened
        // with. From here on the setting applies to the second device.
        st.sim.waveOutput.setCloseLatency(Millis(0));
        ASSERT_EQ(st.state(), "TRANSMITTING");

        // Looking one millisecond before the expected moment and then exactly at it pins the
        // unkeying to that millisecond, whether the close or the limit causes it.
        st.advanceTo(c.unkeyedAt - Millis(1));
        EXPECT_EQ(st.state(), "TRANSMITTING");
        EXPECT_EQ(st.lines(), (LineState{true, true}));
        EXPECT_TRUE(st.fileOpen());
        st.advanceTo(c.unkeyedAt);
        EXPECT_EQ(st.state(), "IDLE");
        EXPECT_EQ(st.lines(), (LineState{false, false}));
        EXPECT_FALSE(st.fileOpen());
        EXPECT_TRUE(st.sim.windows.isEnabled(IDC_START));
        EXPECT_FALSE(st.sim.windows.isEnabled(IDC_STOP));
        EXPECT_TRUE(st.sim.windows.isEnabled(IDCANCEL));
        EXPECT_EQ(st.sim.windows.focusedId(), IDC_START);
        // The timer must be gone however the transmission ended. Left running after a normal
        // close, it could cut into a later one.
        EXPECT_FALSE(st.sim.windows.timerRunning(TIMER_KEYED_LIMIT));
        EXPECT_EQ(st.limitFired(), c.limitFires);

        // The interval counts from Start and not from the end of the transmission, so letting go
        // of the device at the limit must not shift the next opening from 10000 ms.
        st.advanceTo(Millis(9999));
        EXPECT_EQ(st.sim.waveOutput.opens(), 1);
        st.advanceTo(Millis(10000));  // the next interval: a new device
        EXPECT_EQ(st.sim.waveOutput.opens(), 2);
        const WaveOutHandle second = st.sim.waveOutput.lastDevice();
        // The latest close of the first device comes at 4000 + 8000 = 12000 ms, while the second
        // plays from 10000 to 14000. If that notice were taken for the second device's, the state,
        // lines or file would show it here.
        st.advanceTo(Millis(12500));  // past every late close of the first device
        EXPECT_EQ(st.state(), "TRANSMITTING");
        EXPECT_EQ(st.lines(), (LineState{true, true}));
        EXPECT_TRUE(st.fileOpen());
        st.advanceTo(Millis(19000));

        EXPECT_THAT(st.spans(),
                    ElementsAre(Span{Millis(0), c.unkeyedAt}, Span{Millis(10000), Millis(14000)}));
        EXPECT_EQ(playedBy(st.sim.waveOutput, first), samplesOf(beacon));
        EXPECT_EQ(playedBy(st.sim.waveOutput, second), samplesOf(beacon));
        // Both devices report when the first has a latency; with nullopt only the second does. The
        // count proves that the late notice was really delivered, so the checks above did not pass
        // for want of one.
        EXPECT_EQ(st.sim.waveOutput.closeNotices(), c.closeLatency ? 2 : 1)
            << "a late close notice did come, and changed nothing";
        EXPECT_EQ(st.state(), "IDLE");
        EXPECT_FALSE(st.fileOpen());
        EXPECT_THAT(st.sim.windows.boxesShown(), IsEmpty());
    }
}

// The limit is 1000 ms of audio plus the 2000 ms margin. For a device ready at 800 ms that never
// closes, the lines drop at 800 + 3000 = 3800; a limit counted from Start would drop them at 3000.
TEST(KeyedLimit, TheKeyWaitsForTheDeviceToBeReadyAndTheLimitRunsFromThere) {
    // A 1 s file every 10 s on a sound server that wakes a suspended sink:
    // the window shows TRANSMITTING at Start, the lines go up only when the
    // device reports ready, and the 3 s limit runs from that moment.
    const std::vector<std::uint8_t> beacon = monoWave(16000);
    const struct {
        const char* name;
        std::optional<Millis> readyAfter;
        std::optional<Millis> closeLatency;
        std::vector<Span> spans;
        std::size_t playedBytes;
    } cases[] = {
        {"ready at once", Millis(0), Millis(0), {Span{Millis(0), Millis(1000)}}, 16000},
        {"ready after 800 ms", Millis(800), Millis(0), {Span{Millis(800), Millis(1800)}}, 16000},
        {"ready after 800 ms, never closes",
         Millis(800),
         std::nullopt,
         {Span{Millis(800), Millis(3800)}},
         16000},
        {"never ready", std::nullopt, Millis(0), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station st(beacon);
        st.sim.waveOutput.setReadyDelay(c.readyAfter);
        st.sim.waveOutput.setCloseLatency(c.closeLatency);
        st.startWith("10");
        EXPECT_EQ(st.state(), "TRANSMITTING");
        // An empty optional also differs from Millis(0), so the device that never gets ready is
        // checked here too.
        if (c.readyAfter != Millis(0)) {
            EXPECT_EQ(st.lines(), (LineState{false, false})) << "no carrier without audio";
        }
        // Still before the second interval at 10000 ms, so the timeline and the played bytes
        // belong to one transmission.
        st.advanceTo(Millis(9000));
        EXPECT_EQ(st.spans(), c.spans);
        EXPECT_EQ(st.sim.waveOutput.playedBytes().size(), c.playedBytes);
        EXPECT_EQ(st.state(), "IDLE");
        EXPECT_FALSE(st.fileOpen());
        // A device that never became ready could not be opened, as the box says.
        std::vector<std::string> boxes;
        for (const MessageBoxRecord& box : st.sim.windows.boxesShown()) {
            boxes.push_back(box.text);
        }
        // The test is whether the optional holds a value, not whether the delay is nonzero: ready
        // at once, Millis(0), expects no box.
        EXPECT_EQ(boxes, c.readyAfter
                             ? std::vector<std::string>{}
                             : std::vector<std::string>{"Error opening waveform audio device!"});
    }
}

// Stop comes at 200 ms, before the device would be ready at 500. Running on to 5000 passes that
// moment, so a readiness that arrives after Stop would show as a span if it still keyed the
// transmitter.
TEST(KeyedLimit, StopBeforeTheDeviceIsReadyNeverKeys) {
    const std::vector<std::uint8_t> beacon = monoWave(16000);
    Station st(beacon);
    st.sim.waveOutput.setReadyDelay(Millis(500));
    st.startWith("10");
    st.advanceTo(Millis(200));
    st.sim.windows.click(IDC_STOP);
    st.advanceTo(Millis(5000));
    EXPECT_THAT(st.spans(), IsEmpty());
    EXPECT_THAT(st.sim.waveOutput.playedBytes(), IsEmpty());
    EXPECT_EQ(st.state(), "IDLE");
    EXPECT_FALSE(st.fileOpen());
    EXPECT_THAT(st.sim.windows.boxesShown(), IsEmpty());
}

TEST(KeyedLimit, DeviceThatStallsWhilePlayingIsResetClosedAndLetGoOf) {
    // A server that stops taking audio and neither fails nor returns blocks.
    const std::vector<std::uint8_t> beacon = monoWave(64000);
    Station st(beacon);
    // The first device is told to close at the 6000 ms limit and reports 5000 ms later, at 11000,
    // when the second transmission has been playing for a second.
    st.sim.waveOutput.setCloseLatency(Millis(5000));
    st.startWith("10");
    const WaveOutHandle first = st.sim.waveOutput.lastDevice();
    st.sim.waveOutput.setCloseLatency(Millis(0));
    st.sim.waveOutput.stallAt(Millis(2000));
    st.advanceTo(Millis(5999));
    EXPECT_EQ(st.state(), "TRANSMITTING");
    st.advanceTo(Millis(6000));
    EXPECT_EQ(st.state(), "IDLE");
    EXPECT_EQ(st.lines(), (LineState{false, false}));
    EXPECT_FALSE(st.fileOpen());
    EXPECT_EQ(st.sim.waveOutput.queued(), 0u) << "every block back from the stalled device";
    EXPECT_FALSE(st.sim.waveOutput.isOpen()) << "closed, though it has not said so yet";
    const std::vector<std::uint8_t> heard = playedBy(st.sim.waveOutput, first);
    // How much was heard before the stall depends on block boundaries, so the test asks only that
    // it is less than the whole and, next, that it is an unbroken run from the first sample after
    // the 44-byte header.
    ASSERT_LT(heard.size(), 64000u);
    EXPECT_EQ(heard, std::vector<std::uint8_t>(
                         beacon.begin() + 44,
                         beacon.begin() + 44 + static_cast<std::ptrdiff_t>(heard.size())));
    st.advanceTo(Millis(19000));  // its close notice comes at 11 s, in the next transmission
    EXPECT_EQ(st.sim.waveOutput.closeNotices(), 2);
    EXPECT_EQ(playedBy(st.sim.waveOutput, st.sim.waveOutput.lastDevice()), samplesOf(beacon));
    EXPECT_THAT(st.spans(),
                ElementsAre(Span{Millis(0), Millis(6000)}, Span{Millis(10000), Millis(14000)}));
    EXPECT_THAT(st.sim.windows.boxesShown(), IsEmpty());
}

TEST(KeyedLimit, ThePortsGuardLearnsTheLimitBeforeTheLinesGoUp) {
    Station st(monoWave(64000));
    st.startWith("10");
    // Transmissions begin at 0, 10 and 20 s, and the third ends at 24 s, so all three spans are
    // complete when they are read.
    st.advanceTo(Millis(25000));  // three transmissions
    const std::vector<KeyingLimit>& limits = st.sim.serial.keyingLimits("COM1");
    ASSERT_EQ(limits.size(), 3u);
    const std::vector<Span> spans = st.spans();
    ASSERT_EQ(spans.size(), 3u);
    for (std::size_t i = 0; i < limits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(limits[i].ms, 6000u);
        // The limit and the keying share one virtual moment, so the times alone can't show which
        // came first. The lines recorded with the limit settle the order: both were still down.
        EXPECT_EQ(limits[i].time, spans[i].keyed);
        EXPECT_EQ(limits[i].lines, (LineState{false, false})) << "given while both were down";
        EXPECT_EQ(spans[i].unkeyed - spans[i].keyed, Millis(4000)) << "the whole file";
    }
    EXPECT_FALSE(st.limitFired()) << "in normal operation the limit never acts";
}

// The limit is the whole frames' playing time, rounded up, plus 2000 ms. For 8195 bytes of 16-bit
// stereo at 8000 Hz, the 4-byte frames leave 8192 bytes, at 32000 bytes a second 256 ms, so 2256;
// counting the 3 stray bytes would give 2257. When header and file disagree, the smaller size
// counts.
TEST(KeyedLimit, IsTheAudiosWholeFramesRoundedUpToTheMillisecondPlusTheMargin) {
    const struct {
        const char* name;
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint16_t bits;
        std::uint32_t dataSize;  // as the header says
        std::size_t dataBytes;   // as the file holds
        std::uint64_t limitMs;
    } cases[] = {
        {"four seconds", 1, 8000, 16, 64000, 64000, 6000},
        {"a partial last block", 1, 8000, 16, 8292, 8292, 2519},  // 518.25 ms
        {"8-bit, odd length", 1, 8000, 8, 12345, 12345, 3544},    // 1543.125 ms
        {"a partial frame at the end", 2, 8000, 16, 8195, 8195, 2256},
        {"24-bit stereo, a partial frame", 2, 8000, 24, 18005, 18005, 2375},
        {"44.1 kHz stereo, one second", 2, 44100, 16, 176400, 176400, 3000},
        {"44.1 kHz stereo, one frame more", 2, 44100, 16, 176404, 176404, 3001},
        // Only the data chunk plays: 100 bytes, 6.25 ms.
        {"the header promises less than the file holds", 1, 8000, 16, 100, 16000, 2007},
        {"the header promises more than the file holds", 1, 8000, 16, 160000, 16000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station st(waveBytes("RIFF", 1, c.channels, c.rate, c.bits, c.dataSize, c.dataBytes));
        st.sim.waveOutput.setCloseLatency(std::nullopt);  // only the limit unkeys
        // An interval far longer than any limit in the table keeps a second transmission out of
        // the timeline.
        st.startWith("100");
        const Millis limit(static_cast<Millis::rep>(c.limitMs));
        // The dialog's timer and the port's guard are armed separately, so both are compared with
        // the same figure.
        EXPECT_EQ(st.sim.windows.timerPeriod(TIMER_KEYED_LIMIT), c.limitMs);
        ASSERT_EQ(st.sim.serial.keyingLimits("COM1").size(), 1u);
        EXPECT_EQ(st.sim.serial.keyingLimits("COM1").front().ms, c.limitMs);
        st.advanceTo(limit - Millis(1));
        EXPECT_EQ(st.state(), "TRANSMITTING");
        st.advanceTo(limit);
        EXPECT_EQ(st.state(), "IDLE");
        EXPECT_THAT(st.spans(), ElementsAre(Span{Millis(0), limit}));
        EXPECT_FALSE(st.fileOpen());
    }
}

TEST(KeyedLimit, LongFileAtCdRateIsPlayedWholeAndUnkeyedByItsOwnClose) {
    // 60 s of 16-bit stereo at 44.1 kHz: blocks of 8192 bytes do not last a
    // whole number of milliseconds.
    const std::vector<std::uint8_t> song =
        waveBytes("RIFF", 1, 2, 44100, 16, 60 * 176400, 60 * 176400);
    Station st(song);
    st.sim.waveOutput.setCloseLatency(Millis(300));
    // At 65 s the next transmission would begin after the last look at 64 s, so only one is seen.
    st.startWith("65");
    EXPECT_EQ(st.sim.windows.timerPeriod(TIMER_KEYED_LIMIT), 62000u);
    st.advanceTo(Millis(64000));
    EXPECT_EQ(st.sim.waveOutput.playedBytes(), samplesOf(song));
    // A block lasts about 46.44 ms. Rounding each of the 1292 blocks up to 47 ms would end the
    // audio near 60724 ms; the exact 60000 plus 300 for the close shows that no such drift builds
    // up.
    EXPECT_THAT(st.spans(), ElementsAre(Span{Millis(0), Millis(60300)}));
    EXPECT_FALSE(st.limitFired());
    EXPECT_EQ(st.state(), "IDLE");
    EXPECT_THAT(st.sim.windows.boxesShown(), IsEmpty());
}

// Stop drops the lines at once, but the device takes another 1000 ms to report its close. The
// limit's timer is ended by that report at 3000 ms, and running on to 30000 passes both the limit
// and two more intervals.
TEST(KeyedLimit, StopBeforeTheLimitLeavesItToTheDevicesClose) {
    Station st(monoWave(64000));
    st.sim.waveOutput.setCloseLatency(Millis(1000));
    st.startWith("10");
    st.advanceTo(Millis(2000));
    st.sim.windows.click(IDC_STOP);
    EXPECT_EQ(st.state(), "IDLE");
    EXPECT_EQ(st.lines(), (LineState{false, false}));
    st.advanceTo(Millis(3000));
    EXPECT_FALSE(st.fileOpen());
    EXPECT_FALSE(st.sim.windows.timerRunning(TIMER_KEYED_LIMIT)) << "ended by the close";
    st.advanceTo(Millis(30000));
    EXPECT_FALSE(st.limitFired());
    EXPECT_THAT(st.spans(), ElementsAre(Span{Millis(0), Millis(2000)}));
    EXPECT_EQ(st.sim.waveOutput.opens(), 1) << "the cycle has ended";
}

// Stop does not cancel the limit here, because the close that would end it never comes. The timer
// armed at the keying still runs out at 6000 ms and releases the device and its file, without
// which no later transmission could begin.
TEST(KeyedLimit, StoppedDeviceThatNeverReportsItsCloseIsLetGoOfAtTheLimit) {
    const std::vector<std::uint8_t> beacon = monoWave(64000);
    Station st(beacon);
    st.sim.waveOutput.setCloseLatency(std::nullopt);
    st.startWith("10");
    // Leaves the first device without a close report and lets the next one, opened at 13000 ms,
    // close at once.
    st.sim.waveOutput.setCloseLatency(Millis(0));
    st.advanceTo(Millis(2000));
    st.sim.windows.click(IDC_STOP);
    EXPECT_EQ(st.lines(), (LineState{false, false}));
    st.advanceTo(Millis(3000));
    // This click opens no device, yet it starts the cycle again: the next attempt falls at 3000 +
    // 10000 = 13000 ms, by which time the limit has cleared the old device away.
    st.sim.windows.click(IDC_START);  // the stopped device is still closing
    EXPECT_EQ(st.sim.waveOutput.opens(), 1);
    EXPECT_EQ(st.state(), "IDLE");
    st.advanceTo(Millis(5999));
    EXPECT_TRUE(st.fileOpen());
    st.advanceTo(Millis(6000));
    EXPECT_FALSE(st.fileOpen()) << "the device is let go of, and its file closed";
    EXPECT_EQ(st.state(), "IDLE");
    st.advanceTo(Millis(13000));  // the interval Start armed at 3 s
    EXPECT_EQ(st.sim.waveOutput.opens(), 2);
    EXPECT_EQ(st.state(), "TRANSMITTING");
    st.advanceTo(Millis(18000));
    EXPECT_EQ(playedBy(st.sim.waveOutput, st.sim.waveOutput.lastDevice()), samplesOf(beacon));
    EXPECT_THAT(st.spans(),
                ElementsAre(Span{Millis(0), Millis(2000)}, Span{Millis(13000), Millis(17000)}));
    EXPECT_THAT(st.sim.windows.boxesShown(), IsEmpty());
}

TEST(KeyedLimit, NoticesOfADeviceLetGoOfChangeNothingInTheNextTransmission) {
    const std::vector<std::uint8_t> beacon = monoWave(64000);
    Station st(beacon);
    st.sim.waveOutput.setCloseLatency(std::nullopt);
    st.startWith("10");
    const WaveOutHandle first = st.sim.waveOutput.lastDevice();
    st.sim.waveOutput.setCloseLatency(Millis(0));
    st.advanceTo(Millis(11000));  // let go of at 6 s; the next one plays since 10 s
    ASSERT_EQ(st.state(), "TRANSMITTING");
    // Taken for the transmission's own, the old device's opening or its
    // return of a block would refill blocks the new device holds.
    st.sim.windows.post(MM_WOM_OPEN, first, 0);
    st.sim.windows.post(MM_WOM_DONE, first, st.sim.waveOutput.lastHeader());
    // The MM_WOM messages carry the device handle in wParam, and only this marks them as the old
    // device's. A close accepted without comparing it would end the second span at 11000 instead
    // of 14000.
    st.sim.windows.post(MM_WOM_CLOSE, first, 0);
    EXPECT_EQ(st.state(), "TRANSMITTING");
    EXPECT_EQ(st.lines(), (LineState{true, true}));
    st.advanceTo(Millis(15000));
    EXPECT_EQ(playedBy(st.sim.waveOutput, st.sim.waveOutput.lastDevice()), samplesOf(beacon));
    EXPECT_THAT(st.spans(),
                ElementsAre(Span{Millis(0), Millis(6000)}, Span{Millis(10000), Millis(14000)}));
}

// Calls the calculation directly, for sizes and rates that no test file could hold. A byte rate of
// 0 must not be divided by and leaves just the margin; a result beyond 64 bits stays at the
// maximum instead of wrapping round to a short limit.
TEST(KeyedLimitArithmetic, RoundsUpAndStaysInRange) {
    constexpr std::uint64_t TOP = std::numeric_limits<std::uint64_t>::max();
    auto format = [](std::uint32_t byteRate, std::uint16_t frameBytes) {
        WaveFormat f;
        f.nAvgBytesPerSec = byteRate;
        f.nBlockAlign = frameBytes;
        return f;
    };
    // At the highest rate, 2^64 - 1 bytes last exactly 4294967297 s, which gives 4294967297000 +
    // 2000 ms. TOP / 1000 bytes at one byte a second still fit as milliseconds, with 615 to spare,
    // so there it is adding the margin that overflows.
    const struct {
        const char* name;
        std::uint64_t bytes;
        WaveFormat format;
        std::uint64_t limitMs;
    } cases[] = {
        {"one byte at one byte a second", 1, format(1, 1), 3000},
        {"one byte short of a second", 15999, format(16000, 1), 3000},
        {"less than one frame", 3, format(16000, 4), 2000},
        {"no frame size given: bytes", 3, format(3000, 0), 2001},
        {"no byte rate", 64000, format(0, 2), 2000},
        {"the largest file at the highest rate", TOP, format(0xFFFFFFFFu, 1), 4294967299000u},
        {"the largest file at one byte a second", TOP, format(1, 1), TOP},
        {"past the range by the margin", TOP / 1000, format(1, 1), TOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyedLimitMs(c.bytes, c.format), c.limitMs);
    }
}

}  // namespace
}  // namespace quarn
