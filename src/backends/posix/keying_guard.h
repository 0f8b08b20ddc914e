// SPDX-License-Identifier: GPL-3.0-or-later
// A process of its own beside the program for each open port, so that the
// transmitter is unkeyed however the program ends and however long it hangs.
//
// The guard is started just before the port is opened and is handed the
// program's descriptor of it over a socket pair right after the open (the same
// open file description, so the program's flock stays with it as long as the
// guard lives). The program keeps the other end and sends KEY(limit) right
// before it keys from unkeyed (the first line changes), UNKEY once it is
// unkeyed again, and BYE on a normal close. When the socket reaches its end
// without BYE the program has died, whatever killed it: the guard brings the
// key to its idle state at once (its IdleAction: by default DTR and RTS
// deasserted), clears the port's exclusive mode (it outlives every close),
// removes the program's UUCP lock file and exits, which releases the flock.
// When a KEY's limit runs out before UNKEY the guard brings the key to idle
// itself and stays. Nothing else in it knows what the descriptor is, so any
// keying method that holds one descriptor (a serial port, a socket to a
// rig's daemon, a HID device) can use it.
//
// A socket pair rather than a pipe: a send to a guard that has gone fails
// instead of raising SIGPIPE in the program, and the program sees the guard's
// end when it says goodbye. A fork rather than a helper program: nothing to
// install or find at run time; it shares the program's memory as it was at the
// fork and holds on to that much at most (a few megabytes). In the fork only
// async-signal-safe calls are made (the program's other threads may have held
// locks that the copy keeps held forever): everything is prepared before, its
// descriptors move to fixed numbers and every other one is closed, so it keeps
// neither the wave file nor the sound server's sockets alive. A double fork
// leaves it to init, in a session of its own, deaf to the signals that end a
// terminal's programs.
//
// Threads: the program's one thread calls it; the guard itself is another
// process, reached only through the socket pair.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "backends/posix/serial_api.h"

namespace quarn::platform {

// One fixed-size message: a single send, far below any buffer limit.
struct GuardMessage {
    std::uint32_t command = 0;
    std::uint32_t reserved = 0;
    std::uint64_t value = 0;  // KEY: the limit in milliseconds; HELLO: the guard's process id
};

constexpr std::uint32_t GUARD_HELLO = 0x4f4c4548;  // from the guard, once it runs
constexpr std::uint32_t GUARD_PORT = 0x54524f50;   // carries the port's descriptor
constexpr std::uint32_t GUARD_KEY = 0x5945424b;
constexpr std::uint32_t GUARD_UNKEY = 0x59454b55;
constexpr std::uint32_t GUARD_BYE = 0x20455942;
// The program's thread still runs: once one has come in a keyed span, the
// guard lowers the lines when none comes for ALIVE_WAIT_MS (a stopped or
// hung program), whatever the span's limit.
constexpr std::uint32_t GUARD_ALIVE = 0x45564c41;
constexpr int ALIVE_WAIT_MS = 500;
// A KEY with this limit is guarded against the program's death only.
constexpr std::uint64_t NO_KEYING_LIMIT = std::numeric_limits<std::uint64_t>::max();

// What brings the key to its idle state on the descriptor the guard holds:
// the serial lines set to an idle pattern (those of `clearLines` deasserted,
// then those of `setLines` asserted), or a fixed message written to it (a
// rig's "unkey" command on a socket, a HID output report). A plain value
// with no pointers, made before the fork and copied into the guard and the
// crash handler, where only async-signal-safe calls may act on it.
struct IdleAction {
    static constexpr std::size_t LONGEST_MESSAGE = 32;
    enum class Kind : std::uint8_t { Lines, Message };

    // The lines of `clear` deasserted, then those of `set` asserted; by
    // default DTR and RTS deasserted, as a serial port keyed by both rests.
    static constexpr IdleAction lines(int clear = TIOCM_DTR | TIOCM_RTS, int set = 0) {
        IdleAction action;
        action.clearLines = clear;
        action.setLines = set;
        return action;
    }
    // Throws std::length_error for more than LONGEST_MESSAGE bytes.
    static IdleAction message(std::string_view bytes);

    Kind kind = Kind::Lines;
    int clearLines = TIOCM_DTR | TIOCM_RTS;  // TIOCMBIC
    int setLines = 0;                        // TIOCMBIS, after the clear
    std::array<char, LONGEST_MESSAGE> bytes{};
    std::size_t size = 0;
};

// Brings the key on `fd` to its idle state; false when a call failed (or
// there is no descriptor yet). Async-signal-safe.
bool bringToIdle(const IdleAction& action, int fd) noexcept;

// The descriptors and file the guard looks after, all ready before the fork.
struct GuardDuty {
    int port = -1;                      // -1 until the program hands it over
    int commands = -1;                  // the guard's end of the socket pair
    const char* lockFile = nullptr;     // nullptr: the program made none
    const char* lockContent = nullptr;  // removed only while it still says this
    std::size_t lockContentSize = 0;
    IdleAction idle{};  // at the take-over, the limit and a missing ALIVE
};

// The guard's loop, until BYE or the program's end; async-signal-safe only.
// Returns the exit code of the guard.
int runGuard(GuardDuty duty) noexcept;

class KeyingGuard {
public:
    // Starts a guard for a port about to be opened, before the open: the
    // open raises the lines, and they must come down again at once, not
    // after two forks. nullptr when no guard could be started.
    // `idle` is what it does to the port's descriptor whenever it unkeys.
    static std::unique_ptr<KeyingGuard> start(SerialApi& api, const std::string& lockFile,
                                              const std::string& lockContent,
                                              const IdleAction& idle = IdleAction{});
    // Without a goodbye: the guard deasserts the lines and exits.
    ~KeyingGuard();
    KeyingGuard(const KeyingGuard&) = delete;
    KeyingGuard& operator=(const KeyingGuard&) = delete;

    // Gives the guard its descriptor of the open port; false when it did
    // not get it (then the port must not be used).
    bool hand(int port);
    // False when the guard did not get it: no line may go up then.
    bool key(std::uint64_t limitMs);
    void unkey();
    // False when the guard is not there to hear it.
    bool alive();
    // Says goodbye and waits, briefly, until the guard has let go of the port.
    void bye();
    pid_t process() const { return process_; }

    // Only start() makes one.
    struct Token {};
    KeyingGuard(Token, SerialApi& api, int channel, pid_t process)
        : api_(api), channel_(channel), process_(process) {}

private:
    bool tell(std::uint32_t command, std::uint64_t value);

    SerialApi& api_;
    int channel_;
    pid_t process_;
};

}  // namespace quarn::platform
