// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the program's handlers share: the platform it runs on, the
// program-wide state and the dialog record. One, for the whole run, never moved.
#pragma once

#include "dialog/operator_dialog.h"
#include "dialog/sender_state.h"
#include "platform/platform.h"

namespace quarn {

struct Sender {
    explicit Sender(platform::Platform& platformServices) : platform(platformServices) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    platform::Platform& platform;
    SenderState state;
    OperatorDialog dialog;
};

}  // namespace quarn
