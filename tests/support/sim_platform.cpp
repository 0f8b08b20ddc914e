// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/sim_platform.h"

#include "program/program.h"

namespace quarn::platform::sim {

// Hands an entry to the simulated window system as its program; exitCode_ takes the entry's result
// once it returns.
void SimPlatform::start() {
    start([](Platform& p) { return runProgram(p); });
}

void SimPlatform::start(std::function<int(Platform&)> entry) {
    windows.startProgram([this, entry = std::move(entry)] { exitCode_ = entry(platform); });
}

}  // namespace quarn::platform::sim
