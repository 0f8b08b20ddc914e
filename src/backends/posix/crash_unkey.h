// SPDX-License-Identifier: GPL-3.0-or-later
// Brings every open keying port to its idle state when the program crashes,
// before the kernel writes a core dump: the guard process unkeys only once
// the program is gone, and a large dump can take most of a second.
//
// Threads: watch and forget on the program's one thread; the idle action
// runs in the crash's signal handler, on whichever thread crashed, with
// async-signal-safe calls only.
#pragma once

#include "backends/posix/keying_guard.h"

namespace quarn::platform {

// On a crash from now until forgetPort, `idle` is done to the descriptor
// (by default: DTR and RTS deasserted).
void watchPortForCrash(int fd, const IdleAction& idle = IdleAction{});
void forgetPortForCrash(int fd);

}  // namespace quarn::platform
