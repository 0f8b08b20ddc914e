// SPDX-License-Identifier: GPL-3.0-or-later
// Posting a message to a window: how a device reaches the program.
//
// Any thread may call it.
#pragma once

#include <cstdint>

#include "platform/messages.h"

namespace quarn::platform {

class MessagePoster {
public:
    virtual ~MessagePoster() = default;
    // Queued for the window's procedure, and handled by whichever loop runs
    // on the program's thread; dropped if the window is gone by then, or
    // already is.
    virtual void postMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                             LParam lParam) = 0;
};

}  // namespace quarn::platform
