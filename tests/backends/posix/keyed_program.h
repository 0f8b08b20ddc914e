// SPDX-License-Identifier: GPL-3.0-or-later
// Another run of the program in a process of its own, as the test's victim:
// it opens a port through PosixSerialPorts, keys it and waits to be killed,
// stopped or told to close.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/posix/posix_serial_ports.h"

namespace quarn::testing {

// Whether the process has ended: a zombie that init has yet to reap, or gone.
inline bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const char state = line[line.rfind(')') + 2];
    return state == 'Z' || state == 'X';
}

// The guard is left to init, which reaps it in its own time (this machine's
// init takes up to two seconds): ended is what matters to the port.
inline bool endedWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class KeyedProgram {
public:
    // `limitMs`: what the program gives limitKeying before it keys.
    // `coreBytes`: memory the program holds, dumped with a core when it crashes.
    // `lines`: which lines key, and how.
    KeyedProgram(const std::string& root, const std::string& lockFolder,
                 std::uint64_t limitMs = platform::NO_KEYING_LIMIT, std::size_t coreBytes = 0,
                 platform::PttLines lines = {}) {
        int report[2];
        if (::pipe(report) != 0 || ::pipe(closing_) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(closing_[1]);
            run(root, lockFolder, limitMs, coreBytes, lines, report[1], closing_[0]);
        }
        ::close(report[1]);
        ::close(closing_[0]);
        closing_[0] = -1;
        Report got{};
        if (pid_ > 0 && ::read(report[0], &got, sizeof got) == sizeof got) {
            guard_ = got.guard;
            keyed_ = got.keyed;
        }
        ::close(report[0]);
    }
    ~KeyedProgram() {
        if (pid_ > 0) {
            kill(SIGKILL);
        }
        if (closing_[1] >= 0) {
            ::close(closing_[1]);
        }
    }
    KeyedProgram(const KeyedProgram&) = delete;
    KeyedProgram& operator=(const KeyedProgram&) = delete;

    // The program's guard; 0 when the program could not open the port.
    pid_t guard() const { return guard_; }
    // Whether it asserted the lines (a pseudo-terminal has none).
    bool keyed() const { return keyed_; }
    pid_t pid() const { return pid_; }
    // Sends the signal and waits until it has ended the program.
    void kill(int signal) {
        this->signal(signal);
        reap();
    }
    void signal(int signal) const { ::kill(pid_, signal); }
    // Waits for the program's end.
    void reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // The program closes the port as it does at its normal end, and exits.
    void closeNormally() {
        ::close(closing_[1]);
        closing_[1] = -1;
        reap();
    }

private:
    struct Report {
        pid_t guard;
        bool keyed;
    };
    [[noreturn]] static void run(const std::string& root, const std::string& lockFolder,
                                 std::uint64_t limitMs, std::size_t coreBytes,
                                 platform::PttLines lines, int report, int closing) {
        using namespace platform;
        // Dies as the shipped program does, which catches none of these: a
        // sanitizer's handler would first write its report.
        for (const int deadly : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
            ::signal(deadly, SIG_DFL);
        }
        std::vector<char> held;
        if (coreBytes > 0) {
            // A core as large as a long-running program's, written into the
            // lock folder (core_pattern "core" names the working folder).
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_CORE, &unlimited);
            (void)!::chdir(lockFolder.c_str());
            held.assign(coreBytes, 1);
        }
        PosixSerialPorts ports(std::make_unique<SerialApi>(), root,
                               std::vector<std::filesystem::path>{lockFolder}, {}, lines);
        const SerialHandle port = ports.open("COM1");
        Report done{};
        if (port != NO_PORT) {
            done.guard = ports.guardOf(port);
            ports.setCommState(port, Dcb{DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE});
            ports.limitKeying(port, limitMs);
            done.keyed = ports.setCommState(port, Dcb{DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE});
        }
        (void)!::write(report, &done, sizeof done);
        char ignored = 0;
        (void)!::read(closing, &ignored, 1);  // until the test closes its end
        ports.close(port);
        ::_exit(0);
    }
    pid_t pid_ = -1;
    pid_t guard_ = 0;
    bool keyed_ = false;
    int closing_[2] = {-1, -1};
};

}  // namespace quarn::testing
