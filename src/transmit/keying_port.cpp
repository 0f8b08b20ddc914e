#include "transmit/keying_port.h"

#include "app/sender.h"

namespace quarn {

using namespace platform;

// Opening a port comes with the serial back end; until then none opens.
std::int32_t onSetPort(Sender& /*sender*/, WindowHandle /*window*/) {
    return 0;
}

void setKeyingLines(Sender& sender, KeyingLines state) {
    const SerialHandle port = sender.state.keyingPort;
    if (port == NO_PORT) {
        return;
    }
    SerialPorts& serial = sender.platform.serial;
    const bool on = state == KeyingLines::On;
    // DTR first, then RTS, each from a fresh read of the port's state; a
    // failure leaves that line as it was and nothing is reported.
    Dcb dcb;
    if (serial.getCommState(port, dcb)) {
        dcb.fDtrControl = on ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_DISABLE;
        serial.setCommState(port, dcb);
    }
    Dcb fresh;
    if (serial.getCommState(port, fresh)) {
        fresh.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        serial.setCommState(port, fresh);
    }
}

void closePort(Sender& sender) {
    if (sender.state.keyingPort == NO_PORT) {
        return;
    }
    sender.platform.serial.close(sender.state.keyingPort);
    sender.state.keyingPort = NO_PORT;
}

}  // namespace quarn
