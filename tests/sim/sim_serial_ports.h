// SPDX-License-Identifier: GPL-3.0-or-later
// Serial ports in memory: named ports whose DTR and RTS lines are recorded
// with the virtual time of every change. The limits given for the keyed span
// are recorded too, but no guard acts on them: what a scenario sees of the
// lines is the program's own doing.
//
// Threads: the program's thread while the test waits; set-up and checks on
// the test's thread while the program waits (never both at once).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/serial_ports.h"
#include "sim/sim_window_system.h"

namespace quarn::platform::sim {

struct LineState {
    bool dtr = false;
    bool rts = false;
    bool operator==(const LineState&) const = default;
};

struct LineChange {
    Millis time;
    LineState lines;
};

struct KeyingLimit {
    Millis time;
    std::uint64_t ms;
    LineState lines;  // as they stood when the limit was given
};

class SimSerialPorts final : public SerialPorts {
public:
    explicit SimSerialPorts(const SimWindowSystem& clock) : clock_(clock) {}

    SerialHandle open(const std::string& name) override;
    FileType fileType(SerialHandle port) override;
    bool getCommState(SerialHandle port, Dcb& dcb) override;
    bool setCommState(SerialHandle port, const Dcb& dcb) override;
    void limitKeying(SerialHandle port, std::uint64_t ms) override;
    void close(SerialHandle port) override;

    // A port the machine has; its lines start as given until it is set.
    void addPort(const std::string& name, LineState initial = {});
    // A name that reaches an ordinary file rather than a device.
    void addOrdinaryFile(const std::string& name);
    void holdElsewhere(const std::string& name, bool held) { ports_[name].heldElsewhere = held; }
    // Adds the port and opens it as if the program had.
    SerialHandle openForTest(const std::string& name, LineState initial = {});
    void failGetState(bool fail) { failGet_ = fail; }
    void failSetState(bool fail) { failSet_ = fail; }

    bool isOpen(const std::string& name) const;
    LineState lines(const std::string& name) const;
    // Every change of the lines, in order.
    const std::vector<LineChange>& timeline(const std::string& name) const;
    // Every limitKeying on the port while it was open, in order.
    const std::vector<KeyingLimit>& keyingLimits(const std::string& name) const;
    int setCalls() const { return setCalls_; }
    int openPorts() const;

private:
    struct Port {
        bool present = false;
        bool ordinaryFile = false;
        bool heldElsewhere = false;
        Dcb dcb;
        LineState lines;
        bool open = false;
        std::vector<LineChange> timeline;
        std::vector<KeyingLimit> limits;
    };
    Port* openPort(SerialHandle port);

    const SimWindowSystem& clock_;
    std::map<std::string, Port> ports_;
    std::map<SerialHandle, std::string> handles_;
    std::map<SerialHandle, std::string> files_;  // open handles of ordinary files
    SerialHandle next_ = 1;
    bool failGet_ = false;
    bool failSet_ = false;
    int setCalls_ = 0;
};

}  // namespace quarn::platform::sim
