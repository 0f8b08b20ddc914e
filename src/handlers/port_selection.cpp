#include "handlers/port_selection.h"

#include "dialog/control_ids.h"
#include "dialog/sender.h"
#include "devices/keying_port.h"

namespace quarn {

std::int32_t onSetPort(Sender& sender, platform::WindowHandle window) {
    SenderState& state = sender.state;
    platform::SerialPorts& serial = sender.platform.serial;
    state.portText = controlText(sender, window, IDC_PORT);
    closePort(serial, state.keyingPort);
    if (!openPort(serial, state.keyingPort, state.portText)) {
        showMessage(sender, "Comport not yet selected or already open by another application",
                    "Comport", ERROR_BOX_STYLE);
        return 0;
    }
    setKeyingLines(serial, state.keyingPort, KeyingLines::Off, state.keyedLimitMs);
    return 1;
}

}  // namespace quarn
