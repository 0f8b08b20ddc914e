// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialog/panels.h"

#include "devices/keying_port.h"
#include "dialog/control_ids.h"
#include "dialog/sender.h"

namespace quarn {

namespace {

// Switches the window between idle and transmitting and sets the port's keying lines, both through
// this one helper, which takes the port and the keyed limit from the state at each call.
bool setLines(Sender& sender, KeyingLines lines) {
    const KeyingState& keying = sender.state.keying;
    return setKeyingLines(sender.platform.serial, keying.port, lines, keying.keyedLimitMs);
}

}  // namespace

void showIdlePanel(Sender& sender, platform::WindowHandle window) {
    enableControl(sender, window, IDC_STOP, false);
    enableControl(sender, window, IDC_START, true);
    enableControl(sender, window, IDCANCEL, true);
    // Start has to be enabled before this, since a disabled control cannot take the focus.
    focusControl(sender, window, IDC_START);
    // The label below says IDLE even if unkeying fails; this flag is what records the failure.
    sender.state.panels.unkeyFailed = !setLines(sender, KeyingLines::Off);
    setControlText(sender, window, IDC_STATE, "IDLE");
}

void showTransmittingPanel(Sender& sender, platform::WindowHandle window) {
    enableControl(sender, window, IDC_STOP, true);
    enableControl(sender, window, IDC_START, false);
    enableControl(sender, window, IDCANCEL, false);
    focusControl(sender, window, IDC_STOP);
    setControlText(sender, window, IDC_STATE, "TRANSMITTING");
}

bool keyTransmitter(Sender& sender) {
    return setLines(sender, KeyingLines::On);
}

}  // namespace quarn
