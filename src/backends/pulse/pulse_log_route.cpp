// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/pulse/pulse_log_route.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pulse/version.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>

#include "platform/log.h"

namespace quarn::platform {

namespace {

// libpulse's own logging, as pulsecore/log.h declares it.
struct LogTarget;
using ParseTarget = LogTarget* (*)(const char*);
using SetTarget = int (*)(LogTarget*);
using FreeTarget = void (*)(LogTarget*);
using SetFlags = void (*)(int flags, int merge);
constexpr int PRINT_LEVEL = 0x10;  // "E: " and the like before each line
constexpr int MERGE_SET = 0;

// Distinct texts said; beyond this many, the rest are said no more.
constexpr std::size_t MOST_TEXTS = 256;

// One of the library's lines, "E: TEXT" (an error), "W: " a warning, and
// "N: ", "I: ", "D: " for the rest.
void relay(const std::string& line, std::set<std::string>& said) {
    Severity severity = Severity::Info;
    std::string text = line;
    if (line.size() >= 3 && line[1] == ':' && line[2] == ' ') {
        if (line[0] == 'E' || line[0] == 'W') {
            severity = Severity::Warning;
        }
        text = line.substr(3);
    }
    if (text.find_first_not_of(" \t") == std::string::npos || said.size() >= MOST_TEXTS ||
        !said.insert(text).second) {
        return;
    }
    logLine(severity, "sound server library: " + text);
}

void readLines(int fd) {
    std::set<std::string> said;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            relay(pending.substr(0, end), said);
            pending.erase(0, end + 1);
        }
    }
    ::close(fd);
}

}  // namespace

bool routePulseLog() {
    // Of libpulse itself, so that the library (and its logging) is loaded.
    if (pa_get_library_version() == nullptr) {
        return false;
    }
    const auto parseTarget =
        reinterpret_cast<ParseTarget>(dlsym(RTLD_DEFAULT, "pa_log_parse_target"));
    const auto setTarget = reinterpret_cast<SetTarget>(dlsym(RTLD_DEFAULT, "pa_log_set_target"));
    const auto freeTarget = reinterpret_cast<FreeTarget>(dlsym(RTLD_DEFAULT, "pa_log_target_free"));
    const auto setFlags = reinterpret_cast<SetFlags>(dlsym(RTLD_DEFAULT, "pa_log_set_flags"));
    if (parseTarget == nullptr || setTarget == nullptr || freeTarget == nullptr ||
        setFlags == nullptr) {
        return false;
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    // The library opens its log file by name: the pipe's own, which it then
    // holds (close-on-exec) for the rest of the run.
    const std::string name = "file:/proc/self/fd/" + std::to_string(ends[1]);
    LogTarget* target = parseTarget(name.c_str());
    const bool set = target != nullptr && setTarget(target) == 0;
    if (target != nullptr) {
        freeTarget(target);
    }
    ::close(ends[1]);
    if (!set) {
        ::close(ends[0]);
        return false;
    }
    setFlags(PRINT_LEVEL, MERGE_SET);
    std::thread(readLines, ends[0]).detach();
    return true;
}

}  // namespace quarn::platform
