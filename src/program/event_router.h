// SPDX-License-Identifier: GPL-3.0-or-later
// The event router: every message of the dialog (but activation) comes here
// and goes to its handler.
#pragma once

#include <cstdint>

#include "dialog/operator_dialog.h"

namespace quarn {

// 1 after a successful "Set comport", 0 otherwise.
std::int32_t onDialogEvent(Sender& sender, WindowHandle window, std::uint32_t message,
                           platform::WParam wParam, platform::LParam lParam);

}  // namespace quarn
