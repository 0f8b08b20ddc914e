// SPDX-License-Identifier: GPL-3.0-or-later
// DTR and RTS of an on-board UART as the kernel reports them in the 8250
// driver's list ("0: uart:16550A ... RTS|CTS|DTR|DSR|CD"), read without
// opening the port: every open raises its lines.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quarn::testing {

// Whether the 8250 driver found a UART at ttyS<index>: its type is 0
// ("unknown") where no hardware answers.
inline bool uartPresent(int index = 0) {
    std::ifstream type("/sys/class/tty/ttyS" + std::to_string(index) + "/type");
    std::string kind;
    return static_cast<bool>(type >> kind) && kind != "0" && kind != "unknown";
}

// The driver's list: /proc/tty/driver/serial_8250 on Linux 7,
// /proc/tty/driver/serial before it; failing both, the file there whose
// lines begin "0: uart:". Empty where none can be read (the folder is
// root's alone).
inline const std::string& procLinesFile() {
    static const std::string found = [] {
        const auto lists = [](const std::filesystem::path& file) {
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                if (line.starts_with("0: uart:")) {
                    return true;
                }
            }
            return false;
        };
        const std::filesystem::path folder = "/proc/tty/driver";
        for (const char* name : {"serial_8250", "serial"}) {
            if (lists(folder / name)) {
                return (folder / name).string();
            }
        }
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (lists(it->path())) {
                return it->path().string();
            }
        }
        return std::string();
    }();
    return found;
}

struct ProcLines {
    bool known = false;  // the kernel listed the port
    bool dtr = false;
    bool rts = false;
    bool bothDown() const { return known && !dtr && !rts; }
    bool bothUp() const { return known && dtr && rts; }
};

// The lines of ttyS<index>; cheap enough to call every few microseconds.
inline ProcLines procLines(int index = 0) {
    char text[8192];
    const std::string& file = procLinesFile();
    const int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::size_t size = 0;
    ssize_t got = 0;
    while (size < sizeof text && (got = ::read(fd, text + size, sizeof text - size)) > 0) {
        size += static_cast<std::size_t>(got);
    }
    ::close(fd);
    const std::string_view all(text, size);
    char prefix[16];
    const int prefixLength = std::snprintf(prefix, sizeof prefix, "%d: ", index);
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        const std::string_view line = all.substr(start, end - start);
        if (line.substr(0, static_cast<std::size_t>(prefixLength)) == prefix) {
            // The signals are the last field, joined by '|'.
            const std::string_view signals = line.substr(line.rfind(' ') + 1);
            auto has = [&](std::string_view name) {
                for (std::size_t at = 0; at <= signals.size();) {
                    std::size_t bar = signals.find('|', at);
                    if (bar == std::string_view::npos) {
                        bar = signals.size();
                    }
                    if (signals.substr(at, bar - at) == name) {
                        return true;
                    }
                    at = bar + 1;
                }
                return false;
            };
            return {true, has("DTR"), has("RTS")};
        }
        start = end + 1;
    }
    return {};
}

inline std::int64_t monotonicUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Reads the lines until `done` holds or `limitUs` has passed; the time it took
// in microseconds, or -1.
template <typename Done>
std::int64_t waitForLines(Done done, std::int64_t limitUs, int index = 0) {
    const std::int64_t start = monotonicUs();
    for (;;) {
        const bool reached = done(procLines(index));
        const std::int64_t now = monotonicUs();
        if (reached) {
            return now - start;
        }
        if (now - start > limitUs) {
            return -1;
        }
    }
}

}  // namespace quarn::testing
