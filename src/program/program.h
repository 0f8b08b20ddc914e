// The program entry: runs the operator dialog once on the given platform.
#pragma once

#include "platform/platform.h"
#include "platform/wall_clock.h"
#include "program/command_line.h"
#include "program/station_log.h"

namespace quarn {

// Once the window is shown, the command line's options are applied as the
// operator's presses (none: the window waits for the operator). Each
// transmission is written to `log` when one is given. Transmissions on the
// clock and the identification's pauses follow `clock`, the machine's
// unless given. Always 0.
int runProgram(platform::Platform& platform, const CommandLine& commandLine = {},
               StationLog* log = nullptr, platform::WallClock* clock = nullptr);

}  // namespace quarn
