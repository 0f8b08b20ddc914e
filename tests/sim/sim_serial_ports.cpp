// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_serial_ports.h"

namespace quarn::platform::sim {

// Keeps named ports in a map and hands out numeric handles that lead back to them by name. A
// handle from open is resolved by openPort in the state calls, which fail when it gives null, and
// close drops it. When setCommState or close really changes the lines, the new state goes into the
// port's timeline with the simulator's time; an unchanged state adds no entry. Ordinary files get
// handles too, but in a map of their own, so openPort finds no port for them.
SimSerialPorts::Port* SimSerialPorts::openPort(SerialHandle port) {
    const auto it = handles_.find(port);
    if (it == handles_.end()) {
        return nullptr;
    }
    Port& p = ports_[it->second];
    return p.open ? &p : nullptr;
}

// The control block is made to agree with the initial lines, so a program that reads the state and
// writes it back unchanged adds nothing to the timeline. A second call for the same name resets
// lines and block and appends another entry to the same timeline.
void SimSerialPorts::addPort(const std::string& name, LineState initial) {
    Port& port = ports_[name];
    port.present = true;
    port.lines = initial;
    port.dcb.fDtrControl = initial.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    port.dcb.fRtsControl = initial.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    port.timeline.push_back({clock_.now(), initial});
}

void SimSerialPorts::addOrdinaryFile(const std::string& name) {
    Port& port = ports_[name];
    port.present = true;
    port.ordinaryFile = true;
}

SerialHandle SimSerialPorts::open(const std::string& name) {
    const auto it = ports_.find(name);
    // A name known through holdElsewhere alone is in the map but not present, so it is refused
    // like an unknown one.
    if (it == ports_.end() || !it->second.present || it->second.heldElsewhere || it->second.open) {
        return NO_PORT;
    }
    const SerialHandle handle = next_++;
    // The open flag stays false for a file, so the same name can be opened again, and each handle
    // counts in openPorts.
    if (it->second.ordinaryFile) {
        files_[handle] = name;
        return handle;
    }
    it->second.open = true;
    handles_[handle] = name;
    return handle;
}

FileType SimSerialPorts::fileType(SerialHandle port) {
    if (files_.count(port) != 0) {
        return FileType::Disk;
    }
    return handles_.count(port) != 0 ? FileType::Char : FileType::Unknown;
}

int SimSerialPorts::openPorts() const {
    int count = 0;
    for (const auto& [name, port] : ports_) {
        count += port.open ? 1 : 0;
    }
    return count + static_cast<int>(files_.size());
}

SerialHandle SimSerialPorts::openForTest(const std::string& name, LineState initial) {
    addPort(name, initial);
    return open(name);
}

bool SimSerialPorts::getCommState(SerialHandle port, Dcb& dcb) {
    Port* p = openPort(port);
    if (p == nullptr || failGet_) {
        return false;
    }
    dcb = p->dcb;
    return true;
}

bool SimSerialPorts::setCommState(SerialHandle port, const Dcb& dcb) {
    // Counted before the checks, so refused calls show in setCalls too.
    ++setCalls_;
    Port* p = openPort(port);
    if (p == nullptr || failSet_) {
        return false;
    }
    p->dcb = dcb;
    // Handshake mode asserts DTR while the receive queue has room; this
    // port's queue is always empty.
    const LineState lines{dcb.fDtrControl != DTR_CONTROL_DISABLE,
                          dcb.fRtsControl != RTS_CONTROL_DISABLE};
    if (!(lines == p->lines)) {
        p->lines = lines;
        p->timeline.push_back({clock_.now(), lines});
    }
    return true;
}

void SimSerialPorts::close(SerialHandle port) {
    // A file's handle or an unknown one finds no port and at most loses its map entry, so closing
    // a handle twice changes nothing.
    if (Port* p = openPort(port)) {
        p->open = false;
        // Released, the port's lines drop, as the real serial back end leaves them.
        if (!(p->lines == LineState{})) {
            p->lines = {};
            p->timeline.push_back({clock_.now(), p->lines});
        }
    }
    handles_.erase(port);
    files_.erase(port);
}

bool SimSerialPorts::isOpen(const std::string& name) const {
    const auto it = ports_.find(name);
    return it != ports_.end() && it->second.open;
}

LineState SimSerialPorts::lines(const std::string& name) const {
    const auto it = ports_.find(name);
    return it == ports_.end() ? LineState{} : it->second.lines;
}

const std::vector<LineChange>& SimSerialPorts::timeline(const std::string& name) const {
    // The result is a reference, so the empty list needs static storage to outlive the call.
    static const std::vector<LineChange> none;
    const auto it = ports_.find(name);
    return it == ports_.end() ? none : it->second.timeline;
}

void SimSerialPorts::limitKeying(SerialHandle port, std::uint64_t ms) {
    if (Port* p = openPort(port)) {
        p->limits.push_back({clock_.now(), ms, p->lines});
    }
}

const std::vector<KeyingLimit>& SimSerialPorts::keyingLimits(const std::string& name) const {
    static const std::vector<KeyingLimit> none;
    const auto it = ports_.find(name);
    return it == ports_.end() ? none : it->second.limits;
}

}  // namespace quarn::platform::sim
