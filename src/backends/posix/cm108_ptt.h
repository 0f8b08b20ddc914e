// SPDX-License-Identifier: GPL-3.0-or-later
// Keying through a GPIO pin of a CM108/CM119 USB sound interface
// (cm108_interfaces.h): the pin high keys, low is idle.
//
// Names: "cm108" (the first interface found by its USB ids, GPIO 3),
// "cm108:/dev/hidrawN", "cm108:GPIO" and "cm108:/dev/hidrawN:GPIO" (GPIO 1
// to 8). The program's two lines are one key here: keyed while either is
// asserted, idle when both are deasserted.
//
// An open refuses, with words for the log, a path that is not a hidraw
// device (checked in sysfs before anything is opened: an open of a serial
// device would raise its lines), a hidraw device whose USB ids
// (HIDIOCGRAWINFO) are not such an interface, one this user may not write
// (the words name the udev rule and group that fix it), one another
// instance holds (flock), and, without a path, a machine where none is
// found. An open writes the idle report, and so does a close. Each open
// device is held by a keying guard (keying_guard.h) whose idle action is the
// idle report: the pin goes low when the program dies, stops or hangs while
// keyed, or keys too long. The pin cannot be read back through the output
// report: stillKeyed is true while the guard answers.
//
// Threads: the program's one thread only; the guard is a process of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "backends/posix/cm108_interfaces.h"
#include "backends/posix/hid_api.h"
#include "backends/posix/keying_guard.h"
#include "backends/posix/open_refusals.h"
#include "backends/posix/serial_api.h"
#include "platform/serial_ports.h"

namespace quarn::platform {

class Cm108Ptt final : public SerialPorts {
public:
    // `root` holds sys/class/hidraw, sys/dev/char and dev (the machine's
    // "/"; tests give their own); `guardApi` makes the guard's channel and fork.
    explicit Cm108Ptt(std::unique_ptr<HidApi> api = std::make_unique<HidApi>(),
                      std::filesystem::path root = "/",
                      std::unique_ptr<SerialApi> guardApi = std::make_unique<SerialApi>());
    ~Cm108Ptt() override;
    Cm108Ptt(const Cm108Ptt&) = delete;
    Cm108Ptt& operator=(const Cm108Ptt&) = delete;

    SerialHandle open(const std::string& name) override;
    FileType fileType(SerialHandle port) override;
    // The lines as the program last set them.
    bool getCommState(SerialHandle port, Dcb& dcb) override;
    bool setCommState(SerialHandle port, const Dcb& dcb) override;
    void limitKeying(SerialHandle port, std::uint64_t ms) override;
    bool stillKeyed(SerialHandle port) override;
    void close(SerialHandle port) override;

    // The guard process of an open handle; 0 when none.
    pid_t guardOf(SerialHandle port) const;
    // What fixes a device this user may not write, for the log: the udev
    // rule that gives such interfaces of this vendor to the "audio" group.
    static std::string permissionAdvice(std::uint16_t vendor);

private:
    struct Open {
        int fd = -1;
        std::string device;  // "GPIO 3 of /dev/hidraw0", for the log
        Cm108Report keyedReport{};
        Cm108Report idleReport{};
        std::unique_ptr<KeyingGuard> guard;
        Dcb lines;
        bool keyed = false;  // the pin was set high, and not low since
        std::uint64_t limitMs = NO_KEYING_LIMIT;
        TroubleLog trouble;
    };
    // The device `name` reaches, opened, checked, idle and guarded; nothing
    // when refused, with `refusal` saying why, and nothing of it left open.
    std::optional<Open> hold(const std::string& name, std::string& refusal);
    // The device a name without a path stands for.
    std::optional<std::filesystem::path> find(std::string& refusal) const;
    bool key(Open& port);
    bool unkey(Open& port);
    // False with the system's error number in `error`.
    bool write(const Open& port, const Cm108Report& report, int& error);

    std::unique_ptr<HidApi> api_;
    Cm108Interfaces interfaces_;
    std::unique_ptr<SerialApi> guardApi_;
    std::map<SerialHandle, Open> open_;
    SerialHandle next_ = 1;
    OpenRefusals refusals_;
};

}  // namespace quarn::platform
