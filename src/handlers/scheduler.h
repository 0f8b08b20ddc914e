// The Start/Stop cycle with its interval and countdown timers, and the limit
// on the keyed span: a transmission never keeps the transmitter keyed longer
// than the audio it plays plus INTERVAL_MARGIN_SEC, whatever the device does.
#pragma once

#include <cstdint>

#include "dialog/control_ids.h"
#include "platform/messages.h"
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
