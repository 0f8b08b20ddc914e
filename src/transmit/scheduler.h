// The Start/Stop cycle with its interval and countdown timers.
#pragma once

#include <cstdint>

#include "platform/messages.h"

namespace quarn {

struct Sender;

constexpr std::int32_t INTERVAL_MARGIN_SEC = 2;
constexpr std::uintptr_t TIMER_INTERVAL = 0;
constexpr std::uintptr_t TIMER_COUNTDOWN = 1;

void onStart(Sender& sender, platform::WindowHandle window);
void onStop(Sender& sender, platform::WindowHandle window);
void onIntervalTimer(Sender& sender, platform::WindowHandle window);
void onCountdownTimer(Sender& sender, platform::WindowHandle window);

}  // namespace quarn
