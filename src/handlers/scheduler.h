// SPDX-License-Identifier: GPL-3.0-or-later
// The Start/Stop cycle with its interval and countdown timers, and the limit
// on the keyed span: a transmission never keeps the transmitter keyed longer
// than the audio it plays plus what the keying adds and INTERVAL_MARGIN_SEC,
// whatever the device does.
#pragma once

#include <cstdint>
#include <optional>

#include "dialog/control_ids.h"
#include "platform/messages.h"
#include "platform/wall_clock.h"
#include "platform/wave_output.h"

namespace quarn {

struct Sender;

// The longest a transmission of `bytes` of sample data in this format may
// keep the transmitter keyed: the whole frames among them at the format's
// byte rate, rounded up to the millisecond, plus INTERVAL_MARGIN_SEC. Never
// overflows: a sum beyond the range stays at its top.
std::uint64_t keyedLimitMs(std::uint64_t bytes, const platform::WaveFormat& format);

// The values of the Start/Stop cycle (SenderState::schedule) are written here only.

// A file of this many whole seconds was chosen: the shortest interval Start
// accepts, and the countdown, follow it.
void takeFileDuration(Sender& sender, std::int32_t durationSec);
// The most the keying adds to one transmission beyond its audio (TX delay,
// tail, identification), in ms; 0 unless set. Start's shortest interval
// allows for it in whole seconds, rounded up, and the keyed-time limit of
// each transmission adds it.
void setExtraKeyedMs(Sender& sender, std::uint64_t ms);
// The transmit time-out: no transmission keeps the transmitter keyed longer
// than `ms`, whatever its file says (the port's guard included); none, the
// default: the file's length and the keying's extras bound it.
void setTransmitTimeout(Sender& sender, std::optional<std::uint64_t> ms);
// Whether the last transmission's keyed-time limit was the transmit time-out
// (shorter than what its file and the keying take).
bool limitIsTransmitTimeout(const Sender& sender);
// Says in the log that the conditions it has told as repeating are over;
// at the program's end.
void endRepeatedReports(Sender& sender);
// The shortest interval Start accepts now: the file's duration, the
// keying's extras rounded up to whole seconds and INTERVAL_MARGIN_SEC.
std::int64_t shortestIntervalSec(const Sender& sender);
// Transmissions on the clock, from the next Start: Start sends nothing at
// once, and each transmission begins on a whole multiple of the interval
// counted from local midnight (600: at :00, :10, :20 ...; an interval that
// does not divide a day begins again at midnight; one of a day or longer
// counts from the local midnight of 1970-01-01). The countdown shows the
// seconds to the next one by the local clock. When the clock jumps forward
// (daylight saving time begins, NTP or the operator sets it), the slots it
// passes over are not sent; when it jumps back, the slots come again, but
// none already sent goes out within an interval (monotonic) of the last
// transmission. Both are logged.
void alignToClock(Sender& sender, bool aligned);
// The clocks transmissions on the clock follow (the machine's unless set);
// `clock` outlives the sender.
void useWallClock(Sender& sender, platform::WallClock& clock);
void onStart(Sender& sender, platform::WindowHandle window);
// "Error opening waveform audio device!", once while it is open: for a device
// that failed before it was ready to play.
void reportDeviceFailure(Sender& sender);
void onStop(Sender& sender, platform::WindowHandle window);
void onIntervalTimer(Sender& sender, platform::WindowHandle window);
void onCountdownTimer(Sender& sender, platform::WindowHandle window);
// The transmission has lasted as long as it may: it ends as on a failure of
// the device, which is forgotten, and its file is closed.
void onKeyedLimitTimer(Sender& sender, platform::WindowHandle window);

}  // namespace quarn
