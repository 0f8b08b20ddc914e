#include "handlers/port_selection.h"

#include "devices/keying_port.h"
#include "dialog/control_ids.h"
#include "dialog/sender.h"

namespace quarn {

std::int32_t onSetPort(Sender& sender, platform::WindowHandle window) {
    KeyingState& keying = sender.state.keying;
    platform::SerialPorts& serial = sender.platform.serial;
    keying.portText = controlText(sender, window, IDC_PORT);
    closePort(serial, keying.port);
    if (!openPort(serial, keying.port, keying.portText)) {
        showMessage(sender, "Comport not yet selected or already open by another application",
                    "Comport", ERROR_BOX_STYLE);
        return 0;
    }
    setKeyingLines(serial, keying.port, KeyingLines::Off, keying.keyedLimitMs);
    return 1;
}

void takePortText(Sender& sender, platform::WindowHandle window) {
    sender.state.keying.portText = controlText(sender, window, IDC_PORT);
}

void limitKeyedSpan(Sender& sender, std::uint64_t keyedLimitMs) {
    sender.state.keying.keyedLimitMs = keyedLimitMs;
}

void closeKeyingPort(Sender& sender) {
    closePort(sender.platform.serial, sender.state.keying.port);
}

}  // namespace quarn
