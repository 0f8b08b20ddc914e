// SPDX-License-Identifier: GPL-3.0-or-later
#include "handlers/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "devices/wave_header.h"
#include "dialog/control_ids.h"
#include "dialog/panels.h"
#include "dialog/sender.h"
#include "handlers/block_streamer.h"
#include "handlers/port_selection.h"
#include "platform/log.h"
#include "text/number_text.h"

namespace quarn {

using namespace platform;

namespace {

constexpr std::uint64_t COUNTDOWN_PERIOD_MS = 1000;
constexpr std::uint64_t MS_PER_SEC = 1000;

std::uint64_t addCapped(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A failure box of Start, shown once while it is open: the interval timer
// keeps retrying behind it, and boxes must not pile up for days.
void reportStartFailure(Sender& sender, const std::string& text) {
    std::set<std::string>& open = sender.state.schedule.openStartReports;
    if (!open.insert(text).second) {
        return;
    }
    showMessage(sender, text, PROGRAM_CAPTION, ERROR_BOX_STYLE);
    open.erase(text);
}

void armTimers(Sender& sender, WindowHandle window) {
    WindowTimers& timers = sender.platform.windows;
    // The exact period: an interval of more than 4294967 s must not fire early.
    timers.setTimer(window, TIMER_INTERVAL,
                    static_cast<std::uint64_t>(sender.state.schedule.intervalSec) * 1000);
    timers.setTimer(window, TIMER_COUNTDOWN, COUNTDOWN_PERIOD_MS);
}

}  // namespace

std::uint64_t keyedLimitMs(std::uint64_t bytes, const WaveFormat& format) {
    constexpr std::uint64_t MARGIN_MS =
        static_cast<std::uint64_t>(INTERVAL_MARGIN_SEC) * MS_PER_SEC;
    constexpr std::uint64_t TOP = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rate = format.nAvgBytesPerSec;
    if (rate == 0) {
        return MARGIN_MS;  // no device plays such a format
    }
    // The streamer hands over whole frames only.
    const std::uint64_t frame = format.nBlockAlign != 0 ? format.nBlockAlign : 1;
    const std::uint64_t played = bytes - bytes % frame;
    const std::uint64_t seconds = played / rate;
    const std::uint64_t rest = played % rate;  // below 2^32: rest * 1000 fits
    if (seconds > (TOP - MARGIN_MS - MS_PER_SEC) / MS_PER_SEC) {
        return TOP;
    }
    return seconds * MS_PER_SEC + (rest * MS_PER_SEC + rate - 1) / rate + MARGIN_MS;
}

void takeFileDuration(Sender& sender, std::int32_t durationSec) {
    ScheduleState& schedule = sender.state.schedule;
    schedule.durationSec = durationSec;
    schedule.countdownSec = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(durationSec) + static_cast<std::uint32_t>(INTERVAL_MARGIN_SEC));
}

void reportDeviceFailure(Sender& sender) {
    reportStartFailure(sender, "Error opening waveform audio device!");
}

namespace {

// --- Transmissions on the clock. Times are local ms (WallClock::localMs);
// the slots are the whole multiples of the interval from each local
// midnight, and midnight itself.

// A change of the local clock against the monotonic one of at least this
// is a jump; less is the clock being slewed, or a timer's latency.
constexpr std::int64_t JUMP_MS = 1000;
// A slot this close is due: no timer can be armed any closer to it.
constexpr std::int64_t TIMER_MINIMUM_MS = static_cast<std::int64_t>(USER_TIMER_MINIMUM);
constexpr std::int64_t COUNTDOWN_MS = static_cast<std::int64_t>(COUNTDOWN_PERIOD_MS);

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return a % b < 0 ? q - 1 : q;  // b > 0
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    return -floorDiv(-a, b);
}

std::int64_t intervalMs(const ScheduleState& state) {
    return static_cast<std::int64_t>(state.intervalSec) * 1000;
}

// The first slot at `t` or after it.
std::int64_t slotAtOrAfter(std::int64_t t, std::int64_t interval) {
    if (interval >= MS_PER_DAY) {
        return ceilDiv(t, interval) * interval;
    }
    const std::int64_t midnight = floorDiv(t, MS_PER_DAY) * MS_PER_DAY;
    return std::min(midnight + ceilDiv(t - midnight, interval) * interval, midnight + MS_PER_DAY);
}

std::int64_t slotAfter(std::int64_t t, std::int64_t interval) {
    return slotAtOrAfter(t + 1, interval);
}

// How many slots come before `t`, from a fixed origin: differences count
// the slots between two times.
std::int64_t slotsBefore(std::int64_t t, std::int64_t interval) {
    if (interval >= MS_PER_DAY) {
        return ceilDiv(t, interval);
    }
    const std::int64_t perDay = ceilDiv(MS_PER_DAY, interval);
    const std::int64_t days = floorDiv(t, MS_PER_DAY);
    return days * perDay + std::min(perDay, ceilDiv(t - days * MS_PER_DAY, interval));
}

// "10:10:00": the local time of day, as the operator's clock shows it.
std::string timeOfDay(std::int64_t t) {
    const std::int64_t seconds = floorDiv(t - floorDiv(t, MS_PER_DAY) * MS_PER_DAY, 1000);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

std::string wholeSeconds(std::int64_t ms) {
    return std::to_string((ms + 500) / 1000);  // ms >= 0
}

struct ClockReading {
    std::int64_t local = 0;
    std::int64_t monotonic = 0;
};

ClockReading readClocks(ScheduleState& state) {
    ClockReading now{state.wallClock->localMs(), state.wallClock->monotonicMs()};
    state.lastLocalMs = now.local;
    state.lastMonotonicMs = now.monotonic;
    return now;
}

// The first slot from `t` that may be sent: after the clock was set back,
// the slots already sent come again, and none of them goes out within an
// interval (monotonic) of the last transmission on the clock.
std::int64_t firstSlotToSend(const ScheduleState& state, const ClockReading& now) {
    const std::int64_t interval = intervalMs(state);
    std::int64_t slot = slotAtOrAfter(now.local, interval);
    while (state.sentSlotMs && slot <= *state.sentSlotMs &&
           now.monotonic + (slot - now.local) - state.sentSlotMonotonicMs < interval) {
        slot = slotAfter(slot, interval);
    }
    return slot;
}

// Reads both clocks. A jump of the local clock since they were last read is
// logged, and the armed slot becomes the first one to send from the new
// time: the slots a forward jump passes over are not sent (no burst to
// catch up).
ClockReading followClock(ScheduleState& state) {
    const ClockReading last{state.lastLocalMs, state.lastMonotonicMs};
    const ClockReading now = readClocks(state);
    const std::int64_t jump = (now.local - last.local) - (now.monotonic - last.monotonic);
    const std::int64_t interval = intervalMs(state);
    if (jump >= JUMP_MS) {
        const std::int64_t next = firstSlotToSend(state, now);
        const std::int64_t passed = std::max<std::int64_t>(
            0, slotsBefore(next, interval) - slotsBefore(state.armedSlotMs, interval));
        std::string text = "the clock jumped forward " + wholeSeconds(jump) + " s";
        if (passed > 0) {
            text +=
                ": " + std::to_string(passed) + " transmission(s) on the clock were passed over";
        }
        platform::logLine(platform::Severity::Warning, text);
        state.armedSlotMs = next;
    } else if (jump <= -JUMP_MS) {
        const std::int64_t next = firstSlotToSend(state, now);
        std::string text = "the clock jumped back " + wholeSeconds(-jump) + " s";
        const std::int64_t again = slotAtOrAfter(now.local, interval);
        if (next != again) {
            text += ": the transmission on the clock at " + timeOfDay(again) +
                    " is not sent again, the last one began " +
                    wholeSeconds(now.monotonic - state.sentSlotMonotonicMs) + " s ago";
        }
        platform::logLine(platform::Severity::Warning, text);
        state.armedSlotMs = next;
    }
    return now;
}

// The interval has come while the last transmission still plays (or its
// device has not yet closed): this one is not sent, and the log says so.
void notePassedOver(Sender& sender) {
    if (transmissionHeld(sender)) {
        sender.state.schedule.notSent.write(
            platform::Severity::Warning,
            "not transmitted: the interval came while the last transmission had not ended");
    }
}

// The interval timer, once, to the armed slot, and the countdown to when
// the seconds left next pass a whole second. `left` is the nearest whole
// second at a tick, which comes on one; the seconds left rounded up at
// Start and at a slot.
void armClockTimers(Sender& sender, WindowHandle window, const ClockReading& now, bool tick) {
    WindowTimers& timers = sender.platform.windows;
    const std::int64_t left = sender.state.schedule.armedSlotMs - now.local;
    timers.setTimer(window, TIMER_INTERVAL,
                    static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0)));
    if (left < COUNTDOWN_MS / 2) {
        // Due: the slot's own timer comes first, and sets the countdown again.
        timers.setTimer(window, TIMER_COUNTDOWN, COUNTDOWN_PERIOD_MS);
        return;
    }
    const std::int64_t seconds =
        tick ? (left + COUNTDOWN_MS / 2) / COUNTDOWN_MS : ceilDiv(left, COUNTDOWN_MS);
    if (tick) {
        setControlText(sender, window, IDC_COUNTDOWN,
                       formatSigned(static_cast<Number>(seconds)) + " seconds left");
    }
    timers.setTimer(window, TIMER_COUNTDOWN,
                    static_cast<std::uint64_t>(left - (seconds - 1) * COUNTDOWN_MS));
}

void beginClockCycle(Sender& sender, WindowHandle window) {
    ScheduleState& state = sender.state.schedule;
    const ClockReading now = readClocks(state);
    state.armedSlotMs = slotAfter(now.local, intervalMs(state));
    state.sentSlotMs.reset();
    platform::logLine("transmitting on the clock every " + std::to_string(state.intervalSec) +
                      " s from local midnight; the first at " + timeOfDay(state.armedSlotMs));
    armClockTimers(sender, window, now, false);
}

// The clocks were read just now: when the armed slot has come, the
// transmission follows as from a click on Start.
void followSlot(Sender& sender, WindowHandle window, const ClockReading& now, bool tick) {
    ScheduleState& state = sender.state.schedule;
    const std::int64_t slot = state.armedSlotMs;
    if (now.local + TIMER_MINIMUM_MS <= slot) {
        armClockTimers(sender, window, now, tick);  // early, or the clock moved the slot
        return;
    }
    state.armedSlotMs = slotAfter(std::max(now.local, slot), intervalMs(state));
    // Armed before the click: a box that the transmission opens keeps the
    // cycle running behind it.
    armClockTimers(sender, window, now, false);
    state.clockClick = true;
    state.clickSlotMs = slot;
    // When the slot was due on the monotonic clock: a late start does not
    // move what the next slot is measured from.
    state.clickSlotMonotonicMs = now.monotonic - (now.local - slot);
    notePassedOver(sender);
    WindowSystem& windows = sender.platform.windows;
    // A click as the operator's: a disabled Start (still transmitting) does nothing.
    windows.sendMessage(windows.findControl(window, IDC_START), BM_CLICK, 0, 0);
    state.clockClick = false;
}

// Start's transmission, from the operator's click and the interval timer's.
void transmit(Sender& sender, WindowHandle window, bool onClock) {
    WindowTimers& timers = sender.platform.windows;
    ScheduleState& state = sender.state.schedule;
    // A transmission still running or closing keeps its device and file: a
    // Start that ran nested behind a box, or came before the device reported
    // its close, must not open a second one over it.
    if (transmissionHeld(sender)) {
        return;
    }
    const std::string path = controlText(sender, window, IDC_WAV_PATH);
    if (path.empty() || findText(upperCase(path), ".WAV") == 0) {
        // Nothing is sent and no box is shown; only the log can tell the
        // operator why an unattended beacon stays silent.
        if (!path.empty() && state.skippedPath != path) {
            platform::logLine(platform::Severity::Warning,
                              "not transmitted: " + path +
                                  " is not named as a wave file (no \".wav\" in its name)");
        }
        state.skippedPath = path;
        return;
    }
    state.skippedPath.clear();
    if (!portReadyToKey(sender)) {
        return;  // the countdown runs on to the next try
    }
    const OpenedTransmission opened = openTransmission(sender, window, path);
    if (opened.result == OpenedTransmission::Result::NothingToPlay) {
        // No box: the window goes on as for a transmission that ended at
        // once, and the next interval tries again (the file may be replaced).
        state.notSent.write(platform::Severity::Error,
                            "not transmitted: " + path +
                                " holds no samples to play; the transmitter was not keyed");
        return;
    }
    if (opened.result == OpenedTransmission::Result::FileFailed) {
        reportStartFailure(sender, "Could not open " + path);
        return;
    }
    if (opened.result == OpenedTransmission::Result::DeviceFailed) {
        showIdlePanel(sender, window);
        reportDeviceFailure(sender);
        return;
    }
    state.notSent.end();  // it goes out again
    if (onClock) {
        state.sentSlotMs = state.clickSlotMs;
        state.sentSlotMonotonicMs = state.clickSlotMonotonicMs;
    }
    // Given to the port's guard with the key, which comes once the device is
    // ready. Until then the limit also covers the wait: a device that never
    // reports is let go of all the same.
    std::uint64_t limitMs =
        addCapped(keyedLimitMs(opened.sampleBytes, opened.format), state.extraKeyedMs);
    state.limitIsTxTimeout = state.txTimeoutMs && *state.txTimeoutMs < limitMs;
    if (state.limitIsTxTimeout) {
        limitMs = *state.txTimeoutMs;
    }
    limitKeyedSpan(sender, limitMs);
    timers.setTimer(window, TIMER_KEYED_LIMIT, addCapped(limitMs, DEVICE_READY_WAIT_MS));
    showTransmittingPanel(sender, window);
}

}  // namespace

void setExtraKeyedMs(Sender& sender, std::uint64_t ms) {
    sender.state.schedule.extraKeyedMs = ms;
}

void setTransmitTimeout(Sender& sender, std::optional<std::uint64_t> ms) {
    sender.state.schedule.txTimeoutMs = ms;
}

bool limitIsTransmitTimeout(const Sender& sender) {
    return sender.state.schedule.limitIsTxTimeout;
}

void endRepeatedReports(Sender& sender) {
    sender.state.schedule.notSent.end();
}

std::int64_t shortestIntervalSec(const Sender& sender) {
    const ScheduleState& state = sender.state.schedule;
    const std::uint64_t extraSec =
        state.extraKeyedMs / MS_PER_SEC + (state.extraKeyedMs % MS_PER_SEC != 0 ? 1 : 0);
    return static_cast<std::int64_t>(state.durationSec) + static_cast<std::int64_t>(extraSec) +
           INTERVAL_MARGIN_SEC;
}

void alignToClock(Sender& sender, bool aligned) {
    sender.state.schedule.alignToClock = aligned;
}

void useWallClock(Sender& sender, WallClock& clock) {
    sender.state.schedule.wallClock = &clock;
}

void onStart(Sender& sender, WindowHandle window) {
    ScheduleState& state = sender.state.schedule;
    if (std::exchange(state.clockClick, false)) {
        transmit(sender, window, true);  // the slot has come: the cycle runs on as it is
        return;
    }
    WindowTimers& timers = sender.platform.windows;
    timers.killTimer(window, TIMER_INTERVAL);
    timers.killTimer(window, TIMER_COUNTDOWN);

    state.intervalSec = toInt32(parseNumber(controlText(sender, window, IDC_INTERVAL)));
    const std::int64_t shortest = shortestIntervalSec(sender);
    if (shortest > state.intervalSec) {
        showMessage(sender, "Time interval too short!", "", MB_OK);
        // Within the box's range whatever the keying adds.
        state.intervalSec = static_cast<std::int32_t>(
            std::min<std::int64_t>(shortest, std::numeric_limits<std::int32_t>::max()));
        // The box does not say what the interval became; the log does.
        std::string text = "interval corrected to " + std::to_string(state.intervalSec) +
                           " s: the file plays for " + std::to_string(state.durationSec) + " s";
        if (state.extraKeyedMs != 0) {
            text += ", and the keying adds up to " + std::to_string(state.extraKeyedMs) + " ms";
        }
        platform::logLine(platform::Severity::Warning, text);
    }
    setControlText(sender, window, IDC_INTERVAL, formatWhole(state.intervalSec));
    state.cycleOnClock = state.alignToClock;
    if (state.cycleOnClock) {
        beginClockCycle(sender, window);  // nothing is sent before the first slot
        return;
    }
    state.countdownSec = state.intervalSec;
    armTimers(sender, window);  // the cycle runs from here, whatever follows
    transmit(sender, window, false);
}

// The limit stays armed: the device's close notice ends it, and a device that
// never reports its close is still let go of at the limit.
void onStop(Sender& sender, WindowHandle window) {
    WindowTimers& timers = sender.platform.windows;
    timers.killTimer(window, TIMER_INTERVAL);
    timers.killTimer(window, TIMER_COUNTDOWN);
    stopTransmission(sender);
    showIdlePanel(sender, window);
}

void onIntervalTimer(Sender& sender, WindowHandle window) {
    if (sender.state.schedule.cycleOnClock) {
        followSlot(sender, window, followClock(sender.state.schedule), false);
        return;
    }
    notePassedOver(sender);
    WindowSystem& windows = sender.platform.windows;
    // A click as the operator's: a disabled Start (still transmitting) does nothing.
    windows.sendMessage(windows.findControl(window, IDC_START), BM_CLICK, 0, 0);
    windows.killTimer(window, TIMER_COUNTDOWN);
    windows.setTimer(window, TIMER_COUNTDOWN, COUNTDOWN_PERIOD_MS);
    ScheduleState& state = sender.state.schedule;
    state.countdownSec = state.intervalSec;
}

void onCountdownTimer(Sender& sender, WindowHandle window) {
    ScheduleState& state = sender.state.schedule;
    if (state.cycleOnClock) {
        // The slot's own timer may come just after, on the same millisecond.
        followSlot(sender, window, followClock(state), true);
        return;
    }
    state.countdownSec =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(state.countdownSec) - 1u);
    setControlText(sender, window, IDC_COUNTDOWN,
                   formatSigned(state.countdownSec) + " seconds left");
}

void onKeyedLimitTimer(Sender& sender, WindowHandle window) {
    sender.platform.windows.killTimer(window, TIMER_KEYED_LIMIT);
    // Unkeyed first: whatever the device does with the calls that follow,
    // the transmitter is down.
    showIdlePanel(sender, window);
    abandonTransmission(sender, true);
}

}  // namespace quarn
