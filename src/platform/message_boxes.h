// SPDX-License-Identifier: GPL-3.0-or-later
// Message boxes, and the wait before one is shown.
//
// Called on the program's one thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quarn::platform {

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // A box with no owner: the dialog stays usable behind it, and its loop
    // keeps delivering the dialog's timers and posted messages until it is
    // dismissed. An empty caption shows a default caption. Returns the
    // button pressed.
    virtual int messageBox(const std::string& text, const std::string& caption,
                           std::uint32_t style) = 0;
    // Blocks the thread; no message is handled meanwhile.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

}  // namespace quarn::platform
