// SPDX-License-Identifier: GPL-3.0-or-later
// Keying through hamlib's rig control daemon, rigctld: the transmitter is
// keyed with the daemon's "T 1" and unkeyed with "T 0", each answered
// "RPRT 0" when done, and the key is read back with "t".
//
// Names: "rigctld" (localhost:4532) and "rigctld:HOST:PORT". The program's
// two lines are one key here: keyed while either is asserted, unkeyed when
// both are deasserted (it asserts both to key and deasserts both to unkey).
// An open connects (within 1 s) and reads the key: a daemon that does not
// answer, or whose rig cannot tell its key, is refused. Each open
// holds its own connection and a keying guard (keying_guard.h) with the
// same socket, whose idle action is "T 0\n": the key goes down when the
// program dies, stops or hangs while keyed, or keys too long.
//
// A daemon that is gone, refuses, or does not answer within 1 s makes the
// call fail: setCommState returns false (the transmission is not sent), and
// stillKeyed returns false while keyed (the transmission ends). A connection
// that failed is given up, with a last "T 0" in case the daemon comes back,
// and the next key connects afresh, with a new guard: a daemon restarted
// between two transmissions keys the second.
//
// Threads: the program's one thread only; the guard is a process of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "backends/posix/keying_guard.h"
#include "backends/posix/open_refusals.h"
#include "backends/posix/rigctld_client.h"
#include "backends/posix/serial_api.h"
#include "platform/serial_ports.h"

namespace quarn::platform {

class RigctldPtt final : public SerialPorts {
public:
    // `guardApi` makes the guard's channel and fork; `waitMs` bounds the
    // connect and each answer.
    explicit RigctldPtt(std::unique_ptr<SerialApi> guardApi = std::make_unique<SerialApi>(),
                        int waitMs = RIGCTLD_WAIT_MS);
    ~RigctldPtt() override;
    RigctldPtt(const RigctldPtt&) = delete;
    RigctldPtt& operator=(const RigctldPtt&) = delete;

    SerialHandle open(const std::string& name) override;
    // A socket: a pipe, as the program's platform would call it.
    FileType fileType(SerialHandle port) override;
    // The lines as the program last set them.
    bool getCommState(SerialHandle port, Dcb& dcb) override;
    bool setCommState(SerialHandle port, const Dcb& dcb) override;
    void limitKeying(SerialHandle port, std::uint64_t ms) override;
    bool stillKeyed(SerialHandle port) override;
    void close(SerialHandle port) override;

    // The guard process of an open handle; 0 when it has none now.
    pid_t guardOf(SerialHandle port) const;

private:
    struct Open {
        RigctldAddress address;
        std::string device;                     // "rigctld at localhost:4532", for the log
        std::unique_ptr<RigctldClient> client;  // nothing once the connection failed
        std::unique_ptr<KeyingGuard> guard;     // with the client's socket
        Dcb lines;
        bool keyed = false;       // "T 1" was answered, and no "T 0" since
        bool guardKeyed = false;  // the guard was told KEY and not UNKEY since
        std::uint64_t limitMs = NO_KEYING_LIMIT;
        TroubleLog trouble;
    };
    // A connection whose daemon answers, and its guard; false with `why`
    // saying what failed. With `key`, the daemon must tell the key, given there.
    bool connect(Open& port, std::string& why, std::string* key = nullptr);
    // Gives up a connection that failed: a last unkey is sent, unanswered.
    void giveUp(Open& port);
    // Lets go of the connection and its guard.
    void letGo(Open& port);
    bool key(Open& port);
    bool unkey(Open& port);

    std::unique_ptr<SerialApi> guardApi_;
    int waitMs_;
    std::map<SerialHandle, Open> open_;
    SerialHandle next_ = 1;
    OpenRefusals refusals_;
};

}  // namespace quarn::platform
