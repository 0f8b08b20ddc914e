// Streams the wave file to the output device in two alternating blocks.
#pragma once

#include "platform/messages.h"
#include "platform/wave_output.h"

namespace quarn {

struct Sender;

void onDeviceOpen(Sender& sender, platform::WindowHandle window);
void onBlockDone(Sender& sender, platform::WindowHandle window, platform::LParam header);
void onDeviceClose(Sender& sender, platform::WindowHandle window);

}  // namespace quarn
