// SPDX-License-Identifier: GPL-3.0-or-later
// The program entry: runs the operator dialog once on the given platform.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/wall_clock.h"
#include "program/command_line.h"
#include "program/station_log.h"

namespace quarn {

// What the caller of a running program may ask of it and tell it.
struct ProgramControl {
    // Set while the program runs: the most the transmission under way may
    // still take, in ms (0 when none runs).
    std::function<std::uint64_t()> transmissionRestMs;
    // What cut a transmission that the window's end cut off, for its line.
    std::string endReason = "the program ended";
};

// Once the window is shown, the command line's options are applied as the
// operator's presses (none: the window waits for the operator). Each
// transmission is written to `log` when one is given. Transmissions on the
// clock and the identification's pauses follow `clock`, the machine's
// unless given; `control`, where given, reaches it while it runs. Always 0.
int runProgram(platform::Platform& platform, const CommandLine& commandLine = {},
               StationLog* log = nullptr, platform::WallClock* clock = nullptr,
               ProgramControl* control = nullptr);

}  // namespace quarn
