// SPDX-License-Identifier: GPL-3.0-or-later
// Transmissions on the clock, on the simulated platform with a local clock
// of the test's own: when each transmission goes out by the station's clock,
// what the countdown shows, what a clock that jumps (set by hand, by NTP, or
// daylight saving) does to them and what the log says; and how the keying's
// extras widen the shortest interval and the keyed-time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dialog/control_ids.h"
#include "dialog/operator_dialog.h"
#include "dialog/sender.h"
#include "handlers/block_streamer.h"
#include "handlers/scheduler.h"
#include "program/event_router.h"
#include "sim/sim_wall_clock.h"
#include "support/log_capture.h"
#include "support/sim_platform.h"
#include "support/sim_station.h"

namespace quarn {
namespace {

using namespace platform;
using namespace platform::sim;
using quarn::testing::BEACON;
using quarn::testing::LogCapture;
using quarn::testing::monoWave;
using quarn::testing::SimStation;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Some local day: only the time of day counts.
constexpr std::int64_t DAY = 20'000 * MS_PER_DAY;
constexpr std::size_t ONE_SECOND = 16000;  // bytes of monoWave

// "10:03:17.400" on DAY.
std::int64_t local(const std::string& time) {
    int h = 0;
    int m = 0;
    int s = 0;
    int ms = 0;
    std::sscanf(time.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms);
    return DAY + ((h * 60 + m) * 60 + s) * 1000LL + ms;
}

// The time of day of a local time, as local() reads it.
std::string timeOfDay(std::int64_t localMs) {
    const std::int64_t ofDay = (localMs % MS_PER_DAY + MS_PER_DAY) % MS_PER_DAY;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(ofDay / 3600000),
                  static_cast<int>(ofDay / 60000 % 60), static_cast<int>(ofDay / 1000 % 60),
                  static_cast<int>(ofDay % 1000));
    return text;
}

// COM1 set, the beacon's path typed (or chosen), the station's clock at
// `startsAt` when the test begins; the program as main runs it, with the
// test's clock, on the clock or not, with the keying's extras.
class ClockStation : public SimStation {
public:
    explicit ClockStation(const std::string& startsAt)
        : clock(sim.windows, local(startsAt)), startsAt_(local(startsAt)) {}
    // The program goes before the clock it reads.
    ~ClockStation() { sim.windows.endProgram(); }
    ClockStation(const ClockStation&) = delete;
    ClockStation& operator=(const ClockStation&) = delete;

    void open(const std::vector<std::uint8_t>& file, bool onClock = true,
              std::uint64_t extraKeyedMs = 0, bool chooseFile = false) {
        sim.files.addFile(BEACON, file);
        sim.start([this, onClock, extraKeyedMs](Platform& platform) {
            auto owned = std::make_unique<Sender>(platform);
            Sender& sender = *owned;
            useWallClock(sender, clock);
            alignToClock(sender, onClock);
            setExtraKeyedMs(sender, extraKeyedMs);
            showOperatorDialog(sender, NO_WINDOW,
                               [&sender](WindowHandle w, std::uint32_t m, WParam wp, LParam lp) {
                                   return onDialogEvent(sender, w, m, wp, lp);
                               });
            abandonTransmission(sender);
            return 0;
        });
        sim.windows.click(IDC_SET_PORT);
        if (chooseFile) {
            choose(BEACON);
        } else {
            sim.windows.type(IDC_WAV_PATH, BEACON);
        }
    }
    void advanceTo(Millis at) { sim.windows.advance(at - sim.windows.now()); }
    // Virtual time at which the clock, not jumping, would read `time`.
    Millis when(const std::string& time) const { return Millis(local(time) - startsAt_); }
    // When the transmitter was keyed, virtual time.
    std::vector<Millis> keyings() const {
        std::vector<Millis> times;
        bool up = false;
        for (const LineChange& change : sim.serial.timeline("COM1")) {
            const bool keyed = change.lines.dtr && change.lines.rts;
            if (keyed && !up) {
                times.push_back(change.time);
            }
            up = keyed;
        }
        return times;
    }
    // The same, as the station's clock read then.
    std::vector<std::string> keyedAt() const {
        std::vector<std::string> texts;
        for (const Millis at : keyings()) {
            texts.push_back(timeOfDay(clock.localAt(at)));
        }
        return texts;
    }

    SimWallClock clock;

private:
    std::int64_t startsAt_;
};

TEST(OnTheClock, TransmissionsBeginOnWholeMultiplesOfTheIntervalFromMidnight) {
    const struct {
        const char* name;
        const char* startsAt;
        const char* interval;
        const char* until;  // the clock's time when the test looks
        std::vector<std::string> keyed;
    } cases[] = {
        {"600 s",
         "10:03:17.000",
         "600",
         "10:40:30.000",
         {"10:10:00.000", "10:20:00.000", "10:30:00.000", "10:40:00.000"}},
        {"600 s, Start between two seconds",
         "10:03:17.400",
         "600",
         "10:20:30.000",
         {"10:10:00.000", "10:20:00.000"}},
        {"3600 s: on the hour",
         "10:03:17.000",
         "3600",
         "12:00:30.000",
         {"11:00:00.000", "12:00:00.000"}},
        {"Start on a slot: the next one",
         "10:03:17.000",
         "7",
         "10:03:39.000",
         {"10:03:24.000", "10:03:31.000", "10:03:38.000"}},
        // 86400 is no multiple of 7: the last slot of the day is 23:59:54, and
        // midnight begins again, 6 s later.
        {"7 s across midnight",
         "23:59:40.500",
         "7",
         "00:00:23.000",
         {"23:59:47.000", "23:59:54.000", "00:00:00.000", "00:00:07.000", "00:00:14.000",
          "00:00:21.000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockStation st(c.startsAt);
        st.open(monoWave(ONE_SECOND));
        st.startWith(c.interval);
        EXPECT_EQ(st.state(), "IDLE") << "Start sends nothing at once";
        EXPECT_EQ(st.sim.waveOutput.opens(), 0);
        EXPECT_EQ(st.lines(), (LineState{false, false}));
        EXPECT_EQ(st.sim.windows.controlText(IDC_INTERVAL), c.interval);
        Millis until = st.when(c.until);
        if (until.count() < 0) {
            until += Millis(MS_PER_DAY);  // the next day
        }
        st.advanceTo(until);
        EXPECT_EQ(st.keyedAt(), c.keyed);
        EXPECT_EQ(st.sim.waveOutput.playedBytes().size(), c.keyed.size() * ONE_SECOND)
            << "each one the whole file";
        EXPECT_EQ(st.state(), "IDLE");
        EXPECT_THAT(st.sim.windows.boxesShown(), IsEmpty());
    }
}

TEST(OnTheClock, TheCountdownShowsTheSecondsToTheNextSlotByTheClock) {
    const struct {
        const char* name;
        const char* startsAt;
        const char* interval;
        std::vector<std::pair<Millis, std::string>> shown;  // after Start, virtual
    } cases[] = {
        {"Start on a whole second",
         "10:03:17.000",
         "600",
         {{Millis(999), ".... seconds left"},
          {Millis(1000), " 402 seconds left"},
          {Millis(2000), " 401 seconds left"},
          {Millis(402000), " 1 seconds left"},  // 10:09:59
          {Millis(403500), " 1 seconds left"},  // sent at 10:10:00; unchanged until
          {Millis(404000), " 599 seconds left"}}},
        {"Start between two seconds: it changes as the clock's second does",
         "10:03:17.400",
         "600",
         {{Millis(599), ".... seconds left"},
          {Millis(600), " 402 seconds left"},
          {Millis(1599), " 402 seconds left"},
          {Millis(1600), " 401 seconds left"}}},
        {"7 s across midnight: 6 s to midnight",
         "23:59:40.500",
         "7",
         {{Millis(500), " 6 seconds left"},      // 23:59:41, to 23:59:47
          {Millis(14500), " 5 seconds left"},    // 23:59:55, to 00:00:00
          {Millis(20500), " 6 seconds left"}}},  // 00:00:01, to 00:00:07
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockStation st(c.startsAt);
        st.open(monoWave(ONE_SECOND));
        st.startWith(c.interval);
        for (const auto& [at, text] : c.shown) {
            SCOPED_TRACE(at.count());
            st.advanceTo(at);
            EXPECT_EQ(st.countdown(), text);
        }
    }
}

// The clock is set (by hand, by NTP) or changes to or from daylight saving
// time while the cycle runs: the step happens when the clock reads `jumpAt`.
TEST(OnTheClock, AJumpOfTheClockPassesSlotsOverOrSendsThemAgainButNeverTooSoon) {
    const struct {
        const char* name;
        const char* startsAt;
        const char* interval;
        const char* jumpAt;
        std::int64_t jumpSec;
        const char* until;     // the clock's time after the jump
        const char* oneLater;  // the countdown a second after the jump
        std::vector<std::string> keyed;
        std::vector<std::string> logged;
        bool passedOver;  // the log counts slots passed over
    } cases[] = {
        {"forward 1 h",
         "10:03:17.000",
         "600",
         "10:12:00.000",
         3600,
         "11:30:30.000",
         " 479 seconds left",
         {"10:10:00.000", "11:20:00.000", "11:30:00.000"},
         {"the clock jumped forward 3600 s: 6 transmission(s) on the clock were passed over"},
         true},
        {"forward 3605 s",
         "10:03:17.000",
         "600",
         "10:12:00.000",
         3605,
         "11:30:30.000",
         " 474 seconds left",
         {"10:10:00.000", "11:20:00.000", "11:30:00.000"},
         {"the clock jumped forward 3605 s: 6 transmission(s) on the clock were passed over"},
         true},
        {"forward, past no slot",
         "10:03:17.000",
         "600",
         "10:12:00.000",
         300,
         "10:30:30.000",
         " 179 seconds left",
         {"10:10:00.000", "10:20:00.000", "10:30:00.000"},
         {"the clock jumped forward 300 s\n"},
         false},
        {"back 1 h: the hour comes again",
         "10:03:17.000",
         "600",
         "10:12:00.000",
         -3600,
         "09:30:30.000",
         " 479 seconds left",
         {"10:10:00.000", "09:20:00.000", "09:30:00.000"},
         {"the clock jumped back 3600 s\n"},
         false},
        {"back over the slot just sent",
         "10:03:17.000",
         "600",
         "10:10:30.000",
         -90,
         "10:30:30.000",
         " 659 seconds left",
         {"10:10:00.000", "10:20:00.000", "10:30:00.000"},
         {"the clock jumped back 90 s: the transmission on the clock at 10:10:00 is not sent "
          "again, the last one began 30 s ago"},
         false},
        {"daylight saving time begins: 02:00 becomes 03:00",
         "01:40:00.500",
         "900",
         "02:00:00.000",
         3600,
         "03:15:30.000",
         " 899 seconds left",
         {"01:45:00.000", "03:00:00.000", "03:15:00.000"},
         {"the clock jumped forward 3600 s: 4 transmission(s) on the clock were passed over"},
         true},
        {"daylight saving time ends: 03:00 becomes 02:00",
         "02:40:00.500",
         "900",
         "03:00:00.000",
         -3600,
         "02:15:30.000",
         " 899 seconds left",
         {"02:45:00.000", "02:00:00.000", "02:15:00.000"},
         {"the clock jumped back 3600 s\n"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ClockStation st(c.startsAt);
        st.open(monoWave(ONE_SECOND));
        const Millis jumpAt = st.when(c.jumpAt);
        st.clock.jumpAt(jumpAt, Millis(c.jumpSec * 1000));
        st.startWith(c.interval);
        st.advanceTo(jumpAt + Millis(1000));
        EXPECT_EQ(st.countdown(), c.oneLater) << "counted from the clock's new time";
        st.advanceTo(jumpAt + Millis(local(c.until) - local(c.jumpAt) - c.jumpSec * 1000));
        EXPECT_EQ(st.keyedAt(), c.keyed);
        EXPECT_EQ(st.sim.waveOutput.playedBytes().size(), c.keyed.size() * ONE_SECOND);
        const std::string written = log.text();
        for (const std::string& line : c.logged) {
            EXPECT_THAT(written, HasSubstr(line));
        }
        EXPECT_EQ(written.find("passed over") != std::string::npos, c.passedOver);
        if (c.jumpSec < 0) {
            const std::vector<Millis> times = st.keyings();
            for (std::size_t i = 1; i < times.size(); ++i) {
                EXPECT_GE(times[i] - times[i - 1], Millis(std::stoll(c.interval) * 1000))
                    << "no two transmissions closer than the interval";
            }
        }
    }
}

TEST(OnTheClock, ATransmissionStillRunningAtItsSlotIsNotRepeatedAndTheNextSlotFollows) {
    // A 10 s file typed by hand (no length known) every 7 s: the slot at
    // 10:03:31 comes while the 10:03:24 one plays, and its click on Start
    // does nothing, as on the unaligned cycle.
    LogCapture log;
    ClockStation st("10:03:17.000");
    st.open(monoWave(10 * ONE_SECOND));
    st.startWith("7");
    st.advanceTo(st.when("10:03:50.000"));
    EXPECT_EQ(st.keyedAt(), (std::vector<std::string>{"10:03:24.000", "10:03:38.000"}));
    EXPECT_EQ(st.sim.waveOutput.opens(), 2);
    EXPECT_EQ(st.sim.waveOutput.playedBytes().size(), 20 * ONE_SECOND) << "both whole";
    EXPECT_THAT(st.sim.windows.boxesShown(), IsEmpty());
    // The slots at 10:03:31 and 10:03:45, each told (a transmission between them).
    const std::string text = log.text();
    const std::string passed =
        "not transmitted: the interval came while the last transmission had not ended\n";
    const std::size_t first = text.find(passed);
    ASSERT_NE(first, std::string::npos) << text;
    const std::size_t second = text.find(passed, first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.find(passed, second + 1), std::string::npos) << text;
    EXPECT_THAT(text, Not(HasSubstr("over: "))) << "none came twice in a row";
}

TEST(OnTheClock, StopEndsTheCycleAndStartBeginsItAgainOnTheClock) {
    ClockStation st("10:03:17.000");
    st.open(monoWave(ONE_SECOND));
    st.startWith("600");
    st.advanceTo(st.when("10:10:00.500"));  // Stop is there while sending
    st.sim.windows.click(IDC_STOP);
    EXPECT_EQ(st.lines(), (LineState{false, false}));
    EXPECT_FALSE(st.sim.windows.timerRunning(TIMER_INTERVAL));
    EXPECT_FALSE(st.sim.windows.timerRunning(TIMER_COUNTDOWN));
    st.advanceTo(st.when("10:25:00.000"));
    EXPECT_EQ(st.keyedAt(), (std::vector<std::string>{"10:10:00.000"}));
    st.sim.windows.click(IDC_START);
    EXPECT_EQ(st.state(), "IDLE");
    st.advanceTo(st.when("10:30:30.000"));
    EXPECT_EQ(st.keyedAt(), (std::vector<std::string>{"10:10:00.000", "10:30:00.000"}));
}

TEST(OnTheClock, AFileThatCannotBeOpenedIsTriedAgainAtEachSlotBehindOneBox) {
    ClockStation st("10:03:17.000");
    st.open(monoWave(ONE_SECOND));
    st.sim.files.holdElsewhere(BEACON, true);
    st.startWith("7");
    st.advanceTo(st.when("10:03:40.000"));  // slots at :24, :31 and :38
    EXPECT_EQ(st.sim.files.openAttempts(), 3);
    ASSERT_EQ(st.sim.windows.openBoxes().size(), 1u);
    EXPECT_EQ(st.sim.windows.openBoxes().front().text, "Could not open /sounds/beacon.wav");
    st.sim.files.holdElsewhere(BEACON, false);
    st.advanceTo(st.when("10:03:46.000"));
    EXPECT_EQ(st.keyedAt(), (std::vector<std::string>{"10:03:45.000"}))
        << "sent on its slot behind the box still open";
    EXPECT_EQ(st.sim.windows.boxesShown().size(), 1u);
}

// The keying's extras (TX delay, tail, identification) in whole seconds,
// rounded up, lengthen the shortest interval, and the keyed-time limit by
// their ms: a 10 s file, chosen, its device never reporting its close.
TEST(KeyingExtras, WidenTheShortestIntervalAndTheKeyedTimeLimit) {
    const struct {
        const char* name;
        std::uint64_t extraMs;
        const char* typed;
        bool tooShort;
        const char* interval;
        std::uint64_t limitMs;
        const char* logged;   // the correction, when there is one
        Millis firstOnClock;  // from Start at 10:03:17, the first slot
    } cases[] = {
        {"none, long enough", 0, "12", false, "12", 12000, nullptr, Millis(7000)},
        {"none, too short", 0, "11", true, "12", 12000,
         "interval corrected to 12 s: the file plays for 10 s\n", Millis(7000)},
        {"2500 ms: 3 s more", 2500, "12", true, "15", 14500,
         "interval corrected to 15 s: the file plays for 10 s, and the keying adds up to 2500 ms",
         Millis(13000)},
        {"3000 ms, long enough", 3000, "15", false, "15", 15000, nullptr, Millis(13000)},
        {"1 ms is a whole second more", 1, "12", true, "13", 12001,
         "interval corrected to 13 s: the file plays for 10 s, and the keying adds up to 1 ms",
         Millis(8000)},
    };
    for (const bool onClock : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (onClock ? ", on the clock" : ""));
            LogCapture log;
            ClockStation st("10:03:17.000");
            st.sim.waveOutput.setCloseLatency(std::nullopt);  // only the limit unkeys
            st.open(monoWave(10 * ONE_SECOND), onClock, c.extraMs, true);
            st.startWith(c.typed);
            if (c.tooShort) {
                ASSERT_EQ(st.sim.windows.openBoxes().size(), 1u);
                EXPECT_EQ(st.sim.windows.openBoxes().front().text, "Time interval too short!");
                st.sim.windows.answerBox();
            }
            EXPECT_EQ(st.sim.windows.boxesShown().size(), c.tooShort ? 1u : 0u);
            EXPECT_EQ(st.sim.windows.controlText(IDC_INTERVAL), c.interval);
            const std::string written = log.text();
            if (c.logged != nullptr) {
                EXPECT_THAT(written, HasSubstr(c.logged));
            } else {
                EXPECT_THAT(written, Not(HasSubstr("interval corrected")));
            }
            // At once (after the box), or at the first slot.
            const Millis first = onClock ? c.firstOnClock : st.sim.windows.now();
            const Millis limit(static_cast<Millis::rep>(c.limitMs));
            st.advanceTo(first + limit + Millis(500));
            const std::vector<LineChange>& timeline = st.sim.serial.timeline("COM1");
            const auto up = std::find_if(timeline.begin(), timeline.end(), [](const LineChange& l) {
                return l.lines == LineState{true, true};
            });
            ASSERT_NE(up, timeline.end());
            EXPECT_EQ(up->time, first);
            const auto down = std::find_if(up, timeline.end(), [](const LineChange& l) {
                return l.lines == LineState{false, false};
            });
            ASSERT_NE(down, timeline.end());
            EXPECT_EQ(down->time, first + limit) << "unkeyed at the limit";
            ASSERT_FALSE(st.sim.serial.keyingLimits("COM1").empty());
            EXPECT_EQ(st.sim.serial.keyingLimits("COM1").front().ms, c.limitMs)
                << "the port's guard has the same limit";
        }
    }
}

}  // namespace
}  // namespace quarn
