// SPDX-License-Identifier: GPL-3.0-or-later
// The keying methods behind one SerialPorts: a name starting with "rigctld"
// keys through the rig control daemon (rigctld_ptt.h), one starting with
// "cm108" through a sound interface's GPIO (cm108_ptt.h), and every other
// name is a serial port's (posix_serial_ports.h). Handles are this router's
// own, so that two methods' handles never clash; each call goes to the
// method that opened the handle, with that method's own handle.
//
// Threads: the program's one thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/serial_ports.h"

namespace quarn::platform {

class KeyingPorts final : public SerialPorts {
public:
    enum class Method { Serial, Rigctld, Cm108 };

    // `serial` stays the caller's and must outlive this router; the other
    // two are its own (by default the machine's: rigctld and /).
    explicit KeyingPorts(SerialPorts& serial, std::unique_ptr<SerialPorts> rigctld = nullptr,
                         std::unique_ptr<SerialPorts> cm108 = nullptr);
    // Closes what is still open.
    ~KeyingPorts() override;
    KeyingPorts(const KeyingPorts&) = delete;
    KeyingPorts& operator=(const KeyingPorts&) = delete;

    // The method a name keys by.
    static Method methodOf(std::string_view name);

    SerialHandle open(const std::string& name) override;
    FileType fileType(SerialHandle port) override;
    bool getCommState(SerialHandle port, Dcb& dcb) override;
    bool setCommState(SerialHandle port, const Dcb& dcb) override;
    void limitKeying(SerialHandle port, std::uint64_t ms) override;
    bool stillKeyed(SerialHandle port) override;
    void close(SerialHandle port) override;

    // The method and its own handle behind one of ours; NO_PORT when none.
    SerialHandle handleOf(SerialHandle port, Method& method) const;

private:
    struct Route {
        Method method = Method::Serial;
        SerialHandle handle = NO_PORT;  // the method's own
    };
    SerialPorts& methodPorts(Method method);
    // The route of an open handle; nullptr when it is not one of ours.
    const Route* routeOf(SerialHandle port) const;

    SerialPorts& serial_;
    std::unique_ptr<SerialPorts> rigctld_;
    std::unique_ptr<SerialPorts> cm108_;
    std::map<SerialHandle, Route> open_;
    SerialHandle next_ = 1;
};

}  // namespace quarn::platform
