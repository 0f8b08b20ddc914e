// SPDX-License-Identifier: GPL-3.0-or-later
// The window system as the program uses it: the dialog and its controls,
// window timers, message boxes and posted messages, each a contract of its
// own (a caller takes only the one it uses), together in one back end.
#pragma once

#include "platform/dialog_manager.h"
#include "platform/message_boxes.h"
#include "platform/message_poster.h"
#include "platform/window_timers.h"

namespace quarn::platform {

class WindowSystem : public DialogManager,
                     public WindowTimers,
                     public MessageBoxes,
                     public MessagePoster {};

}  // namespace quarn::platform
