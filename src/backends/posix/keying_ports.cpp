// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/keying_ports.h"

#include "backends/posix/cm108_ptt.h"
#include "backends/posix/rigctld_ptt.h"

namespace quarn::platform {

// A null rigctld or cm108 is replaced by a default-made one, so both pointers stay set for the
// router's whole life and methodPorts dereferences them without a check.
KeyingPorts::KeyingPorts(SerialPorts& serial, std::unique_ptr<SerialPorts> rigctld,
                         std::unique_ptr<SerialPorts> cm108)
    : serial_(serial),
      rigctld_(rigctld ? std::move(rigctld) : std::make_unique<RigctldPtt>()),
      cm108_(cm108 ? std::move(cm108) : std::make_unique<Cm108Ptt>()) {}

KeyingPorts::~KeyingPorts() {
    // close() erases the entry it is given, so each round takes begin() afresh; an iterator kept
    // across rounds would dangle.
    while (!open_.empty()) {
        close(open_.begin()->first);
    }
}

KeyingPorts::Method KeyingPorts::methodOf(std::string_view name) {
    // substr stops at the end of a short name, so "rig" compares unequal and falls through to
    // Serial. Case counts: "CM108" is a serial name too.
    if (name.substr(0, 7) == "rigctld") {
        return Method::Rigctld;
    }
    return name.substr(0, 5) == "cm108" ? Method::Cm108 : Method::Serial;
}

SerialPorts& KeyingPorts::methodPorts(Method method) {
    switch (method) {
        case Method::Rigctld:
            return *rigctld_;
        case Method::Cm108:
            return *cm108_;
        // Leaves the switch for the shared return, which also covers a value outside the enum.
        case Method::Serial:
            break;
    }
    return serial_;
}

const KeyingPorts::Route* KeyingPorts::routeOf(SerialHandle port) const {
    const auto it = open_.find(port);
    return it == open_.end() ? nullptr : &it->second;
}

SerialHandle KeyingPorts::handleOf(SerialHandle port, Method& method) const {
    // `method` is written only when the handle is found; with NO_PORT the caller's value stays as
    // it was.
    const Route* route = routeOf(port);
    if (route == nullptr) {
        return NO_PORT;
    }
    method = route->method;
    return route->handle;
}

SerialHandle KeyingPorts::open(const std::string& name) {
    const Method method = methodOf(name);
    // The method gets the whole name, prefix included. A failed open returns before a route is
    // added, so there is nothing to undo.
    const SerialHandle handle = methodPorts(method).open(name);
    if (handle == NO_PORT) {
        return NO_PORT;
    }
    // Ours never repeat while one is open, however long the program runs.
    while (next_ == NO_PORT || open_.count(next_) != 0) {
        ++next_;
    }
    const SerialHandle ours = next_++;
    open_.emplace(ours, Route{method, handle});
    return ours;
}

FileType KeyingPorts::fileType(SerialHandle port) {
    const Route* route = routeOf(port);
    return route == nullptr ? FileType::Unknown
                            : methodPorts(route->method).fileType(route->handle);
}

bool KeyingPorts::getCommState(SerialHandle port, Dcb& dcb) {
    const Route* route = routeOf(port);
    return route != nullptr && methodPorts(route->method).getCommState(route->handle, dcb);
}

bool KeyingPorts::setCommState(SerialHandle port, const Dcb& dcb) {
    const Route* route = routeOf(port);
    return route != nullptr && methodPorts(route->method).setCommState(route->handle, dcb);
}

void KeyingPorts::limitKeying(SerialHandle port, std::uint64_t ms) {
    if (const Route* route = routeOf(port)) {
        methodPorts(route->method).limitKeying(route->handle, ms);
    }
}

bool KeyingPorts::stillKeyed(SerialHandle port) {
    const Route* route = routeOf(port);
    // False is the alarm that a keyed span was lost, so a handle without a route answers true.
    return route == nullptr || methodPorts(route->method).stillKeyed(route->handle);
}

void KeyingPorts::close(SerialHandle port) {
    const auto it = open_.find(port);
    if (it == open_.end()) {
        return;
    }
    // Copied because the erase destroys the entry. The route goes first, so the handle is already
    // unknown here while the method closes its own.
    const Route route = it->second;
    open_.erase(it);
    methodPorts(route.method).close(route.handle);
}

}  // namespace quarn::platform
