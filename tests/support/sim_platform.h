// SPDX-License-Identifier: GPL-3.0-or-later
// A whole simulated platform for scenario tests, wired to the program entry
// as main.cpp wires the real back ends: construct, start the program (or any
// entry), act as the operator, look at what it shows.
#pragma once

#include <functional>

#include "platform/platform.h"
#include "sim/sim_file_chooser.h"
#include "sim/sim_files.h"
#include "sim/sim_serial_ports.h"
#include "sim/sim_wave_output.h"
#include "sim/sim_window_system.h"

namespace quarn::platform::sim {

class SimPlatform {
public:
    SimPlatform() = default;
    ~SimPlatform() { windows.endProgram(); }
    SimPlatform(const SimPlatform&) = delete;
    SimPlatform& operator=(const SimPlatform&) = delete;

    // Runs the program entry (runProgram by default) until it waits for the operator.
    void start();
    void start(std::function<int(Platform&)> entry);
    int exitCode() const { return exitCode_; }

    SimWindowSystem windows;
    SimSerialPorts serial{windows};
    SimFiles files;
    SimFileChooser chooser{windows};
    SimWaveOutput waveOutput{windows};
    Platform platform{windows, serial, files, chooser, waveOutput};

private:
    int exitCode_ = -1;
};

}  // namespace quarn::platform::sim
