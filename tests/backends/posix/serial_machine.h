// SPDX-License-Identifier: GPL-3.0-or-later
// A machine's serial ports laid out in a folder of the test's own (its
// sys/class/tty and dev), with pseudo-terminals standing in for devices, and
// the program running against them on the simulated window system.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "backends/posix/posix_serial_ports.h"
#include "dialog/control_ids.h"
#include "program/program.h"
#include "support/sim_platform.h"
#include "support/temp_dir.h"

namespace quarn::testing {

namespace fs = std::filesystem;

class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            slave_ = ::ptsname(master_);
        }
    }
    ~PseudoTerminal() {
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    const std::string& slave() const { return slave_; }
    // The settings of the master are the slave's: read and set through it,
    // the slave is never opened a second time.
    int master() const { return master_; }

private:
    int master_ = -1;
    std::string slave_;
};

class FakeMachine {
public:
    FakeMachine() {
        fs::create_directories(dir.path("sys/class/tty"));
        fs::create_directories(dir.path("dev"));
        fs::create_directories(lockFolder());
    }
    // An on-board UART as the kernel lists it: type 0 means no hardware.
    void uart(const std::string& name, int type, bool node = true) {
        fs::create_directories(dir.path("sys/class/tty/" + name));
        std::ofstream(dir.path("sys/class/tty/" + name + "/type")) << type << "\n";
        if (node) {
            std::ofstream(dir.path("dev/" + name)) << "";
        }
    }
    // A device node that is a pseudo-terminal.
    void terminal(const std::string& name) {
        terminals_.push_back(std::make_unique<PseudoTerminal>());
        fs::create_symlink(terminals_.back()->slave(), dir.path("dev/" + name));
    }
    // A device node that is an ordinary file.
    void ordinaryFile(const std::string& name) { std::ofstream(dir.path("dev/" + name)) << "x"; }
    std::string root() const { return dir.root(); }
    std::string lockFolder() const { return dir.path("lock"); }
    std::string lockFile(const std::string& device) const {
        return dir.path("lock/LCK.." + device);
    }

    TempDir dir;

private:
    std::vector<std::unique_ptr<PseudoTerminal>> terminals_;
};

// The program on the simulated window system with real serial ports.
class ProgramWithPorts {
public:
    explicit ProgramWithPorts(std::unique_ptr<platform::PosixSerialPorts> ports)
        : serial(std::move(ports)) {}
    ~ProgramWithPorts() { sim.windows.endProgram(); }

    // With `commandLine`, as the program starts with those options.
    void start(const CommandLine& commandLine = {}) {
        options = commandLine;
        sim.windows.startProgram([this] { runProgram(platform, options); });
    }
    void setPort(const std::string& text) {
        sim.windows.type(IDC_PORT, text);
        sim.windows.click(IDC_SET_PORT);
    }

    std::unique_ptr<platform::PosixSerialPorts> serial;
    CommandLine options;
    platform::sim::SimPlatform sim;
    platform::Platform platform{sim.windows, *serial, sim.files, sim.chooser, sim.waveOutput};
};

}  // namespace quarn::testing
