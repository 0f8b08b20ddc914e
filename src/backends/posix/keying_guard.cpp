// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/keying_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quarn::platform {

namespace {

// Where the guard keeps its two descriptors; every other one is closed.
constexpr int GUARD_PORT_FD = 3;
constexpr int GUARD_CHANNEL_FD = 4;
constexpr int HELLO_WAIT_MS = 2000;
constexpr int GOODBYE_WAIT_MS = 1000;
// Longer limits are taken as this (about 31 years), so the deadline cannot overflow.
constexpr std::uint64_t LONGEST_LIMIT_MS = 1000000000000;

// The whole message, waiting briefly when a socket's buffer is full.
bool writeAll(int fd, const char* data, std::size_t size) noexcept {
    constexpr int FULL_WAIT_MS = 100;
    for (std::size_t done = 0; done < size;) {
        // send first: a peer that has gone is then an error, not a SIGPIPE
        // that would end a crashing program before its core is written.
        ssize_t wrote = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (wrote < 0 && errno == ENOTSOCK) {
            wrote = ::write(fd, data + done, size - done);
        }
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        pollfd ready{fd, POLLOUT, 0};
        if (wrote == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
            ::poll(&ready, 1, FULL_WAIT_MS) != 1) {
            return false;
        }
    }
    return true;
}

// The lock file goes only while it is still the program's: a stale lock may
// have been replaced by a new instance since.
void removeLockFile(const GuardDuty& duty) {
    if (duty.lockFile == nullptr) {
        return;
    }
    char content[64];
    const int fd = ::open(duty.lockFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const ssize_t got = ::read(fd, content, sizeof content);
    ::close(fd);
    if (got == static_cast<ssize_t>(duty.lockContentSize) &&
        std::memcmp(content, duty.lockContent, duty.lockContentSize) == 0) {
        ::unlink(duty.lockFile);
    }
}

// The program has gone without a goodbye.
int takeOver(const GuardDuty& duty) {
    if (duty.port >= 0) {
        bringToIdle(duty.idle, duty.port);
        ::ioctl(duty.port, TIOCNXCL);  // a new instance of an ordinary user may open it
    }
    removeLockFile(duty);
    if (duty.port >= 0) {
        ::close(duty.port);  // the last reference to the program's flock
    }
    return 0;
}

// The next message, with the descriptor it carries (or -1) in `passed`.
ssize_t receiveWithDescriptor(int channel, GuardMessage& message, int& passed) {
    iovec data{&message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    passed = -1;
    const ssize_t size = ::recvmsg(channel, &header, MSG_CMSG_CLOEXEC);
    for (cmsghdr* part = CMSG_FIRSTHDR(&header); size > 0 && part != nullptr;
         part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS &&
            part->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(&passed, CMSG_DATA(part), sizeof passed);
        }
    }
    return size;
}

std::int64_t nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// After the first fork: the program's other threads are gone from this copy,
// and any lock they held stays held, so only async-signal-safe calls follow.
[[noreturn]] void becomeGuard(const GuardDuty& duty) {
    const int channel = ::fcntl(duty.commands, F_DUPFD, GUARD_CHANNEL_FD + 1);
    if (channel < 0 || ::dup2(channel, GUARD_CHANNEL_FD) < 0) {
        ::_exit(1);
    }
    // Not the program's terminal or output pipes: a reader would wait for us.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            if (null != fd) {
                ::dup2(null, fd);
            }
        }
    }
    ::close(GUARD_PORT_FD);  // kept free for the port
    ::close_range(GUARD_CHANNEL_FD + 1, ~0U, 0);
    ::setsid();
    // _Fork, not fork: fork runs the pthread_atfork handlers of every library
    // the program loaded, which need not be async-signal-safe.
    const pid_t guard = ::_Fork();
    if (guard != 0) {
        ::_exit(guard < 0 ? 1 : 0);  // the program reaps this one at once
    }
    // Its own name in ps and top, and out of reach of "killall quarn-sender".
    ::prctl(PR_SET_NAME, "quarn-guard", 0, 0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    for (const int signal :
         {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
        ::sigaction(signal, &ignore, nullptr);
    }
    const GuardMessage hello{GUARD_HELLO, 0, static_cast<std::uint64_t>(::getpid())};
    const GuardDuty mine{
        -1, GUARD_CHANNEL_FD, duty.lockFile, duty.lockContent, duty.lockContentSize, duty.idle};
    if (::send(GUARD_CHANNEL_FD, &hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello) {
        ::_exit(takeOver(mine));
    }
    ::_exit(runGuard(mine));
}

// The keying limit of the span keyed now, if it has one.
struct KeyingLimit {
    bool running = false;
    std::int64_t deadlineNs = 0;
    bool keyed = false;    // between KEY and UNKEY
    bool watched = false;  // and ALIVE has come in it
    std::int64_t aliveDeadlineNs = 0;
};

// The wait until the limit runs out, in `wait`; nullptr (for ever) when none runs.
const timespec* timeUntil(const KeyingLimit& limit, timespec& wait) {
    if (!limit.running && !limit.watched) {
        return nullptr;
    }
    std::int64_t deadline = limit.running ? limit.deadlineNs : limit.aliveDeadlineNs;
    if (limit.watched) {
        deadline = std::min(deadline, limit.aliveDeadlineNs);
    }
    const std::int64_t left = deadline - nowNs();
    if (left > 0) {
        wait.tv_sec = static_cast<time_t>(left / 1000000000);
        wait.tv_nsec = static_cast<long>(left % 1000000000);
    }
    return &wait;
}

// Acts on one message from the program (nullptr: not one of ours) and the
// descriptor it carried (-1: none); false on BYE, once the port is let go.
bool obey(GuardDuty& duty, KeyingLimit& limit, const GuardMessage* message, int passed) {
    if (message != nullptr && message->command == GUARD_PORT && passed >= 0 && duty.port < 0) {
        duty.port = ::dup2(passed, GUARD_PORT_FD) == GUARD_PORT_FD ? GUARD_PORT_FD : passed;
        if (duty.port != passed) {
            ::close(passed);
        }
        return true;
    }
    if (passed >= 0) {
        ::close(passed);  // nothing else comes with a descriptor
    }
    if (message != nullptr && message->command == GUARD_BYE) {
        if (duty.port >= 0) {
            ::close(duty.port);
        }
        return false;
    }
    if (message != nullptr && message->command == GUARD_KEY) {
        limit.running = message->value != NO_KEYING_LIMIT;
        const std::uint64_t ms = std::min<std::uint64_t>(message->value, LONGEST_LIMIT_MS);
        limit.deadlineNs = nowNs() + static_cast<std::int64_t>(ms) * 1000000;
        limit.keyed = true;
        limit.watched = false;
    } else if (message != nullptr && message->command == GUARD_ALIVE) {
        if (limit.keyed) {
            limit.watched = true;
            limit.aliveDeadlineNs = nowNs() + std::int64_t{ALIVE_WAIT_MS} * 1000000;
        }
    } else if (message != nullptr && message->command == GUARD_UNKEY) {
        limit = KeyingLimit{};
    } else {
        bringToIdle(duty.idle, duty.port);  // not a message of ours: the safe side
        limit = KeyingLimit{};
    }
    return true;
}

// Waits up to `ms` for the next message; false at the end or on time-out.
bool receive(int channel, GuardMessage& message, int ms) {
    pollfd ready{channel, POLLIN, 0};
    int got = 0;
    while ((got = ::poll(&ready, 1, ms)) < 0 && errno == EINTR) {
    }
    return got == 1 && ::recv(channel, &message, sizeof message, 0) == sizeof message;
}

}  // namespace

IdleAction IdleAction::message(std::string_view bytes) {
    if (bytes.size() > LONGEST_MESSAGE) {
        throw std::length_error("an idle message of " + std::to_string(bytes.size()) +
                                " bytes, longer than the guard holds");
    }
    IdleAction action;
    action.kind = Kind::Message;
    action.clearLines = 0;
    std::copy(bytes.begin(), bytes.end(), action.bytes.begin());
    action.size = bytes.size();
    return action;
}

bool bringToIdle(const IdleAction& action, int fd) noexcept {
    if (fd < 0) {
        return false;
    }
    if (action.kind == IdleAction::Kind::Message) {
        return writeAll(fd, action.bytes.data(), std::min(action.size, action.bytes.size()));
    }
    // Async-signal-safe: glibc's ioctl is the bare system call, which takes
    // no lock (POSIX's list leaves device control out altogether).
    int clear = action.clearLines;
    int set = action.setLines;
    const bool cleared = clear == 0 || ::ioctl(fd, TIOCMBIC, &clear) == 0;
    const bool raised = set == 0 || ::ioctl(fd, TIOCMBIS, &set) == 0;
    return cleared && raised;
}

int runGuard(GuardDuty duty) noexcept {
    KeyingLimit limit;
    for (;;) {
        timespec wait{};
        pollfd ready{duty.commands, POLLIN, 0};
        const int got = ::ppoll(&ready, 1, timeUntil(limit, wait), nullptr);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return takeOver(duty);
        }
        if (got == 0) {
            // Keyed too long, or the program's thread has stopped: it may hang.
            bringToIdle(duty.idle, duty.port);
            limit = KeyingLimit{};
            continue;
        }
        GuardMessage message;
        int passed = -1;
        const ssize_t size = receiveWithDescriptor(duty.commands, message, passed);
        if (size < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (size <= 0) {
            return takeOver(duty);  // the program has died
        }
        if (!obey(duty, limit, size == sizeof message ? &message : nullptr, passed)) {
            return 0;
        }
    }
}

std::unique_ptr<KeyingGuard> KeyingGuard::start(SerialApi& api, const std::string& lockFile,
                                                const std::string& lockContent,
                                                const IdleAction& idle) {
    int ends[2] = {-1, -1};
    if (api.socketPair(ends) != 0) {
        return nullptr;
    }
    const GuardDuty duty{-1,
                         ends[1],
                         lockFile.empty() ? nullptr : lockFile.c_str(),
                         lockContent.data(),
                         lockContent.size(),
                         idle};
    const pid_t middle = api.fork();
    if (middle == 0) {
        becomeGuard(duty);
    }
    ::close(ends[1]);
    int status = 0;
    while (middle > 0 && ::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    GuardMessage hello;
    if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !receive(ends[0], hello, HELLO_WAIT_MS) || hello.command != GUARD_HELLO) {
        ::close(ends[0]);
        return nullptr;
    }
    return std::make_unique<KeyingGuard>(Token{}, api, ends[0], static_cast<pid_t>(hello.value));
}

KeyingGuard::~KeyingGuard() {
    if (channel_ >= 0) {
        ::close(channel_);
    }
}

bool KeyingGuard::tell(std::uint32_t command, std::uint64_t value) {
    const GuardMessage message{command, 0, value};
    return channel_ >= 0 &&
           api_.send(channel_, &message, sizeof message) == static_cast<ssize_t>(sizeof message);
}

bool KeyingGuard::hand(int port) {
    const GuardMessage message{GUARD_PORT, 0, 0};
    return channel_ >= 0 && api_.sendDescriptor(channel_, &message, sizeof message, port) ==
                                static_cast<ssize_t>(sizeof message);
}

bool KeyingGuard::key(std::uint64_t limitMs) {
    return tell(GUARD_KEY, limitMs);
}

void KeyingGuard::unkey() {
    tell(GUARD_UNKEY, 0);
}

bool KeyingGuard::alive() {
    return tell(GUARD_ALIVE, 0);
}

void KeyingGuard::bye() {
    if (tell(GUARD_BYE, 0)) {
        // The guard closes the port, then its end of the channel as it exits.
        GuardMessage ignored;
        while (receive(channel_, ignored, GOODBYE_WAIT_MS)) {
        }
    }
    ::close(channel_);
    channel_ = -1;
}

}  // namespace quarn::platform
