#include "transmit/keying_port.h"

#include "app/control_ids.h"
#include "app/sender.h"

namespace quarn {

using namespace platform;

namespace {

constexpr std::size_t LONGEST_NAME = 255;

}  // namespace

std::int32_t onSetPort(Sender& sender, WindowHandle window) {
    sender.state.portText = controlText(sender, window, IDC_PORT);
    closePort(sender);
    if (!openPort(sender, sender.state.portText)) {
        showMessage(sender, "Comport not yet selected or already open by another application",
                    "Comport", ERROR_BOX_STYLE);
        return 0;
    }
    setKeyingLines(sender, KeyingLines::Off);
    return 1;
}

bool openPort(Sender& sender, const std::string& portText) {
    // The name as typed: not trimmed, not upper-cased, not required to be a number.
    const std::string name = ("COM" + portText).substr(0, LONGEST_NAME);
    if (name.find_first_of("*?") != std::string::npos) {
        return false;
    }
    SerialPorts& serial = sender.platform.serial;
    const SerialHandle port = serial.open(name);
    if (port == NO_PORT) {
        return false;
    }
    if (serial.fileType(port) == FileType::Disk) {
        serial.close(port);  // an ordinary file is no keying port
        return false;
    }
    sender.state.keyingPort = port;
    return true;
}

void setKeyingLines(Sender& sender, KeyingLines state) {
    const SerialHandle port = sender.state.keyingPort;
    if (port == NO_PORT) {
        return;
    }
    SerialPorts& serial = sender.platform.serial;
    const bool on = state == KeyingLines::On;
    if (on) {
        // The guard learns the limit before any line goes up, so that it
        // holds the span even if the program dies right after.
        serial.limitKeying(port, sender.state.keyedLimitMs);
    }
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
