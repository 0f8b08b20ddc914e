// The serial port whose DTR and RTS lines key the transmitter: both asserted
// while a transmission runs, both deasserted otherwise. The program never
// sends or receives data on it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/messages.h"

namespace quarn {

struct Sender;

enum class KeyingLines { Off, On };

// "Set comport": closes the port, opens "COM" + the port box's text and
// switches both lines off. 1 when the port was opened, 0 otherwise.
std::int32_t onSetPort(Sender& sender, platform::WindowHandle window);
bool openPort(Sender& sender, const std::string& portText);
void setKeyingLines(Sender& sender, KeyingLines state);
void closePort(Sender& sender);

}  // namespace quarn
