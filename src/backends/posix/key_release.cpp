// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/key_release.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <system_error>

#include "backends/posix/cm108_ptt.h"
#include "backends/posix/keying_ports.h"
#include "backends/posix/posix_serial_ports.h"
#include "backends/posix/rigctld_client.h"
#include "platform/log.h"

namespace quarn::platform {

namespace {

namespace fs = std::filesystem;

bool releaseSerial(const std::string& name, const PttLines& lines,
                   const std::vector<fs::path>& lockFolders) {
    PosixSerialPorts serial(std::make_unique<SerialApi>(), "/", lockFolders,
                            PosixSerialPorts::userLinkFolder(), lines);
    const std::optional<fs::path> device = serial.deviceFor(name);
    if (!device) {
        // Nothing to key with: an adapter that is gone holds no line up.
        logLine(Severity::Warning,
                "release of the key: " + serial.describe(name) + "; nothing to release");
        return true;
    }
    // The folder the program makes its lock file in: the first writable one.
    for (const fs::path& folder : lockFolders) {
        if (::access(folder.c_str(), W_OK) != 0) {
            continue;
        }
        const fs::path lock = folder / ("LCK.." + device->filename().string());
        std::error_code error;
        if (!fs::exists(lock, error) && !error) {
            logLine(Severity::Info, "release of the key: " + name + " (" + device->string() +
                                        ") was let go of (no lock file " + lock.string() +
                                        " is left): not opened again");
            return true;
        }
        break;
    }
    // The open sets the idle pattern; the close sets it again and removes
    // the lock file. A port that a live process holds is refused (said by
    // the open).
    const SerialHandle port = serial.open(name);
    if (port == NO_PORT) {
        return false;
    }
    serial.close(port);
    logLine(Severity::Warning, "release of the key: " + name + " (" + device->string() +
                                   ") set to its idle lines (--ptt-lines " + lines.text() +
                                   ") after the program");
    return true;
}

bool releaseRigctld(const std::string& name) {
    std::string why;
    const std::optional<RigctldAddress> address = parseRigctldName(name, why);
    if (!address) {
        logLine(Severity::Error, "release of the key: " + name + ": " + why);
        return false;
    }
    const std::string daemon = "rigctld at " + address->shown();
    const std::unique_ptr<RigctldClient> client =
        RigctldClient::connect(*address, RIGCTLD_WAIT_MS, why);
    if (!client) {
        logLine(Severity::Error, "release of the key: " + daemon + " " + why);
        return false;
    }
    // Only a key that is up is let down: another client of the daemon may
    // key its rig later, and a T 0 then would cut it.
    const RigctldReply key = client->get("t");
    if (key.kind == RigctldReply::Kind::Done && key.line == "0") {
        logLine(Severity::Info,
                "release of the key: " + daemon + " says it is down (t answered 0)");
        return true;
    }
    const RigctldReply reply = client->set("T 0");
    if (reply.kind != RigctldReply::Kind::Done) {
        logLine(Severity::Error, "release of the key: could not unkey through " + daemon +
                                     ": T 0 " + reply.describe(RIGCTLD_WAIT_MS));
        return false;
    }
    logLine(Severity::Warning,
            "release of the key: " + daemon + " unkeyed after the program (t " +
                (key.kind == RigctldReply::Kind::Done ? "answered " + key.line
                                                      : key.describe(RIGCTLD_WAIT_MS)) +
                ", T 0 answered RPRT 0)");
    return true;
}

bool releaseCm108(const std::string& name) {
    Cm108Ptt cm108;
    // The open writes the idle report, and so does the close.
    const SerialHandle port = cm108.open(name);
    if (port == NO_PORT) {
        return false;  // the open has said why
    }
    cm108.close(port);
    logLine(Severity::Warning,
            "release of the key: " + name + " set to its idle report after the program");
    return true;
}

}  // namespace

bool releaseKey(const std::string& name, const PttLines& lines,
                const std::vector<fs::path>& lockFolders) {
    switch (KeyingPorts::methodOf(name)) {
        case KeyingPorts::Method::Rigctld:
            return releaseRigctld(name);
        case KeyingPorts::Method::Cm108:
            return releaseCm108(name);
        case KeyingPorts::Method::Serial:
            break;
    }
    return releaseSerial(name, lines, lockFolders);
}

}  // namespace quarn::platform
