// The "..." button: choosing a wave file and showing what it holds.
#pragma once

#include "platform/messages.h"

namespace quarn {

struct Sender;

void onBrowse(Sender& sender, platform::WindowHandle window);

}  // namespace quarn
