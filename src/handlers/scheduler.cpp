#include "handlers/scheduler.h"

#include <limits>
#include <string>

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

void onStart(Sender& sender, WindowHandle window) {
    WindowTimers& timers = sender.platform.windows;
    ScheduleState& state = sender.state.schedule;
    timers.killTimer(window, TIMER_INTERVAL);
    timers.killTimer(window, TIMER_COUNTDOWN);

    state.intervalSec = toInt32(parseNumber(controlText(sender, window, IDC_INTERVAL)));
    const std::int64_t shortest =
        static_cast<std::int64_t>(state.durationSec) + INTERVAL_MARGIN_SEC;
    if (shortest > state.intervalSec) {
        showMessage(sender, "Time interval too short!", "", MB_OK);
        state.intervalSec = static_cast<std::int32_t>(shortest);
        // The box does not say what the interval became; the log does.
        platform::logLine(platform::Severity::Warning,
                          "interval corrected to " + std::to_string(state.intervalSec) +
                              " s: the file plays for " + std::to_string(state.durationSec) + " s");
    }
    setControlText(sender, window, IDC_INTERVAL, formatWhole(state.intervalSec));
    state.countdownSec = state.intervalSec;
    armTimers(sender, window);  // the cycle runs from here, whatever follows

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
    if (opened.result == OpenedTransmission::Result::FileFailed) {
        reportStartFailure(sender, "Could not open " + path);
        return;
    }
    if (opened.result == OpenedTransmission::Result::DeviceFailed) {
        showIdlePanel(sender, window);
        reportDeviceFailure(sender);
        return;
    }
    // Given to the port's guard with the key, which comes once the device is
    // ready. Until then the limit also covers the wait: a device that never
    // reports is let go of all the same.
    const std::uint64_t limitMs = keyedLimitMs(opened.sampleBytes, opened.format);
    limitKeyedSpan(sender, limitMs);
    timers.setTimer(window, TIMER_KEYED_LIMIT, addCapped(limitMs, DEVICE_READY_WAIT_MS));
    showTransmittingPanel(sender, window);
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
