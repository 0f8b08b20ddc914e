// SPDX-License-Identifier: GPL-3.0-or-later
// The window's two panels. Every start and end of a transmission goes
// through them, so that the buttons, the focus and the state label always
// change together. The transmitter is keyed apart, once the sound device is
// ready to play (keyTransmitter), so that the carrier never stands silent
// while a sound server wakes; it is unkeyed with the idle panel.
#pragma once

#include "platform/messages.h"

namespace quarn {

struct Sender;

// Stop off, Start and Cancel on, focus on Start, transmitter unkeyed, "IDLE".
void showIdlePanel(Sender& sender, platform::WindowHandle window);
// Stop on, Start and Cancel off, focus on Stop, "TRANSMITTING".
void showTransmittingPanel(Sender& sender, platform::WindowHandle window);
// Both lines asserted: the transmission's first sample comes next.
// False when the port's lines could not be set: the transmitter is not keyed.
bool keyTransmitter(Sender& sender);

}  // namespace quarn
