// SPDX-License-Identifier: GPL-3.0-or-later
// Tells the service manager how the program is, in systemd's notify
// protocol spoken by hand: one datagram for each message ("READY=1",
// "WATCHDOG=1", "STATUS=...", "STOPPING=1", "EXTEND_TIMEOUT_USEC=...") to
// the AF_UNIX socket that NOTIFY_SOCKET names, a path or, after '@', an
// abstract name. Started by anything else the variable is unset: no socket
// is made and every call returns at once.
//
// The watchdog: where the manager restarts a unit that stops saying
// WATCHDOG=1 (WATCHDOG_USEC, and WATCHDOG_PID where set naming this process,
// not a parent whose environment it inherited), the caller sends it at
// watchdogPeriod(), half the time the manager allows, from the thread whose
// hang it should notice.
//
// A send never blocks and never raises SIGPIPE: a manager that has gone or
// lags behind costs the program the datagram, nothing more. The first
// failure goes to the log; the next ones would repeat it at every watchdog
// period for weeks, so they do not.
//
// Threads: one thread at a time; the program's own calls it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::platform {

class ServiceNotifier {
public:
    // The manager's datagrams are read into one pipe buffer; a longer one
    // would be dropped whole, so a status is cut to fit.
    static constexpr std::size_t MAX_MESSAGE_BYTES = 4096;

    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. A variable that
    // is set but cannot be used is said in the log here, once.
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Whether a manager was named to tell anything to.
    bool active() const { return socket_ >= 0; }
    // How often to send WATCHDOG=1; none where no watchdog watches this process.
    std::optional<std::chrono::milliseconds> watchdogPeriod() const { return watchdogPeriod_; }

    // Start-up is over: the manager starts what waits for the unit.
    void ready() { send("READY=1"); }
    void watchdog() { send("WATCHDOG=1"); }
    // One line for `systemctl status`: line breaks become spaces, as the
    // manager would otherwise read what follows one as a message of its own.
    void status(std::string_view line);
    // The program is ending by its own choice (not a crash to restart from).
    void stopping() { send("STOPPING=1"); }
    // The manager waits this long from now before it ends the program by
    // force (EXTEND_TIMEOUT_USEC), where its own time-out of the state it
    // is in (a stop's TimeoutStopSec) would come sooner.
    void extendTimeout(std::chrono::milliseconds wait);

private:
    void send(std::string_view message);

    int socket_ = -1;
    std::string socketName_;  // as NOTIFY_SOCKET gives it, for the log
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    std::optional<std::chrono::milliseconds> watchdogPeriod_;
    bool failureLogged_ = false;
};

}  // namespace quarn::platform
