// SPDX-License-Identifier: GPL-3.0-or-later
// Keying through hamlib's rig control daemon: against rigctld itself (its
// dummy rig, the key read back with hamlib's own client), the daemon
// killed, stopped and started again under a keyed transmitter, the guard's
// "T 0" when the program dies, stops or keys too long, and every refused
// open in the log's words. A peer of the test's own stands in only where the
// dummy rig never answers as a real rig may (a refused key, garbage).
#include "backends/posix/rigctld_ptt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/keying_port.h"
#include "keyed_child.h"
#include "rigctld_daemon.h"
#include "support/captured_stderr.h"

namespace quarn {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using quarn::testing::CapturedStderr;
using quarn::testing::KeyedChild;
using quarn::testing::RigctldDaemon;
using quarn::testing::withoutLogTimes;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. It goes before the first RigctldDaemon: without the program on PATH, each
// start would wait out its 5 s for a connection.
#define NEED_RIGCTLD()                                                         \
    if (!RigctldDaemon::available()) {                                         \
        GTEST_SKIP() << "rigctld and rigctl (Debian: libhamlib-utils) needed"; \
    }

bool key(SerialPorts& ports, SerialHandle port, std::uint64_t limitMs = NO_KEYING_LIMIT) {
    return setKeyingLines(ports, port, KeyingLines::On, limitMs);
}
bool unkey(SerialPorts& ports, SerialHandle port) {
    return setKeyingLines(ports, port, KeyingLines::Off, NO_KEYING_LIMIT);
}

// How long a call took.
template <typename Call>
std::chrono::milliseconds timed(Call&& call) {
    // The duration is cut to whole milliseconds. The call's own result has to leave through a
    // captured variable, since the return value is the time.
    const auto start = Clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The bare name stands for localhost:4532, but once a host is given the port is required. The port
// must be plain digits from 1 to 65535, so "+4532" and "45x" are refused although common number
// parsers would take them, and 0 and 65536 sit just outside the range. Brackets are for IPv6
// addresses alone: "[localhost]" is refused.
TEST(RigctldNames, TheDaemonsAddressOrWhyTheNameIsNone) {
    const struct {
        const char* name;
        const char* shown;  // nullptr: refused
    } cases[] = {
        {"rigctld", "localhost:4532"},
        {"rigctld:localhost:4534", "localhost:4534"},
        {"rigctld:127.0.0.1:4532", "127.0.0.1:4532"},
        {"rigctld:shack-pi.local:65535", "shack-pi.local:65535"},
        {"rigctld:[::1]:4536", "[::1]:4536"},
        {"rigctld:[fe80::1%eth0]:4532", "[fe80::1%eth0]:4532"},
        {"rigctld:", nullptr},
        {"rigctld:localhost", nullptr},
        {"rigctld:localhost:", nullptr},
        {"rigctld::4532", nullptr},
        {"rigctld:localhost:0", nullptr},
        {"rigctld:localhost:65536", nullptr},
        {"rigctld:localhost:+4532", nullptr},
        {"rigctld:localhost:45x", nullptr},
        {"rigctld:::1:4532", nullptr},
        {"rigctld:[::1]", nullptr},
        {"rigctld:[::1]4532", nullptr},
        {"rigctld:[localhost]:4532", nullptr},
        {"rigctld:shack pi:4532", nullptr},
        {"rigctld4532", nullptr},
        {"rigctl", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const std::optional<RigctldAddress> address = parseRigctldName(c.name, why);
        if (c.shown == nullptr) {
            EXPECT_FALSE(address.has_value());
            EXPECT_THAT(why, HasSubstr("is not rigctld or rigctld:HOST:PORT"));
        } else {
            // ASSERT and not EXPECT: the next line dereferences the optional.
            ASSERT_TRUE(address.has_value()) << why;
            EXPECT_EQ(address->shown(), c.shown);
        }
    }
    std::string why;
    // "::1:4532" is itself a well-formed IPv6 address, so the port cannot be told from the last
    // group. The refusal therefore has to carry the hint about brackets besides the usual words.
    parseRigctldName("rigctld:::1:4532", why);
    EXPECT_THAT(why, HasSubstr("an IPv6 address goes in brackets"));
}

// The third field is the RPRT code and the fourth an errno. A code without known words, such as
// -42 or the positive 3, is shown as its bare number. The wait matters only to TimedOut, where
// 1000 reads "1 s" and 250 reads "250 ms". Gone with errno 0 is an orderly close; with ECONNRESET
// it adds the system's own text.
TEST(RigctldReplies, SayWhatHappenedInHamlibsWords) {
    using Kind = RigctldReply::Kind;
    const struct {
        RigctldReply reply;
        int waitMs;
        const char* said;
    } cases[] = {
        {{Kind::Done, "", 0, 0}, 1000, "answered RPRT 0"},
        {{Kind::Done, "1", 0, 0}, 1000, "answered 1"},
        {{Kind::Refused, "", -1, 0}, 1000, "answered RPRT -1 (Invalid parameter)"},
        {{Kind::Refused, "", -9, 0}, 1000, "answered RPRT -9 (Command rejected by the rig)"},
        {{Kind::Refused, "", -11, 0}, 1000, "answered RPRT -11 (Feature not available)"},
        {{Kind::Refused, "", -20, 0}, 1000, "answered RPRT -20 (Rig is not powered on)"},
        {{Kind::Refused, "", -42, 0}, 1000, "answered RPRT -42"},
        {{Kind::Refused, "", 3, 0}, 1000, "answered RPRT 3"},
        {{Kind::Garbled, "OK", 0, 0}, 1000, "answered \"OK\", which is no answer of rigctld's"},
        {{Kind::TimedOut, "", 0, 0}, 1000, "got no answer within 1 s"},
        {{Kind::TimedOut, "", 0, 0}, 250, "got no answer within 250 ms"},
        {{Kind::Gone, "", 0, 0}, 1000, "found the connection closed by rigctld"},
        {{Kind::Gone, "", 0, ECONNRESET}, 1000, "lost the connection: Connection reset by peer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.describe(c.waitMs), c.said);
    }
}

TEST(RigctldPtt, TheDaemonsKeyFollowsTheProgramsLines) {
    NEED_RIGCTLD();
    const struct {
        const char* listen;
        const char* host;  // as the name gives it
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "localhost"},  // looked up by name
        {"::1", "[::1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        RigctldDaemon daemon(true, c.listen);
        ASSERT_TRUE(daemon.running());
        RigctldPtt ports;
        const std::string name =
            std::string("rigctld:") + c.host + ":" + std::to_string(daemon.port());
        const SerialHandle port = ports.open(name);
        ASSERT_NE(port, NO_PORT);
        EXPECT_NE(ports.fileType(port), FileType::Disk) << "the program takes it for a device";
        // Checked before the first key: the guard has to exist from the open on, not from the
        // first transmission.
        EXPECT_GT(ports.guardOf(port), 0);
        ASSERT_TRUE(unkey(ports, port)) << "the program's check right after the open";
        EXPECT_EQ(daemon.ptt(), "0");
        // The second round shows that an unkey leaves the same handle able to key again.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(key(ports, port));
            EXPECT_EQ(daemon.ptt(), "1");
            EXPECT_TRUE(ports.stillKeyed(port));
            // The exact settings have to come back, not just keyed or unkeyed: DTR reads HANDSHAKE
            // while RTS reads ENABLE.
            Dcb dcb;
            ASSERT_TRUE(ports.getCommState(port, dcb));
            EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_HANDSHAKE)
                << "the lines as the program set them";
            EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
            ASSERT_TRUE(unkey(ports, port));
            EXPECT_EQ(daemon.ptt(), "0");
            // True with the key up as well: stillKeyed tells whether a transmission has to end, so
            // it cannot serve to learn the state of the key.
            EXPECT_TRUE(ports.stillKeyed(port)) << "nothing keyed, nothing to end";
        }
        // Keyed again so that the close has something to undo; after it the handle is dead and
        // setCommState fails.
        ASSERT_TRUE(key(ports, port));
        ports.close(port);
        EXPECT_EQ(daemon.ptt(), "0") << "a close leaves it unkeyed";
        EXPECT_FALSE(ports.setCommState(port, Dcb{}));
    }
}

TEST(RigctldPtt, ADaemonKilledWhileKeyedEndsTheTransmissionAndOneStartedAgainKeysTheNext) {
    NEED_RIGCTLD();
    RigctldDaemon daemon;
    ASSERT_TRUE(daemon.running());
    CapturedStderr log;
    RigctldPtt ports;
    const SerialHandle port = ports.open(daemon.name());
    ASSERT_NE(port, NO_PORT);
    ASSERT_TRUE(key(ports, port));
    // kill() returns only after waitpid, so the daemon's sockets are closed before the next call
    // looks at the connection.
    daemon.kill();

    // Each result starts as the opposite of what is expected, so a call that never assigned it
    // would fail the check.
    bool still = true;
    // 500 ms is well under the 1 s wait for an answer: the lost connection has to be noticed at
    // once, not waited out.
    EXPECT_LT(timed([&] { still = ports.stillKeyed(port); }), 500ms);
    EXPECT_FALSE(still) << "the transmission ends";
    bool unkeyed = true;
    EXPECT_LT(timed([&] { unkeyed = unkey(ports, port); }), 1100ms);
    EXPECT_FALSE(unkeyed) << "no daemon to unkey through";
    bool keyed = true;
    EXPECT_LT(timed([&] { keyed = key(ports, port); }), 1100ms);
    EXPECT_FALSE(keyed) << "the next transmission is not sent";
    // Puts the program's lines back to Off after the failed key, so that the key through the
    // restarted daemon begins from an unkeyed port. Its result is left unchecked.
    unkey(ports, port);

    const std::string shown = "rigctld at 127.0.0.1:" + std::to_string(daemon.port());
    const std::string said = withoutLogTimes(log.text());
    // The match stops after "t " because the killed daemon may show as a closed connection or as a
    // reset one, and the two are worded differently.
    EXPECT_THAT(said, HasSubstr("could not read the key from " + shown + ": t "));
    EXPECT_THAT(said, HasSubstr("could not key through " + shown +
                                ": it does not answer: Connection refused"));

    // The daemon keeps the port it chose when constructed, so the open handle, daemon.name() and
    // `shown` all still fit.
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(key(ports, port)) << "the same port keys through the daemon started again";
    EXPECT_EQ(daemon.ptt(), "1");
    EXPECT_TRUE(unkey(ports, port));
    EXPECT_EQ(daemon.ptt(), "0");
    // The log is read afresh, since `said` was copied before the daemon came back.
    EXPECT_THAT(withoutLogTimes(log.text()), HasSubstr("keyed through " + shown + " again"));
    RigctldPtt fresh;
    const SerialHandle other = fresh.open(daemon.name());
    EXPECT_NE(other, NO_PORT) << "and a new open works";
    ports.close(port);
}

TEST(RigctldPtt, AStoppedDaemonFailsEachCallWithinTheWait) {
    NEED_RIGCTLD();
    RigctldDaemon daemon;
    ASSERT_TRUE(daemon.running());
    CapturedStderr log;
    RigctldPtt ports;
    const SerialHandle port = ports.open(daemon.name());
    ASSERT_NE(port, NO_PORT);
    ASSERT_TRUE(key(ports, port));
    // stop() returns once /proc shows the process stopped, so no answer can slip out before
    // stillKeyed asks.
    daemon.stop();

    bool still = true;
    const auto watched = timed([&] { still = ports.stillKeyed(port); });
    EXPECT_FALSE(still);
    // The lower bound shows that the full second was given to the daemon, with 50 ms of slack; a
    // much earlier return would mean a slow rig is taken for a dead one.
    EXPECT_GE(watched, 950ms);
    EXPECT_LT(watched, 1500ms);
    bool unkeyed = true;
    // A stopped daemon's port still takes connections: the connect is quick,
    // the answer never comes (its first connection was given a last T 0).
    EXPECT_LT(timed([&] { unkeyed = unkey(ports, port); }), 2500ms);
    EXPECT_FALSE(unkeyed);
    RigctldPtt other;
    SerialHandle refused = NO_PORT;
    // An open has to be bounded as well: the kernel still accepts the connection, and only the
    // missing answer to t shows that the daemon is stopped. 2500 ms leaves room for two waits of 1
    // s.
    EXPECT_LT(timed([&] { refused = other.open(daemon.name()); }), 2500ms);
    EXPECT_EQ(refused, NO_PORT);

    const std::string shown = "rigctld at 127.0.0.1:" + std::to_string(daemon.port());
    const std::string said = withoutLogTimes(log.text());
    EXPECT_THAT(said,
                HasSubstr("could not read the key from " + shown + ": t got no answer within 1 s"));
    EXPECT_THAT(said, HasSubstr("could not unkey through " + shown +
                                ": it does not answer: t got no answer within 1 s"));
    EXPECT_THAT(said, HasSubstr("could not open " + daemon.name() + ": " + shown +
                                " does not answer: t got no answer within 1 s"));

    daemon.resume();
    // Polled and not read once, because the continued daemon works through the commands waiting in
    // its sockets in its own time.
    EXPECT_TRUE(daemon.pttBecomes("0", 2000ms)) << "the unkeys it was sent while stopped";
    EXPECT_TRUE(key(ports, port)) << "continued, it keys the next transmission";
    EXPECT_EQ(daemon.ptt(), "1");
    ports.close(port);
    EXPECT_EQ(daemon.ptt(), "0");
}

// A killed or stopped program runs no more code of its own, so the unkey has to come from outside
// it. In the last row the program lives on and only its limit of 300 ms ends the keying.
TEST(RigctldPtt, TheGuardUnkeysWhenTheProgramDiesStopsOrKeysTooLong) {
    NEED_RIGCTLD();
    const struct {
        const char* what;
        int signal;  // 0: none, the keyed-time limit runs out
        std::uint64_t limitMs;
        std::chrono::milliseconds within;
    } cases[] = {
        {"killed", SIGKILL, NO_KEYING_LIMIT, 1000ms},
        {"crashed", SIGSEGV, NO_KEYING_LIMIT, 1000ms},
        {"stopped", SIGSTOP, NO_KEYING_LIMIT, 1000ms},
        {"keyed too long", 0, 300, 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new daemon for each row: a key left down or already up from the row before could
        // otherwise decide the result.
        RigctldDaemon daemon;
        ASSERT_TRUE(daemon.running());
        KeyedChild program([] { return std::make_unique<RigctldPtt>(); }, daemon.name(), c.limitMs);
        ASSERT_TRUE(program.keyed());
        // The row without a signal skips these steps: the read through rigctl and the 200 ms pause
        // could outlast its 300 ms limit, and the key would be up before it was looked at.
        if (c.signal != 0) {
            EXPECT_EQ(daemon.ptt(), "1");
            std::this_thread::sleep_for(200ms);  // the transmission runs a little
            program.signal(c.signal);
        }
        // For the signals this starts at the failure itself. For the time limit it starts soon
        // after the keying, so the 1000 ms allowed there include what is left of the 300 ms.
        const auto start = Clock::now();
        EXPECT_TRUE(daemon.pttBecomes("0", c.within)) << "the guard's T 0";
        // The printed time is an upper estimate: it includes running rigctl, the 30 ms that ptt()
        // lets the daemon settle and up to 20 ms or so between two reads.
        std::printf("[ %-14s ] the key down %lld ms after\n", c.what,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                            .count()));
    }
}

TEST(RigctldPtt, ANormalEndInAnotherProcessUnkeys) {
    NEED_RIGCTLD();
    RigctldDaemon daemon;
    ASSERT_TRUE(daemon.running());
    KeyedChild program([] { return std::make_unique<RigctldPtt>(); }, daemon.name());
    ASSERT_TRUE(program.keyed());
    EXPECT_EQ(daemon.ptt(), "1");
    program.closeNormally();
    // Read once, without polling: the key has to be up by the time closeNormally returns.
    EXPECT_EQ(daemon.ptt(), "0");
}

TEST(RigctldPtt, ARefusedOpenSaysWhyInTheLogOnce) {
    NEED_RIGCTLD();
    // It still counts as running, because the start-up check asks for the frequency with "f" and
    // not for the key.
    RigctldDaemon blind(false);  // the dummy rig without a PTT of its own
    RigctldDaemon stopped;
    ASSERT_TRUE(blind.running());
    ASSERT_TRUE(stopped.running());
    stopped.stop();
    // freePort closes its socket again, so nothing listens there and the connection is refused at
    // once.
    const std::string nobody = "127.0.0.1:" + std::to_string(quarn::testing::freePort());
    const std::string blindAt = "127.0.0.1:" + std::to_string(blind.port());
    const std::string stoppedAt = "127.0.0.1:" + std::to_string(stopped.port());
    const struct {
        std::string name;
        std::string said;
        int tries;
    } cases[] = {
        {"rigctld:" + nobody, "rigctld at " + nobody + " does not answer: Connection refused", 2},
        // (Only the first: the dummy rig answers from its cache for a while after.)
        {"rigctld:" + blindAt,
         "rigctld at " + blindAt +
             " cannot tell the key: t answered RPRT -11 (Feature not available)",
         1},
        {"rigctld:" + stoppedAt,
         "rigctld at " + stoppedAt + " does not answer: t got no answer within 1 s", 2},
        {"rigctld:shack",
         "\"rigctld:shack\" is not rigctld or rigctld:HOST:PORT (HOST a name, an IPv4 address "
         "or an IPv6 address in brackets, PORT 1 to 65535)",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedStderr log;
        // New for each row, like the log, while the repeated opens share it: the second try has to
        // find that the reason was already logged.
        RigctldPtt ports;
        for (int i = 0; i < c.tries; ++i) {
            EXPECT_EQ(ports.open(c.name), NO_PORT);
        }
        // The whole log is compared, so a repeated line or an extra one fails as surely as a wrong
        // one.
        EXPECT_EQ(withoutLogTimes(log.text()),
                  "quarn-sender: could not open " + c.name + ": " + c.said + "\n")
            << "once, however often it is tried";
    }
    stopped.resume();
}

// Needs no daemon, so it runs without hamlib. The .invalid domain is reserved and never resolves,
// but a resolver without a network can take many seconds to say so: the lookup has to keep to the
// 1 s wait too. The match ends at the host name and leaves the resolver's reason open.
TEST(RigctldPtt, ANameThatIsNotFoundIsRefusedWithinTheWait) {
    CapturedStderr log;
    RigctldPtt ports;
    SerialHandle port = NO_PORT;
    EXPECT_LT(timed([&] { port = ports.open("rigctld:no-such-rig.invalid:4532"); }), 1300ms);
    EXPECT_EQ(port, NO_PORT);
    EXPECT_THAT(withoutLogTimes(log.text()),
                HasSubstr("could not open rigctld:no-such-rig.invalid:4532: rigctld at "
                          "no-such-rig.invalid:4532 cannot be found: no-such-rig.invalid"));
}

// A peer that answers each command with its next scripted answer (the last
// one again once they run out; none for a command not in the script), and
// records what it was sent.
class ScriptedPeer {
public:
    // The script is keyed by the command without its newline. Answers are sent as they stand, so
    // they carry their own newlines, and one answer may hold two lines, as "RPRT 0\n1\n" does.
    explicit ScriptedPeer(std::map<std::string, std::deque<std::string>> script)
        : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port is left 0 in the address, so the kernel picks a free one and getsockname tells
        // which. If a step fails, port_ stays 0, which the name parser refuses, and the test stops
        // at its open.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
        (void)!::pipe(stop_);
        // Started last, since serve() uses the listener and the pipe. Starting it in the
        // initializer list would also let it run before mutex_ and commands_, which are declared
        // after thread_, exist.
        thread_ = std::thread([this] { serve(); });
    }
    // One byte in the pipe ends both loops of serve(): it is never read, so the pipe stays
    // readable for each later poll.
    ~ScriptedPeer() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        // Closed only after the join, because the thread polls these descriptors until it ends.
        for (const int fd : {listener_, stop_[0], stop_[1]}) {
            ::close(fd);
        }
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::string name() const { return "rigctld:127.0.0.1:" + std::to_string(port_); }
    std::string shown() const { return "rigctld at 127.0.0.1:" + std::to_string(port_); }
    // A copy made under the lock, since the peer's thread may still be adding commands.
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }

private:
    // Whether `fd` is readable before the stop.
    bool ready(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The stop wins even when `fd` is readable too. A connection closed by the client also
        // counts as ready; recv then returns 0 and the inner loop ends.
        return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
    }
    // One connection at a time: a second client is connected by the kernel's backlog, but gets its
    // answers only after the first has gone.
    void serve() {
        while (ready(listener_)) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            std::string line;
            char byte = 0;
            // Read byte by byte, so that commands arriving together are still split at their
            // newlines. A command cut off by the close is not recorded.
            while (ready(connection) && ::recv(connection, &byte, 1, 0) == 1) {
                if (byte != '\n') {
                    line.push_back(byte);
                    continue;
                }
                std::string answer;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Recorded before the answer goes out, so a test that has its answer finds the
                    // command in commands().
                    commands_.push_back(line);
                    // A command missing from the script gets an empty entry here, and the send
                    // below then carries no bytes: to the client, that is a daemon that does not
                    // answer.
                    auto& answers = script_[line];
                    if (!answers.empty()) {
                        answer = answers.front();
                        // The last answer stays in place. With {"0\n", "1\n"} the first t is told
                        // 0 and the later ones 1.
                        if (answers.size() > 1) {
                            answers.pop_front();
                        }
                    }
                }
                (void)!::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                line.clear();
            }
            ::close(connection);
        }
    }

    std::map<std::string, std::deque<std::string>> script_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
};

// What follows T 1 depends on what is known of the key. A clear refusal means it never went down,
// so no T 0 is sent; after a garbled or missing answer it may be down, and one T 0 has to follow.
TEST(RigctldPtt, AKeyTheDaemonRefusesOrGarblesIsNotSent) {
    const struct {
        const char* what;
        std::map<std::string, std::deque<std::string>> script;
        const char* said;  // after "could not key through PEER: "
        std::vector<std::string> commands;
    } cases[] = {
        {"refused",
         {{"t", {"0\n"}}, {"T 1", {"RPRT -9\n"}}},
         "T 1 answered RPRT -9 (Command rejected by the rig)",
         {"t", "T 1"}},
        {"refused with a code hamlib 4.5 did not have",
         {{"t", {"0\n"}}, {"T 1", {"RPRT -42\n"}}},
         "T 1 answered RPRT -42",
         {"t", "T 1"}},
        {"garbled: the key goes down whatever it did",
         {{"t", {"0\n"}}, {"T 1", {"OK\n"}}},
         "T 1 answered \"OK\", which is no answer of rigctld's",
         {"t", "T 1", "T 0"}},
        {"not answered: a last unkey follows, in case it is obeyed late",
         {{"t", {"0\n"}}},
         "T 1 got no answer within 1 s",
         {"t", "T 1", "T 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(c.script);
        CapturedStderr log;
        RigctldPtt ports;
        const SerialHandle port = ports.open(peer.name());
        ASSERT_NE(port, NO_PORT);
        bool keyed = true;
        // 1300 ms has room for one wait of 1 s but not for two, so a second try for the other line
        // would show.
        EXPECT_LT(timed([&] { keyed = key(ports, port); }), 1300ms) << "one try, not one a line";
        EXPECT_FALSE(keyed);
        EXPECT_TRUE(unkey(ports, port)) << "nothing keyed to unkey";
        ports.close(port);
        std::this_thread::sleep_for(50ms);  // the last words reach the peer
        // Compared after the unkey and the close, so these may add no command: a second T 0 would
        // fail here.
        EXPECT_EQ(peer.commands(), c.commands);
        // T 0 is in none of the scripts, so the last unkey goes unanswered, yet the log may hold
        // only the failed key.
        EXPECT_EQ(withoutLogTimes(log.text()),
                  "quarn-sender: could not key through " + peer.shown() + ": " + c.said + "\n");
    }
}

// Both 1 and 3 count as keyed. In the third row "RPRT 0" belongs to an earlier T 0 and has to be
// passed over, with the "1" after it taken as the answer to t. A 0 or a refusal ends the
// transmission, each with its own words.
TEST(RigctldPtt, WhileKeyedTheDaemonsOwnWordOnTheKeyCounts) {
    const struct {
        const char* what;
        std::deque<std::string> reads;  // the answers to t after the open's
        bool still;
        const char* said;  // nullptr: nothing
    } cases[] = {
        {"keyed", {"1\n"}, true, nullptr},
        {"keyed for data", {"3\n"}, true, nullptr},
        {"a late answer to the guard's unkey comes first", {"RPRT 0\n1\n"}, true, nullptr},
        {"unkeyed by somebody else",
         {"0\n"},
         false,
         " says the key is down (t answered 0): its keying guard or another of its clients "
         "unkeyed it"},
        {"refused",
         {"RPRT -11\n"},
         false,
         "could not read the key from PEER: t answered RPRT -11 "
         "(Feature not available)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<std::string> reads = c.reads;
        // The open asks t once and uses up this answer; the row's own answers begin with
        // stillKeyed.
        reads.push_front("0\n");
        ScriptedPeer peer({{"t", reads}, {"T 1", {"RPRT 0\n"}}, {"T 0", {"RPRT 0\n"}}});
        RigctldPtt ports;
        const SerialHandle port = ports.open(peer.name());
        ASSERT_NE(port, NO_PORT);
        ASSERT_TRUE(key(ports, port));
        // Captured only from here, so that the log holds the words of stillKeyed alone.
        CapturedStderr log;
        EXPECT_EQ(ports.stillKeyed(port), c.still);
        std::string said = c.said == nullptr ? "" : c.said;
        // The peer's port is known only once it runs, so the table cannot spell it out. PEER is
        // replaced where it stands, and a text without it, " says the key is down ...", gets the
        // peer's name put in front.
        if (const std::size_t at = said.find("PEER"); at != std::string::npos) {
            said.replace(at, 4, peer.shown());
        } else if (!said.empty()) {
            said.insert(0, peer.shown());
        }
        EXPECT_EQ(withoutLogTimes(log.text()), said.empty() ? "" : "quarn-sender: " + said + "\n");
        ports.close(port);
    }
}

}  // namespace
}  // namespace quarn
