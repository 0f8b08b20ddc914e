// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/service_notifier.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backends/posix/decimal_text.h"
#include "platform/log.h"

namespace quarn::platform {

namespace {

// The socket's address: a path, or after '@' an abstract name, which has a
// NUL byte in front and none behind. False for anything else, or too long.
bool makeAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
    address.sun_family = AF_UNIX;
    const std::size_t pathOffset = offsetof(sockaddr_un, sun_path);
    if (name.size() >= 2 && name.front() == '@' && name.size() <= sizeof address.sun_path) {
        address.sun_path[0] = '\0';
        std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
        length = static_cast<socklen_t>(pathOffset + name.size());
        return true;
    }
    if (!name.empty() && name.front() == '/' && name.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, name.data(), name.size() + 1);
        length = static_cast<socklen_t>(pathOffset + name.size() + 1);
        return true;
    }
    return false;
}

// Half the manager's watchdog time, whole milliseconds and at least one;
// none when no watchdog watches this process. An unusable value is logged.
std::optional<std::chrono::milliseconds> watchdogPeriodFromEnvironment() {
    const char* usecText = std::getenv("WATCHDOG_USEC");
    if (usecText == nullptr) {
        return std::nullopt;
    }
    const char* pidText = std::getenv("WATCHDOG_PID");
    if (pidText != nullptr) {
        const std::optional<std::uint64_t> pid = parseDecimal(pidText);
        if (!pid) {
            logLine(Severity::Warning,
                    std::string("WATCHDOG_PID=") + pidText +
                        " is no process id: the service manager's watchdog is not fed");
            return std::nullopt;
        }
        if (*pid != static_cast<std::uint64_t>(::getpid())) {
            return std::nullopt;  // the watchdog of the process that started this one
        }
    }
    const std::optional<std::uint64_t> usec = parseDecimal(usecText);
    if (!usec || *usec == 0) {
        logLine(Severity::Warning,
                std::string("WATCHDOG_USEC=") + usecText +
                    " is no time in microseconds: the service manager's watchdog is not fed");
        return std::nullopt;
    }
    return std::chrono::milliseconds(std::max<std::uint64_t>(*usec / 2 / 1000, 1));
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') {
        return;  // not started by a service manager
    }
    socketName_ = name;
    if (!makeAddress(socketName_, address_, addressLength_)) {
        logLine(Severity::Error, "NOTIFY_SOCKET=" + socketName_ +
                                     " names no socket (neither a path nor @ and a name that fit): "
                                     "the service manager is not told how the program is");
        return;
    }
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        logLine(Severity::Error,
                "could not make a socket to tell the service manager how the program is: " +
                    std::string(std::strerror(errno)));
        return;
    }
    watchdogPeriod_ = watchdogPeriodFromEnvironment();
}

ServiceNotifier::~ServiceNotifier() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

void ServiceNotifier::status(std::string_view line) {
    if (!active()) {
        return;
    }
    std::string message = "STATUS=";
    message.append(line.substr(0, MAX_MESSAGE_BYTES - message.size()));
    std::replace_if(
        message.begin(), message.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    if (message.size() == MAX_MESSAGE_BYTES) {
        // The manager ignores a status that is not UTF-8: a character that
        // the cut went through goes altogether.
        std::size_t lead = message.size() - 1;
        while ((static_cast<unsigned char>(message[lead]) & 0xC0u) == 0x80u) {
            --lead;  // "STATUS=" stops this
        }
        const auto first = static_cast<unsigned char>(message[lead]);
        const std::size_t length = first >= 0xF0u ? 4 : first >= 0xE0u ? 3 : first >= 0xC0u ? 2 : 1;
        if (message.size() - lead < length) {
            message.resize(lead);
        }
    }
    send(message);
}

void ServiceNotifier::extendTimeout(std::chrono::milliseconds wait) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(wait, std::chrono::milliseconds(0)));
    send("EXTEND_TIMEOUT_USEC=" + std::to_string(usec.count()));
}

void ServiceNotifier::send(std::string_view message) {
    if (!active()) {
        return;
    }
    // Neither waits for room in the manager's queue nor raises SIGPIPE.
    constexpr int NEVER_WAIT = MSG_DONTWAIT | MSG_NOSIGNAL;
    const auto* to = reinterpret_cast<const sockaddr*>(&address_);
    const std::size_t size = message.size();
    // The view reaches into status()'s message, which outlives the call: a
    // false alarm of cppcheck's.
    // cppcheck-suppress invalidLifetime
    const ssize_t sent = ::sendto(socket_, message.data(), size, NEVER_WAIT, to, addressLength_);
    if (sent == static_cast<ssize_t>(size) || failureLogged_) {
        return;
    }
    failureLogged_ = true;
    const std::string reason = sent < 0 ? std::strerror(errno) : "sent in part";
    const std::string_view shown = message.starts_with("STATUS=") ? "STATUS=..." : message;
    logLine(Severity::Error, "could not tell the service manager " + std::string(shown) +
                                 " through " + socketName_ + ": " + reason +
                                 " (the next failures are not logged)");
}

}  // namespace quarn::platform
