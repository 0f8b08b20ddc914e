// The program entry: runs the operator dialog once on the given platform.
#pragma once

#include "app/command_line.h"
#include "platform/platform.h"

namespace quarn {

// Once the window is shown, the command line's options are applied as the
// operator's presses (none: the window waits for the operator). Always 0.
int runProgram(platform::Platform& platform, const CommandLine& commandLine = {});

}  // namespace quarn
