// SPDX-License-Identifier: GPL-3.0-or-later
// The "Set comport" button: the port box's number becomes the keying port.
// The keying values (SenderState::keying) are written here only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/messages.h"

namespace quarn {

struct Sender;

// Closes the port, opens "COM" + the port box's text and switches both
// lines off. 1 when the port was opened, 0 otherwise.
std::int32_t onSetPort(Sender& sender, platform::WindowHandle window);
// The port box's text as the dialog starts, before any "Set comport".
void takePortText(Sender& sender, platform::WindowHandle window);
// The longest the next keyed span may last; the port's guard gets it with the keying.
void limitKeyedSpan(Sender& sender, std::uint64_t keyedLimitMs);
// Closes the keying port, if one is open, with both lines down.
void closeKeyingPort(Sender& sender);
// The command line's port: from now on no transmission goes out unkeyed.
void requirePort(Sender& sender, const std::string& portText);
// Whether the next transmission may be sent: no port is required, or the
// required one is open, or opens now (an adapter plugged in late). Each
// transmission it holds back is counted, and the log tells the first and,
// once the port opens, how many.
bool portReadyToKey(Sender& sender);

}  // namespace quarn
