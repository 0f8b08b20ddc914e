// SPDX-License-Identifier: GPL-3.0-or-later
// One TCP connection to hamlib's rig control daemon, rigctld, speaking its
// default protocol: a command is one line ("T 1\n"); a set command is
// answered "RPRT 0\n" when done and "RPRT -N\n" when refused (N is hamlib's
// error code); a get command is answered with its value on a line of its
// own ("1\n"), or "RPRT -N\n".
//
// Nothing here waits without a bound: the connect (name resolution
// included) and every answer get the client's wait, and a daemon that is
// stopped, hung or gone makes the call fail within it. Before each command
// whatever is waiting on the socket is read and dropped: the keying guard
// holds the same connection and may have sent an unkey of its own, whose
// answer nobody read.
//
// Threads: whoever owns it calls it. A host given by name is resolved on a
// thread of its own, which is left to finish alone if it takes too long.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::platform {

constexpr std::uint16_t RIGCTLD_PORT = 4532;
// The bound of the connect and of each answer.
constexpr int RIGCTLD_WAIT_MS = 1000;

struct RigctldAddress {
    std::string host = "localhost";  // a name, an IPv4 or an IPv6 address (no brackets)
    std::uint16_t port = RIGCTLD_PORT;

    // "localhost:4532", "[::1]:4534": as the operator writes it.
    std::string shown() const;
};

// "rigctld" is localhost:4532; "rigctld:HOST:PORT" names another one, HOST a
// name, an IPv4 address or an IPv6 address in brackets ("rigctld:[::1]:4534").
// Nothing, with `why` saying what is wrong, for any other name.
std::optional<RigctldAddress> parseRigctldName(std::string_view name, std::string& why);

// hamlib's own words for the error code of "RPRT -N" (N given as a positive
// number); empty for a code it did not have in 4.5.
std::string_view hamlibMeaning(int code);

struct RigctldReply {
    enum class Kind {
        Done,      // "RPRT 0" to a set command, the value of a get command
        Refused,   // "RPRT -N"
        Garbled,   // a line that is neither
        TimedOut,  // no whole answer within the wait
        Gone,      // the connection ended or failed
    };
    Kind kind = Kind::Gone;
    std::string line;  // Done: the value of a get; Garbled: the line as it came
    int code = 0;      // Refused: N of "RPRT -N"
    int error = 0;     // Gone: the system's error number; 0 when the daemon closed it

    // Whether the connection can carry no further command.
    bool lost() const { return kind == Kind::TimedOut || kind == Kind::Gone; }
    // What happened, said after the command: "answered RPRT -9 (Command
    // rejected by the rig)", "got no answer within 1 s".
    std::string describe(int waitMs) const;
};

class RigctldClient {
public:
    // Connected within `waitMs`, or nothing with `why` saying what failed
    // ("does not answer: Connection refused").
    static std::unique_ptr<RigctldClient> connect(const RigctldAddress& address, int waitMs,
                                                  std::string& why);
    ~RigctldClient();
    RigctldClient(const RigctldClient&) = delete;
    RigctldClient& operator=(const RigctldClient&) = delete;

    // A set command ("T 1"), answered "RPRT 0" when done.
    RigctldReply set(std::string_view command);
    // A get command ("t"), answered with its value. A stray "RPRT 0" before
    // the value (the late answer to the guard's unkey) is skipped.
    RigctldReply get(std::string_view command);
    // Sends the command without waiting for its answer: the last word to a
    // daemon that no longer answers, in case it comes back. Best effort.
    void tell(std::string_view command);
    int fd() const { return fd_; }
    int waitMs() const { return waitMs_; }

    // Only connect() makes one.
    struct Token {};
    RigctldClient(Token, int fd, int waitMs) : fd_(fd), waitMs_(waitMs) {}

private:
    RigctldReply exchange(std::string_view command, bool value);

    int fd_;
    int waitMs_;
};

}  // namespace quarn::platform
