#include "transmit/scheduler.h"

#include "app/sender.h"

namespace quarn {

// The transmission cycle is not built yet: these commands do nothing.
void onStart(Sender& /*sender*/, platform::WindowHandle /*window*/) {}
void onStop(Sender& /*sender*/, platform::WindowHandle /*window*/) {}
void onIntervalTimer(Sender& /*sender*/, platform::WindowHandle /*window*/) {}
void onCountdownTimer(Sender& /*sender*/, platform::WindowHandle /*window*/) {}

}  // namespace quarn
