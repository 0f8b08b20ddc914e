// SPDX-License-Identifier: GPL-3.0-or-later
// Serial ports on POSIX: termios devices and modem-control ioctls.
//
// "COM1" to "COM9" name the machine's serial ports in a stable order:
// on-board UARTs that have hardware behind them (the kernel reports a UART
// type), then USB serial adapters (ttyUSB*), then ACM modems (ttyACM*), each
// by number. A symbolic link "comN" in the link folder (the user's
// $XDG_CONFIG_HOME/quarn-sender) pins COMN to where it leads, say
// /dev/serial/by-id/usb-..., whose ttyUSB number changes at each replug; a
// link that leads nowhere reaches no device. A name that starts with "/" is
// a device's path, followed to the device it reaches, which must be a
// terminal of a serial driver (or a pseudo-terminal); an ordinary file, a
// folder or any other device is refused before it is opened. Every other
// name reaches no device.
//
// Every open of a serial device raises DTR and RTS, so a port that another
// program holds is refused before it is opened: by a live owner's UUCP lock
// file, or by any flock or POSIX lock on the device in /proc/locks (picocom,
// for one, takes a flock and makes no lock file). A port is then held the
// same ways: a lock file "LCK..<device>" where the lock folder is writable,
// a flock, and TIOCEXCL.
//
// The program sets its logical lines (DTR and RTS on to key, off to unkey);
// PttLines (ptt_lines.h) maps them to the physical ones: the same, inverted,
// or unused (always deasserted; the program reads back what it last set).
// Keyed means any line in use keyed. The idle pattern (every line deasserted
// by default) is set right after the open (which raises both), at every
// close before the descriptor is released, by the guard process
// (keying_guard.h) when the program dies or keeps the key down too long, and
// by the crash handler. Only DTR and RTS are changed, and HUPCL: set when no
// line is inverted, so that the kernel lowers both at the last close even
// when the program and its guard die together; cleared when one is, since
// the last close must leave an inverted line asserted.
//
// Threads: the program's one thread only. The guard is a process of its own
// and the crash handler (crash_unkey.h) runs in a signal handler.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backends/posix/keying_guard.h"
#include "backends/posix/port_name.h"
#include "backends/posix/ptt_lines.h"
#include "backends/posix/serial_api.h"
#include "platform/serial_ports.h"

namespace quarn::platform {

class PosixSerialPorts final : public SerialPorts {
public:
    // `root` holds sys/class/tty and dev (the machine's "/"; tests give their own);
    // lock files go to the first writable of `lockFolders`; links "comN" are
    // looked for in `linkFolder` (none when empty).
    explicit PosixSerialPorts(std::unique_ptr<SerialApi> api = std::make_unique<SerialApi>(),
                              std::filesystem::path root = "/",
                              std::vector<std::filesystem::path> lockFolders = {"/run/lock",
                                                                                "/var/lock"},
                              std::filesystem::path linkFolder = {}, PttLines lines = {});
    ~PosixSerialPorts() override;
    PosixSerialPorts(const PosixSerialPorts&) = delete;
    PosixSerialPorts& operator=(const PosixSerialPorts&) = delete;

    SerialHandle open(const std::string& name) override;
    FileType fileType(SerialHandle port) override;
    bool getCommState(SerialHandle port, Dcb& dcb) override;
    bool setCommState(SerialHandle port, const Dcb& dcb) override;
    void limitKeying(SerialHandle port, std::uint64_t ms) override;
    bool stillKeyed(SerialHandle port) override;
    void close(SerialHandle port) override;

    // What a name stands for now: its COM number, its link, its device.
    PortName parse(const std::string& name) const;
    // The device a name reaches now ("/dev/ttyS0"), if any.
    std::optional<std::filesystem::path> deviceFor(const std::string& name) const;
    // One line for the operator: which device the name reaches, that it
    // reaches none or one that is no serial port, or that this user may not
    // open it.
    std::string describe(const std::string& name) const;
    static std::string describe(const PortName& port);
    // The user's link folder: $XDG_CONFIG_HOME/quarn-sender, or
    // ~/.config/quarn-sender; empty when neither variable is set.
    static std::filesystem::path userLinkFolder();
    // The machine's serial ports in COM order.
    std::vector<std::filesystem::path> ports() const;
    // The guard process of an open port; 0 when none.
    pid_t guardOf(SerialHandle port) const;
    // Whether some process holds a flock or POSIX lock on this device.
    static bool lockedByAnyone(const std::filesystem::path& device);

private:
    struct Open {
        int fd = -1;
        std::filesystem::path lockFile;  // empty when none was made
        std::unique_ptr<KeyingGuard> guard;
        std::uint64_t limitMs = NO_KEYING_LIMIT;
        bool keyed = false;  // the guard was told KEY and not UNKEY since
        int logical = 0;     // the lines as the program last set them
        std::string device;  // its path, for the log
        // What was logged of it: a port without modem lines would otherwise
        // say so at every transmission, for days.
        std::set<std::string> logged;
    };
    // The device `port` reaches, opened, locked and handed to its guard;
    // nothing when refused, with `refusal` saying why, and then nothing of
    // it is left open or behind.
    std::optional<Open> hold(const PortName& port, std::string& refusal);
    // The open, lock and hand-over to a guard started first, once the lock
    // file is made; a step refused undoes those before it.
    std::optional<Open> openGuarded(const std::filesystem::path& device,
                                    const std::filesystem::path& lockFile, std::string& refusal);
    void logOnce(Open& port, const std::string& what, int error);
    // Logs why `name` did not open, unless that was the last thing logged of
    // it: a station retrying a missing adapter would say so at every try.
    void refuseOpen(const std::string& name, const std::string& why);
    // The lock file made for `device`; an empty path when no lock folder is
    // writable; nothing when refused, with `refusal` saying why.
    std::optional<std::filesystem::path> takeLockFile(const std::filesystem::path& device,
                                                      std::string& refusal);

    std::unique_ptr<SerialApi> api_;
    std::filesystem::path root_;
    std::vector<std::filesystem::path> lockFolders_;
    std::filesystem::path linkFolder_;
    PttLines lines_;
    std::map<SerialHandle, Open> open_;
    SerialHandle next_ = 1;
    // The last refusal logged of each name, until it opens.
    std::map<std::string, std::string> refused_;
};

}  // namespace quarn::platform
