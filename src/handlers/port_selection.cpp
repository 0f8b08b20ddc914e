// SPDX-License-Identifier: GPL-3.0-or-later
#include "handlers/port_selection.h"

#include <string>

#include "devices/keying_port.h"
#include "dialog/control_ids.h"
#include "dialog/sender.h"
#include "platform/log.h"

namespace quarn {

// The box's text is stored before anything is tried, so portText holds the new text even when 0 is
// returned and the old port has already been closed.
std::int32_t onSetPort(Sender& sender, platform::WindowHandle window) {
    KeyingState& keying = sender.state.keying;
    platform::SerialPorts& serial = sender.platform.serial;
    keying.portText = controlText(sender, window, IDC_PORT);
    closePort(serial, keying.port);
    // A device whose modem lines cannot be read and set (a FIFO, /dev/null,
    // a pseudo-terminal) opens, but could never key: refused as well, with
    // the serial service's own words in the log.
    // A path or another keying method's name only as the command line gave it.
    const bool ownNames =
        !keying.requiredPortText.empty() && keying.portText == keying.requiredPortText;
    // The lines are touched only once the port has opened; a failure of either step ends in the
    // same close and box.
    if (!openPort(serial, keying.port, keying.portText, ownNames) ||
        !setKeyingLines(serial, keying.port, KeyingLines::Off, keying.keyedLimitMs)) {
        closePort(serial, keying.port);
        showMessage(sender, "Comport not yet selected or already open by another application",
                    "Comport", ERROR_BOX_STYLE);
        return 0;
    }
    return 1;
}

void takePortText(Sender& sender, platform::WindowHandle window) {
    sender.state.keying.portText = controlText(sender, window, IDC_PORT);
}

// Only stored here: Start calls this once the file and device are open, because the limit is
// worked out from the sample bytes found.
void limitKeyedSpan(Sender& sender, std::uint64_t keyedLimitMs) {
    sender.state.keying.keyedLimitMs = keyedLimitMs;
}

void closeKeyingPort(Sender& sender) {
    closePort(sender.platform.serial, sender.state.keying.port);
}

// Opens nothing itself; an empty text lifts the requirement, and portReadyToKey then answers true
// even with no port open.
void requirePort(Sender& sender, const std::string& portText) {
    sender.state.keying.requiredPortText = portText;
}

// Start asks this before it opens the file or the device, so a transmission held back here leaves
// neither to close.
bool portReadyToKey(Sender& sender) {
    KeyingState& keying = sender.state.keying;
    if (keying.requiredPortText.empty()) {
        return true;
    }
    platform::SerialPorts& serial = sender.platform.serial;
    const std::string name = portNameFor(keying.requiredPortText, true);
    if (keying.port == platform::NO_PORT &&
        openPort(serial, keying.port, keying.requiredPortText, true)) {
        keying.portText = keying.requiredPortText;
        // Both lines go off as soon as the port opens, well before the device's open notice keys
        // the transmitter.
        if (!setKeyingLines(serial, keying.port, KeyingLines::Off, keying.keyedLimitMs)) {
            closePort(serial, keying.port);  // it could not key
        }
    }
    // Reads the port again after the attempt above, so a failed open is counted here.
    if (keying.port == platform::NO_PORT) {
        // Three transmissions held back in a row take the count from 0 to 3, but only the first is
        // logged.
        if (keying.transmissionsWithoutPort++ == 0) {
            platform::logLine(platform::Severity::Error,
                              "not transmitted: the port " + name +
                                  " is not open; it is tried again before each transmission");
        }
        return false;
    }
    if (keying.transmissionsWithoutPort > 0) {
        platform::logLine(platform::Severity::Info,
                          "the port " + name + " is open again; " +
                              std::to_string(keying.transmissionsWithoutPort) +
                              " transmission(s) were not sent without it");
        // Back to 0, so the next outage is logged and counted afresh.
        keying.transmissionsWithoutPort = 0;
    }
    return true;
}

}  // namespace quarn
