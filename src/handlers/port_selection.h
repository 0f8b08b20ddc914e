// The "Set comport" button: the port box's number becomes the keying port.
#pragma once

#include <cstdint>

#include "platform/messages.h"

namespace quarn {

struct Sender;

// Closes the port, opens "COM" + the port box's text and switches both
// lines off. 1 when the port was opened, 0 otherwise.
std::int32_t onSetPort(Sender& sender, platform::WindowHandle window);

}  // namespace quarn
