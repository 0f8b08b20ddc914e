// SPDX-License-Identifier: GPL-3.0-or-later
// Serial ports as the program holds them: through handles the platform looks
// up. Only the two modem-control outputs are ever set.
#pragma once

#include <cstdint>
#include <string>

namespace quarn::platform {

using SerialHandle = std::uint32_t;
constexpr SerialHandle NO_PORT = 0;

constexpr std::uint32_t DTR_CONTROL_DISABLE = 0;
constexpr std::uint32_t DTR_CONTROL_ENABLE = 1;
constexpr std::uint32_t DTR_CONTROL_HANDSHAKE = 2;
constexpr std::uint32_t RTS_CONTROL_DISABLE = 0;
constexpr std::uint32_t RTS_CONTROL_ENABLE = 1;

// The port's settings as far as the program changes them; a back end keeps
// every other setting of the port as the driver holds it.
struct Dcb {
    std::uint32_t fDtrControl = DTR_CONTROL_DISABLE;
    std::uint32_t fRtsControl = RTS_CONTROL_DISABLE;
};

enum class FileType { Disk, Char, Pipe, Unknown };

class SerialPorts {
public:
    virtual ~SerialPorts() = default;
    // The port held exclusively, unkeyed; NO_PORT when no device of that
    // name can be opened or another program holds it.
    virtual SerialHandle open(const std::string& name) = 0;
    // Disk when the name reached an ordinary file rather than a device.
    virtual FileType fileType(SerialHandle port) = 0;
    virtual bool getCommState(SerialHandle port, Dcb& dcb) = 0;
    // The lines follow the new fDtrControl and fRtsControl at once.
    virtual bool setCommState(SerialHandle port, const Dcb& dcb) = 0;
    // The longest the next keyed span may last, in milliseconds, from the
    // moment a line is next asserted. A back end whose guard outlives the
    // program deasserts both lines itself once the span has lasted that long,
    // and at once when the program dies while they are asserted.
    virtual void limitKeying(SerialHandle port, std::uint64_t ms) = 0;
    // Called often while the port is keyed, from the program's thread: a
    // back end whose guard outlives the program deasserts both lines soon
    // after these stop (a stopped or hung program). False when the lines
    // are no longer asserted as the program set them (its guard lowered
    // them, or has gone): the transmission must end.
    virtual bool stillKeyed(SerialHandle /*port*/) { return true; }
    virtual void close(SerialHandle port) = 0;
};

}  // namespace quarn::platform
