// The program entry: runs the operator dialog once on the given platform.
#pragma once

#include "platform/platform.h"

namespace quarn {

// Takes nothing from the command line or the environment; always 0.
int runProgram(platform::Platform& platform);

}  // namespace quarn
