// The event router: every message of the dialog (but activation) comes here
// and goes to its handler. It also switches between the two panels.
#pragma once

#include <cstdint>

#include "app/operator_dialog.h"

namespace quarn {

// 1 after a successful "Set comport", 0 otherwise.
std::int32_t onDialogEvent(Sender& sender, WindowHandle window, std::uint32_t message,
                           platform::WParam wParam, platform::LParam lParam);

// Stop off, Start and Cancel on, focus on Start, transmitter unkeyed, "IDLE".
void showIdlePanel(Sender& sender, WindowHandle window);
// Stop on, Start and Cancel off, focus on Stop, transmitter keyed, "TRANSMITTING".
void showTransmittingPanel(Sender& sender, WindowHandle window);

}  // namespace quarn
