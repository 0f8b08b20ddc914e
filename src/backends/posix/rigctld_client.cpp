// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/rigctld_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace quarn::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view PREFIX = "rigctld";
// Far longer than any answer of the commands this program sends.
constexpr std::size_t LONGEST_LINE = 256;

// "1 s", "250 ms".
std::string waitText(int waitMs) {
    // Whole seconds are shown as seconds and anything else stays in milliseconds: 1000 gives "1
    // s", 1500 gives "1500 ms".
    return waitMs % 1000 == 0 ? std::to_string(waitMs / 1000) + " s"
                              : std::to_string(waitMs) + " ms";
}

std::string wrongName(std::string_view name) {
    return "\"" + std::string(name) +
           "\" is not rigctld or rigctld:HOST:PORT (HOST a name, an IPv4 address or an IPv6 "
           "address in brackets, PORT 1 to 65535)";
}

// Takes a port of digits alone. The number is read into an unsigned wider than 16 bits, so 65536
// arrives as itself and is refused by the range check instead of wrapping to 0. "4532x" is refused
// because the parse stops before the end of the text.
std::optional<std::uint16_t> portNumber(std::string_view text) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The empty test has to come first: front() on an empty view is undefined.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || number == 0 ||
        number > 65535 || text.front() == '+') {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(number);
}

// Stops at 0 once the deadline has passed, because poll() takes a negative time-out as a wait
// without end. Part of a millisecond is cut off, so the last wait may end slightly early but not
// late.
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline: the events that came, 0 on
// time-out, -1 with errno on failure.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd ready{fd, events, 0};
        const int got = ::poll(&ready, 1, msLeft(deadline));
        // A signal cut the wait short. The next round asks msLeft() again, so repeated signals
        // cannot stretch the wait past the deadline.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // poll() also reports POLLERR and POLLHUP unasked, so a result above 0 means "try the call
        // again", not that the socket is healthy.
        return got <= 0 ? got : ready.revents;
    }
}

// The two vectors run in parallel: sizes[i] is the length of addresses[i], and both grow together
// in lookUp().
struct Resolved {
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> sizes;
    int error = 0;  // getaddrinfo's
};

Resolved lookUp(const std::string& host, std::uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type; this keeps
    // the stream entries.
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name has to be looked up.
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    Resolved resolved;
    resolved.error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    for (const addrinfo* each = found; resolved.error == 0 && each != nullptr;
         each = each->ai_next) {
        // Each address is copied out because freeaddrinfo() below releases the whole list.
        // sockaddr_storage is large enough for IPv4 and IPv6 alike.
        sockaddr_storage address{};
        std::memcpy(&address, each->ai_addr,
                    std::min<std::size_t>(each->ai_addrlen, sizeof address));
        resolved.addresses.push_back(address);
        resolved.sizes.push_back(each->ai_addrlen);
    }
    if (found != nullptr) {
        ::freeaddrinfo(found);
    }
    return resolved;
}

// The host's addresses, within the deadline. A name may wait on a name
// server that never answers: it is looked up on a thread of its own, which
// finishes alone if the program stops waiting.
std::optional<Resolved> resolve(const RigctldAddress& address, int waitMs,
                                Clock::time_point deadline, std::string& why) {
    Resolved numeric = lookUp(address.host, address.port, AI_NUMERICHOST);
    if (numeric.error != EAI_NONAME) {
        if (numeric.error != 0) {
            why = "cannot be reached: " + address.host + ": " + ::gai_strerror(numeric.error);
            return std::nullopt;
        }
        return numeric;
    }
    // The lambda holds its own copies of host and port, since the thread may outlive `address`. A
    // packaged_task is used because its future can be destroyed without waiting; one from
    // std::async would block in its destructor until the lookup ended.
    std::packaged_task<Resolved()> task(
        [host = address.host, port = address.port] { return lookUp(host, port, 0); });
    std::future<Resolved> result = task.get_future();
    try {
        // The system may refuse another thread; that becomes an ordinary failure with a reason
        // instead of an exception for the caller.
        std::thread(std::move(task)).detach();
    } catch (const std::system_error& error) {
        why = "cannot be found: " + address.host + " could not be looked up: " + error.what();
        return std::nullopt;
    }
    // The lookup spends the same deadline as the connect: if it takes 700 of 1000 ms, about 300 ms
    // are left for connecting.
    if (result.wait_until(deadline) != std::future_status::ready) {
        why = "cannot be found: " + address.host + " was not looked up within " + waitText(waitMs);
        return std::nullopt;
    }
    Resolved resolved = result.get();
    if (resolved.error != 0) {
        why = "cannot be found: " + address.host + ": " + ::gai_strerror(resolved.error);
        return std::nullopt;
    }
    return resolved;
}

// A connected socket to one address, or -1 with the reason in `error`
// (ETIMEDOUT at the deadline).
int connectTo(const sockaddr_storage& address, socklen_t size, Clock::time_point deadline,
              int& error) {
    // Non-blocking, so that connect() returns at once and the wait for it can be bounded by the
    // deadline. Close-on-exec keeps the socket out of any program started by exec.
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // The socket turns writable when the attempt is over, whether it succeeded or failed,
            // so the outcome still has to be asked for.
            const int got = waitFor(fd, POLLOUT, deadline);
            socklen_t length = sizeof error;
            if (got == 0) {
                error = ETIMEDOUT;
            } else if (got < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    // Each command is one small write that waits for its answer.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// "RPRT -9" -> -9; nothing for any other line.
std::optional<int> reportCode(std::string_view line) {
    // The space belongs to the prefix, so what remains of "RPRT -9" is "-9", which from_chars
    // reads with its sign. Anything after the digits makes the line no report.
    constexpr std::string_view REPORT = "RPRT ";
    if (line.substr(0, REPORT.size()) != REPORT) {
        return std::nullopt;
    }
    const std::string_view number = line.substr(REPORT.size());
    int code = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), code);
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return code;
}

// Reads and drops what waits on the socket; false, with the reply saying
// why, when the connection has ended.
bool dropWaiting(int fd, RigctldReply& reply) {
    std::array<char, 512> buffer{};
    for (;;) {
        // The bytes are not looked at, so the buffer size only sets how much goes per call. The
        // loop ends when the socket has nothing more to give, or has ended.
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        reply.kind = RigctldReply::Kind::Gone;
        // recv() returns 0 when the other side closed in good order and leaves errno unset, so 0
        // is stored; describe() words that case as a close by rigctld.
        reply.error = got == 0 ? 0 : errno;
        return false;
    }
}

// Sends all of `text` by the deadline; false with the reply saying why.
bool sendAll(int fd, std::string_view text, Clock::time_point deadline, RigctldReply& reply) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the program.
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            // The socket may take part of the text; the rest goes out in the next round, under the
            // same deadline.
            text.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int got = waitFor(fd, POLLOUT, deadline);
            if (got == 0) {
                reply.kind = RigctldReply::Kind::TimedOut;
                return false;
            }
            // If the wait itself failed, control falls through to Gone, with errno as poll() left
            // it.
            if (got > 0) {
                continue;
            }
        }
        reply.kind = RigctldReply::Kind::Gone;
        reply.error = errno;
        return false;
    }
    return true;
}

// The next line by the deadline, without its end; false with the reply
// saying why. Reads one byte at a time: an answer is a few bytes, and what
// follows its line stays on the socket for the next command to drop.
bool readLine(int fd, Clock::time_point deadline, std::string& line, RigctldReply& reply) {
    line.clear();
    for (;;) {
        char byte = 0;
        // Reading is tried before waiting, so bytes that are already there cost no poll().
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got == 1) {
            if (byte == '\n') {
                // A carriage return before the newline is dropped, so "1\r\n" and "1\n" both give
                // "1".
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
            // A line of 256 bytes still passes if its newline comes next; a 257th byte makes it
            // Garbled. This bounds the memory a peer sending no newline can take.
            if (line.size() >= LONGEST_LINE) {
                reply.kind = RigctldReply::Kind::Garbled;
                reply.line = line;
                return false;
            }
            line.push_back(byte);
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = waitFor(fd, POLLIN, deadline);
            if (ready == 0) {
                // Part of a line may have been read by now and does not reach the reply. TimedOut
                // counts as lost(), so the connection is not meant to carry another command.
                reply.kind = RigctldReply::Kind::TimedOut;
                return false;
            }
            if (ready > 0) {
                continue;  // data, the end, or an error: the next recv says which
            }
        }
        reply.kind = RigctldReply::Kind::Gone;
        reply.error = got == 0 ? 0 : errno;
        return false;
    }
}

}  // namespace

// A colon in the host marks an IPv6 address, which gets brackets so that its own colons stay apart
// from the one before the port. parseRigctldName() reads this form back after "rigctld:".
std::string RigctldAddress::shown() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<RigctldAddress> parseRigctldName(std::string_view name, std::string& why) {
    if (name == PREFIX) {
        return RigctldAddress{};
    }
    // The colon is part of the comparison, so "rigctldx" is refused. A shorter name is no trouble,
    // as substr() clips to what is there.
    if (name.substr(0, PREFIX.size() + 1) != "rigctld:") {
        why = wrongName(name);
        return std::nullopt;
    }
    const std::string_view rest = name.substr(PREFIX.size() + 1);
    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        // The length is tested before the character after the bracket is read, so "[::1]" without
        // a port is refused, not read past its end.
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            why = wrongName(name);
            return std::nullopt;
        }
        // For "[::1]:4534" the bracket closes at index 4: the host is the 3 characters from index
        // 1, "::1", and the port starts at index 6, "4534".
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
        if (host.find(':') == std::string_view::npos) {
            why = wrongName(name);  // brackets hold an IPv6 address only
            return std::nullopt;
        }
    } else {
        // Splitting at the last colon lets the check below notice a bare IPv6 address: "::1:4532"
        // leaves the host "::1", which still holds a colon.
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            why = wrongName(name);
            return std::nullopt;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            why = wrongName(name) + "; an IPv6 address goes in brackets";
            return std::nullopt;
        }
    }
    // Ranges are spelled out so that the locale has no say. '%' allows a zone, as in
    // "fe80::1%eth0". This checks characters, not form: a malformed address is left to fail at the
    // lookup.
    const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    });
    const std::optional<std::uint16_t> number = portNumber(port);
    // all_of() is true for an empty host, so emptiness needs its own test.
    if (host.empty() || !plain || !number) {
        why = wrongName(name);
        return std::nullopt;
    }
    return RigctldAddress{std::string(host), *number};
}

std::string_view hamlibMeaning(int code) {
    // hamlib's rigerror() table as 4.5 has it, by error code.
    static constexpr std::array<std::string_view, 21> MEANINGS = {
        "Command completed successfully",
        "Invalid parameter",
        "Invalid configuration",
        "Memory shortage",
        "Feature not implemented",
        "Communication timed out",
        "IO error",
        "Internal Hamlib error",
        "Protocol error",
        "Command rejected by the rig",
        "Command performed, but arg truncated, result not guaranteed",
        "Feature not available",
        "Target VFO unaccessible",
        "Communication bus error",
        "Communication bus collision",
        "NULL RIG handle or invalid pointer parameter",
        "Invalid VFO",
        "Argument out of domain of func",
        "Function deprecated",
        "Security error password not provided or crypto failure",
        "Rig is not powered on",
    };
    // The sign is tested before the cast, which would turn a negative code into a huge index.
    return code >= 0 && static_cast<std::size_t>(code) < MEANINGS.size()
               ? MEANINGS[static_cast<std::size_t>(code)]
               : std::string_view();
}

std::string RigctldReply::describe(int waitMs) const {
    switch (kind) {
        case Kind::Done:
            // exchange() leaves `line` empty for a set command, so an empty line here means the
            // answer was the report itself.
            return line.empty() ? "answered RPRT 0" : "answered " + line;
        case Kind::Refused: {
            // The table counts upwards while the wire code is negative: -9 looks up entry 9,
            // "Command rejected by the rig". A positive code from the daemon finds no entry and is
            // shown as a bare number.
            const std::string_view meaning = hamlibMeaning(-code);
            std::string text = "answered RPRT " + std::to_string(code);
            return meaning.empty() ? text : text + " (" + std::string(meaning) + ")";
        }
        case Kind::Garbled:
            return "answered \"" + line + "\", which is no answer of rigctld's";
        case Kind::TimedOut:
            return "got no answer within " + waitText(waitMs);
        case Kind::Gone:
            return error == 0 ? "found the connection closed by rigctld"
                              : std::string("lost the connection: ") + std::strerror(error);
    }
    return {};
}

std::unique_ptr<RigctldClient> RigctldClient::connect(const RigctldAddress& address, int waitMs,
                                                      std::string& why) {
    // One deadline covers the lookup and every address tried, so a host with several addresses
    // does not multiply the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    const std::optional<Resolved> resolved = resolve(address, waitMs, deadline, why);
    if (!resolved) {
        return nullptr;
    }
    // This is what gets reported if the lookup succeeds with an empty list; otherwise connectTo()
    // overwrites it.
    int error = EADDRNOTAVAIL;
    // Addresses are tried in the order the resolver gave them. A refusal moves on to the next one,
    // which matters when a name has both an IPv6 and an IPv4 address and the daemon listens on one
    // of them.
    for (std::size_t i = 0; i < resolved->addresses.size(); ++i) {
        const int fd = connectTo(resolved->addresses[i], resolved->sizes[i], deadline, error);
        if (fd >= 0) {
            // From here the client owns the descriptor and closes it in its destructor.
            return std::make_unique<RigctldClient>(Token{}, fd, waitMs);
        }
        if (error == ETIMEDOUT) {
            break;  // the wait is spent
        }
    }
    why = error == ETIMEDOUT ? "does not answer: no connection within " + waitText(waitMs)
                             : std::string("does not answer: ") + std::strerror(error);
    return nullptr;
}

RigctldClient::~RigctldClient() {
    ::close(fd_);
}

// With `value` false, a report line is the one answer that counts; any other line comes back as
// Garbled.
RigctldReply RigctldClient::set(std::string_view command) {
    return exchange(command, false);
}

RigctldReply RigctldClient::get(std::string_view command) {
    return exchange(command, true);
}

// Its outcome is ignored, and a full send buffer makes it give up at once instead of waiting. An
// answer that does arrive stays on the socket until dropWaiting() clears it before the next
// command.
void RigctldClient::tell(std::string_view command) {
    const std::string line = std::string(command) + "\n";
    (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

RigctldReply RigctldClient::exchange(std::string_view command, bool value) {
    // Sending and all the lines read share this deadline, so skipping a stray report does not
    // start a new wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
    RigctldReply reply;
    // Dropping comes before sending: done afterwards, it could throw away the answer itself, and
    // left out, an old line would pass for the new answer.
    if (!dropWaiting(fd_, reply) || !sendAll(fd_, std::string(command) + "\n", deadline, reply)) {
        return reply;
    }
    std::string line;
    for (;;) {
        if (!readLine(fd_, deadline, line, reply)) {
            return reply;
        }
        const std::optional<int> code = reportCode(line);
        // An empty optional does not equal 0, so a value line such as "1" gets past this test, and
        // so does a refusal such as -9.
        if (value && code == 0) {
            continue;  // the answer to an unkey the guard sent
        }
        if (code) {
            reply.kind = *code == 0 ? RigctldReply::Kind::Done : RigctldReply::Kind::Refused;
            reply.code = *code;
            return reply;
        }
        // "1" is Done for a get and Garbled for a set; an empty line is Garbled for both.
        reply.kind =
            value && !line.empty() ? RigctldReply::Kind::Done : RigctldReply::Kind::Garbled;
        reply.line = line;
        return reply;
    }
}

}  // namespace quarn::platform
