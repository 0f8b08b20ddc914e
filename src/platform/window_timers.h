// SPDX-License-Identifier: GPL-3.0-or-later
// Window timers: WM_TIMER to a dialog's procedure, every period.
//
// Called on the program's one thread only.
#pragma once

#include <cstdint>

#include "platform/messages.h"

namespace quarn::platform {

// The shortest period; a shorter one (0 too) is raised to it.
constexpr std::uint64_t USER_TIMER_MINIMUM = 10;

class WindowTimers {
public:
    virtual ~WindowTimers() = default;
    // WM_TIMER with the identifier every period, through whichever loop
    // runs; setting it again replaces it. A timer is the window's: it goes
    // with the window.
    virtual void setTimer(WindowHandle window, std::uintptr_t id, std::uint64_t periodMs) = 0;
    // Stops the window's timer of that identifier; another window's timer of
    // the same identifier runs on. Killing a timer that does not run is harmless.
    virtual void killTimer(WindowHandle window, std::uintptr_t id) = 0;
};

}  // namespace quarn::platform
