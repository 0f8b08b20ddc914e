// The serial port whose DTR and RTS lines key the transmitter.
#pragma once

#include <cstdint>

#include "platform/messages.h"

namespace quarn {

struct Sender;

enum class KeyingLines { Off, On };

std::int32_t onSetPort(Sender& sender, platform::WindowHandle window);
void setKeyingLines(Sender& sender, KeyingLines state);
void closePort(Sender& sender);

}  // namespace quarn
