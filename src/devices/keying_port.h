// SPDX-License-Identifier: GPL-3.0-or-later
// The serial port whose DTR and RTS lines key the transmitter: both asserted
// while a transmission runs, both deasserted otherwise. The program never
// sends or receives data on it.
//
// The port's own operations, on the serial service and the handle the
// program keeps; they know nothing of the window.
#pragma once

#include <cstdint>
#include <string>

#include "platform/serial_ports.h"

namespace quarn {

enum class KeyingLines { Off, On };

// The port's name for a port text: "COM" + `portText`. With `ownNames` (the
// command line gave this text), a text that is a device's path (it starts
// with "/": "/dev/ttyUSB0", "/dev/serial/by-id/usb-...") or names another
// keying method ("rigctld", "rigctld:HOST:PORT", "cm108", "cm108:...") is
// the name itself: the window's box keeps its COM numbers. The name the
// open and the log use.
std::string portNameFor(const std::string& portText, bool ownNames = false);
// Opens the port named for `portText` into `port`; false (and `port`
// unchanged) when no keying port of that name can be had.
bool openPort(platform::SerialPorts& serial, platform::SerialHandle& port,
              const std::string& portText, bool ownNames = false);
// Both lines, DTR first. Keying hands `keyedLimitMs` to the port's guard
// before a line goes up. A port that is not open is left alone. False when
// a line could not be read or set: the transmitter is then not keyed as
// asked (the serial service has said why).
bool setKeyingLines(platform::SerialPorts& serial, platform::SerialHandle port, KeyingLines state,
                    std::uint64_t keyedLimitMs);
// Closes the port if there is one and leaves none.
void closePort(platform::SerialPorts& serial, platform::SerialHandle& port);

}  // namespace quarn
