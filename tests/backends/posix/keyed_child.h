// SPDX-License-Identifier: GPL-3.0-or-later
// Another run of the program, keying through any SerialPorts, in a process
// of its own as the test's victim: it opens a name, keys it as the program
// does, tells the program's thread is running (stillKeyed every 100 ms, as
// while a transmission plays) and waits to be killed, stopped or told to
// close.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "backends/posix/keying_guard.h"
#include "devices/keying_port.h"
#include "platform/serial_ports.h"

namespace quarn::testing {

class KeyedChild {
public:
    using Make = std::function<std::unique_ptr<platform::SerialPorts>()>;

    // `limitMs`: what the program gives limitKeying before it keys.
    KeyedChild(const Make& make, const std::string& name,
               std::uint64_t limitMs = platform::NO_KEYING_LIMIT) {
        int report[2];
        if (::pipe(report) != 0 || ::pipe(closing_) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(closing_[1]);
            run(make, name, limitMs, report[1], closing_[0]);
        }
        ::close(report[1]);
        ::close(closing_[0]);
        closing_[0] = -1;
        char keyed = 0;
        keyed_ = pid_ > 0 && ::read(report[0], &keyed, 1) == 1 && keyed == 'y';
        ::close(report[0]);
    }
    ~KeyedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            kill(SIGKILL);
        }
        if (closing_[1] >= 0) {
            ::close(closing_[1]);
        }
    }
    KeyedChild(const KeyedChild&) = delete;
    KeyedChild& operator=(const KeyedChild&) = delete;

    // Whether it opened the name and keyed it.
    bool keyed() const { return keyed_; }
    pid_t pid() const { return pid_; }
    void signal(int signal) const { ::kill(pid_, signal); }
    // Sends the signal and waits until it has ended the program.
    void kill(int signal) {
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The program closes the port as at its normal end, and exits.
    void closeNormally() {
        ::close(closing_[1]);
        closing_[1] = -1;
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    [[noreturn]] static void run(const Make& make, const std::string& name, std::uint64_t limitMs,
                                 int report, int closing) {
        using namespace platform;
        // Dies as the shipped program does, which catches none of these: a
        // sanitizer's handler would first write its report.
        for (const int deadly : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
            ::signal(deadly, SIG_DFL);
        }
        std::unique_ptr<SerialPorts> ports = make();
        SerialHandle port = ports->open(name);
        const bool keyed = port != NO_PORT &&
                           setKeyingLines(*ports, port, KeyingLines::Off, limitMs) &&
                           setKeyingLines(*ports, port, KeyingLines::On, limitMs);
        (void)!::write(report, keyed ? "y" : "n", 1);
        // The program's thread while the transmission plays, until the test
        // closes its end.
        for (;;) {
            pollfd end{closing, POLLIN, 0};
            if (::poll(&end, 1, 100) != 0) {
                break;
            }
            ports->stillKeyed(port);
        }
        closePort(*ports, port);
        ::_exit(0);
    }

    pid_t pid_ = -1;
    bool keyed_ = false;
    int closing_[2] = {-1, -1};
};

}  // namespace quarn::testing
