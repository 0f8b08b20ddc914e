// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/keying_port.h"

#include <string_view>

namespace quarn {

using namespace platform;

namespace {

constexpr std::size_t LONGEST_NAME = 255;

}  // namespace

std::string portNameFor(const std::string& portText, bool ownNames) {
    const auto startsWith = [&](std::string_view start) {
        return portText.compare(0, start.size(), start) == 0;
    };
    const bool ownName =
        ownNames && (startsWith("/") || startsWith("rigctld") || startsWith("cm108"));
    return ownName ? portText : "COM" + portText;
}

bool openPort(SerialPorts& serial, SerialHandle& port, const std::string& portText, bool ownNames) {
    // The name as typed: not trimmed, not upper-cased, not required to be a number.
    const std::string whole = portNameFor(portText, ownNames);
    // A COM name is cut to its first characters; a path cut short could reach
    // another device, so a longer one reaches none.
    if (whole.size() > LONGEST_NAME && whole.front() == '/') {
        return false;
    }
    const std::string name = whole.substr(0, LONGEST_NAME);
    if (name.find_first_of("*?") != std::string::npos) {
        return false;
    }
    const SerialHandle opened = serial.open(name);
    if (opened == NO_PORT) {
        return false;
    }
    if (serial.fileType(opened) == FileType::Disk) {
        serial.close(opened);  // an ordinary file is no keying port
        return false;
    }
    port = opened;
    return true;
}

bool setKeyingLines(SerialPorts& serial, SerialHandle port, KeyingLines state,
                    std::uint64_t keyedLimitMs) {
    if (port == NO_PORT) {
        return true;
    }
    const bool on = state == KeyingLines::On;
    if (on) {
        // The guard learns the limit before any line goes up, so that it
        // holds the span even if the program dies right after.
        serial.limitKeying(port, keyedLimitMs);
    }
    // DTR first, then RTS, each from a fresh read of the port's state; a
    // failure leaves that line as it was, and the other is still tried.
    bool set = false;
    Dcb dcb;
    if (serial.getCommState(port, dcb)) {
        dcb.fDtrControl = on ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_DISABLE;
        set = serial.setCommState(port, dcb);
    }
    Dcb fresh;
    if (serial.getCommState(port, fresh)) {
        fresh.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        set = serial.setCommState(port, fresh) && set;
    } else {
        set = false;
    }
    return set;
}

void closePort(SerialPorts& serial, SerialHandle& port) {
    if (port == NO_PORT) {
        return;
    }
    serial.close(port);
    port = NO_PORT;
}

}  // namespace quarn
