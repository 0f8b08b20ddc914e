// The window's two panels. Every start and end of a transmission goes
// through them, so that the buttons, the focus, the keying lines and the
// state label always change together.
#pragma once

#include "platform/messages.h"

namespace quarn {

struct Sender;

// Stop off, Start and Cancel on, focus on Start, transmitter unkeyed, "IDLE".
void showIdlePanel(Sender& sender, platform::WindowHandle window);
// Stop on, Start and Cancel off, focus on Stop, transmitter keyed, "TRANSMITTING".
void showTransmittingPanel(Sender& sender, platform::WindowHandle window);

}  // namespace quarn
