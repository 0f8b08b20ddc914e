// SPDX-License-Identifier: GPL-3.0-or-later
// What a port name ("COM3", or a device's path) stands for at one moment:
// its COM number, the user's link named for it and where that leads, and the
// device it reaches.
// A name is taken apart once, by PosixSerialPorts::parse, and the port box's
// tooltip, the open and the open's refusal all read the same value, so they
// cannot disagree about where a name leads.
//
// Threads: a plain value; whoever made it may hand it on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarn::platform {

struct PortName {
    std::string name;  // as the operator gave it
    // 1 to 9 for exactly "COM1" to "COM9"; nothing for every other name,
    // which reaches no device.
    std::optional<unsigned> number;
    // The symbolic link "comN" for COM number N in the user's link folder,
    // and what is written in it; both empty when there is none.
    std::filesystem::path link;
    std::filesystem::path leadsTo;
    // The device it reaches now: where the link leads (nothing when that is
    // nowhere), or without a link the machine's port of that COM number, or
    // for a path where it leads, symbolic links followed.
    std::optional<std::filesystem::path> device;
    // A name that starts with "/" is the path of a device ("/dev/ttyUSB0",
    // "/dev/serial/by-id/usb-..."), and has no COM number and no link.
    bool path = false;
    // Why the device a path reaches is no serial port, said after its name
    // ("is an ordinary file, not a serial port"); empty when it is one. A
    // COM number reaches the machine's ports as they are listed, unchecked.
    std::string notSerial;
};

}  // namespace quarn::platform
