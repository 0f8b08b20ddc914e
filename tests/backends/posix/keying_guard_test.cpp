// SPDX-License-Identifier: GPL-3.0-or-later
// The guard process that outlives the program: what it answers to on its
// channel, what it holds, that it goes with a normal close, that the
// program's death frees the port, and that no line goes up without it.
// Pseudo-terminals stand in for ports here; the lines themselves are checked
// on the machine's UART (uart_test.cpp).
#include "backends/posix/keying_guard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "backends/posix/crash_unkey.h"
#include "keyed_program.h"
#include "serial_machine.h"

namespace quarn {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using quarn::testing::endedWithin;
using quarn::testing::FakeMachine;
using quarn::testing::KeyedProgram;
namespace fs = std::filesystem;

// With no `api` given it uses the real SerialApi. Each call makes an instance of its own on the
// same lock folder, so a second call plays another run of the program.
std::unique_ptr<PosixSerialPorts> portsOf(const FakeMachine& machine,
                                          std::unique_ptr<SerialApi> api = nullptr) {
    return std::make_unique<PosixSerialPorts>(api ? std::move(api) : std::make_unique<SerialApi>(),
                                              machine.root(),
                                              std::vector<fs::path>{machine.lockFolder()});
}

// The process's descriptors and what each reaches.
std::map<int, std::string> descriptorsOf(pid_t pid) {
    std::map<int, std::string> found;
    // The error code keeps the walk from throwing when it cannot open the folder: a process that
    // has gone gives an empty map. The folder is opened by the test, so the walk adds no
    // descriptor to those of another process.
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        found[std::stoi(entry.path().filename())] = fs::read_symlink(entry.path(), error).string();
    }
    return found;
}

// Field 4 of /proc/<pid>/stat: the parent.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    pid_t parent = -1;
    // The name in parentheses may itself hold spaces or a ')', so reading starts after the last
    // one. From "812 (quarn-guard) S 1 ..." that leaves " S 1 ...": the state is skipped and 1 is
    // read. With no line to read, rfind gives npos, npos + 1 is 0, and sscanf finds nothing, so
    // the answer stays -1.
    std::sscanf(line.c_str() + line.rfind(')') + 1, " %*c %d", &parent);
    return parent;
}

// One message for the guard, sent by the tests as a GuardMessage with 0 in its middle field.
struct Step {
    std::uint32_t command;
    std::uint64_t value;
};

// runGuard runs on a thread here, not in a process, so its return value and the descriptors it
// closes can be checked directly.
TEST(KeyingGuardChannel, TheProgramsEndWithoutGoodbyeRemovesItsLockFileAndAGoodbyeLeavesIt) {
    // The guard removes the lock file only while its content equals this text. In the row with
    // 4343 the file belongs to somebody else by then and has to stay, though the program's end
    // came without a goodbye.
    const std::string ours = "      4242\n";
    const struct {
        const char* what;
        std::vector<Step> steps;
        const char* lockContent;
        bool lockRemains;
    } cases[] = {
        {"the program dies before keying", {}, ours.c_str(), false},
        {"the program dies keyed", {{GUARD_KEY, 60000}}, ours.c_str(), false},
        {"the program dies keyed without a limit",
         {{GUARD_KEY, NO_KEYING_LIMIT}},
         ours.c_str(),
         false},
        {"the program dies after unkeying",
         {{GUARD_KEY, 60000}, {GUARD_UNKEY, 0}},
         ours.c_str(),
         false},
        {"a new instance replaced the stale lock file", {}, "      4343\n", true},
        {"a goodbye", {{GUARD_KEY, 60000}, {GUARD_UNKEY, 0}, {GUARD_BYE, 0}}, ours.c_str(), true},
        {"a message not of ours, then a goodbye",
         {{0x1234, 1}, {GUARD_BYE, 0}},
         ours.c_str(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quarn::testing::TempDir dir;
        quarn::testing::PseudoTerminal terminal;
        const std::string lockFile = dir.path("LCK..ttyUSB0");
        std::ofstream(lockFile) << c.lockContent;
        int ends[2];
        // SEQPACKET keeps the bounds of each message, so one send is one GuardMessage to the
        // guard, and closing the other end reads as the program's end.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        const int port = ::open(terminal.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(port, 0);
        // The duty only points at the lock file's name and at the text, so both must live until
        // the guard has returned.
        const GuardDuty duty{port, ends[1], lockFile.c_str(), ours.data(), ours.size()};
        auto guard = std::async(std::launch::async, [&] { return runGuard(duty); });
        for (const Step& step : c.steps) {
            const GuardMessage message{step.command, 0, step.value};
            ASSERT_EQ(::send(ends[0], &message, sizeof message, MSG_NOSIGNAL),
                      static_cast<ssize_t>(sizeof message));
        }
        // back() may not be called on an empty vector, so the rows without steps are sorted out
        // first.
        const bool saidGoodbye = !c.steps.empty() && c.steps.back().command == GUARD_BYE;
        if (saidGoodbye) {
            ASSERT_EQ(guard.wait_for(2s), std::future_status::ready) << "the guard ends at BYE";
        } else {
            // The key limits in these rows are 60000 ms or none, so none can run out within this
            // wait.
            EXPECT_NE(guard.wait_for(100ms), std::future_status::ready)
                << "the guard waits while the program lives";
        }
        ::close(ends[0]);
        // After a goodbye the guard has ended already and this returns at once; in the other rows
        // it is the close just above that ends it.
        ASSERT_EQ(guard.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(guard.get(), 0);
        ::close(ends[1]);
        EXPECT_EQ(fs::exists(lockFile), c.lockRemains);
        // A thread shares the test's descriptor table, so a close by the guard shows here as -1.
        // That is also why the test never closes `port` itself.
        EXPECT_EQ(::fcntl(port, F_GETFD), -1) << "the guard lets go of the port";
    }
}

TEST(KeyingGuard, HoldsOnlyThePortAndItsChannelAndGoesWithTheClose) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");
    // A file the program holds with a lock, as it holds the wave file.
    const std::string wave = machine.dir.path("id.wav");
    std::ofstream(wave) << "RIFF";
    const int waveFd = ::open(wave.c_str(), O_RDONLY);  // inherited by a fork
    // A flock belongs to the open file, not to one descriptor: a copy left in the guard would keep
    // the wave file locked after the program had closed its own.
    ASSERT_EQ(::flock(waveFd, LOCK_EX), 0);
    auto ports = portsOf(machine);
    const SerialHandle port = ports->open("COM1");
    ASSERT_NE(port, NO_PORT);
    const pid_t guard = ports->guardOf(port);
    ASSERT_GT(guard, 0);

    std::map<int, std::string> held = descriptorsOf(guard);
    // The guard is started before the device is opened, so it may still hold four descriptors here
    // (0-2 and the channel) until it has taken the port as its fifth. The wait is at most 1000
    // rounds of 1 ms.
    for (int waited = 0; held.size() < 5 && waited < 1000; ++waited) {
        std::this_thread::sleep_for(1ms);  // the port is handed over after the open
        held = descriptorsOf(guard);
    }
    ASSERT_EQ(held.size(), 5u) << "0-2, the port and the channel; nothing of the program's";
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(held.at(fd), "/dev/null") << "descriptor " << fd;
    }
    // The machine's device name is a symbolic link, while /proc shows what was really opened, so
    // the link's target is compared and not its name.
    EXPECT_EQ(held.at(3), fs::read_symlink(machine.dir.path("dev/ttyUSB0")).string());
    EXPECT_EQ(held.at(4).rfind("socket:", 0), 0u) << held.at(4);
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(guard) + "/comm"), name);
    EXPECT_EQ(name, "quarn-guard") << "as ps shows it";
    EXPECT_NE(parentOf(guard), ::getpid()) << "left to init: never our zombie";
    EXPECT_NE(::getsid(guard), ::getsid(0)) << "not in our session";
    // -1 means that the test has no child at all. A child still running would give 0, and one
    // ended but not reaped would give its process id.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the fork in between was reaped";

    ports->close(port);
    // This has to come before the wait for the guard's end: a process that has ended holds no
    // descriptors, so afterwards the check would say nothing about close.
    EXPECT_FALSE(PosixSerialPorts::lockedByAnyone(machine.dir.path("dev/ttyUSB0")))
        << "the guard's descriptor is gone by the time close returns";
    EXPECT_TRUE(endedWithin(guard, 1000ms));
    EXPECT_FALSE(fs::exists(machine.lockFile("ttyUSB0")));
    ::close(waveFd);
}

TEST(KeyingGuard, SignalsThatEndATerminalsProgramsLeaveItGuarding) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");
    KeyedProgram program(machine.root(), machine.lockFolder());
    const pid_t guard = program.guard();
    ASSERT_GT(guard, 0);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGTSTP}) {
        ::kill(guard, signal);
    }
    // SIGTSTP would stop the guard rather than end it, which this check cannot tell from a guard
    // at work. Only its answer to the program's death below shows that it still runs.
    EXPECT_FALSE(endedWithin(guard, 100ms));
    program.kill(SIGKILL);
    EXPECT_TRUE(endedWithin(guard, 2000ms)) << "and it still answers the program's death";
    EXPECT_FALSE(fs::exists(machine.lockFile("ttyUSB0")));
}

TEST(KeyingGuard, TheProgramsDeathFreesThePortForANewInstance) {
    for (const int signal : {SIGKILL, SIGSEGV, SIGABRT, SIGBUS}) {
        SCOPED_TRACE(strsignal(signal));
        FakeMachine machine;
        machine.terminal("ttyUSB0");
        KeyedProgram program(machine.root(), machine.lockFolder());
        const pid_t guard = program.guard();
        ASSERT_GT(guard, 0);
        ASSERT_TRUE(fs::exists(machine.lockFile("ttyUSB0")));
        // The second instance is a temporary and goes at the end of this statement, so it is out
        // of the way before the program is killed.
        EXPECT_EQ(portsOf(machine)->open("COM1"), NO_PORT) << "held while the program lives";
        program.kill(signal);
        EXPECT_TRUE(endedWithin(guard, 2000ms));
        EXPECT_FALSE(fs::exists(machine.lockFile("ttyUSB0")));
        auto next = portsOf(machine);
        EXPECT_NE(next->open("COM1"), NO_PORT) << "no lock is left to refuse it";
    }
}

TEST(KeyingGuard, NormalCloseInAnotherProcessLeavesNoGuard) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");
    KeyedProgram program(machine.root(), machine.lockFolder());
    const pid_t guard = program.guard();
    ASSERT_GT(guard, 0);
    program.closeNormally();
    EXPECT_TRUE(endedWithin(guard, 1000ms));
    // The instance that opens the port is a temporary too, gone by the next line, which therefore
    // expects no lock file from either run.
    EXPECT_NE(portsOf(machine)->open("COM1"), NO_PORT);
    EXPECT_FALSE(fs::exists(machine.lockFile("ttyUSB0")));
}

// The real calls, counted, with the lines as a UART would report them.
struct Calls {
    int opens = 0;
    int raises = 0;  // TIOCMBIS
    int lowersAfterOpen = 0;
    int lines = 0;  // the modem lines as the driver holds them
};
// Only the open and the modem lines are replaced; the rest are the real calls, so the guard is a
// real process. The Calls are held by reference and must outlive the ports that own this object.
// After the fork the guard has its own copy of them, so the test sees just what its own process
// did.
class CountingApi : public SerialApi {
public:
    explicit CountingApi(Calls& calls) : calls_(calls) {}
    int open(const char* path) override {
        ++calls_.opens;
        return SerialApi::open(path);
    }
    int getLines(int, int* bits) override {
        *bits = calls_.lines;
        return 0;
    }
    // Adds to the lines already up, as TIOCMBIS does, and clearLines takes away only the bits it
    // is given. The real calls are left out because a pseudo-terminal has no modem lines.
    int setLines(int, int bits) override {
        ++calls_.raises;
        calls_.lines |= bits;
        return 0;
    }
    int clearLines(int, int bits) override {
        ++calls_.lowersAfterOpen;
        calls_.lines &= ~bits;
        return 0;
    }

protected:
    Calls& calls_;
};

// Each row breaks one step of setting up the guard: its channel, its process, or the handing over
// of the port. Whichever fails, the open must fail and leave no lock file, no child and no raised
// line.
TEST(KeyingGuard, NoGuardNoPort) {
    struct NoPair final : CountingApi {
        using CountingApi::CountingApi;
        int socketPair(int*) override { return -1; }
    };
    struct NoFork final : CountingApi {
        using CountingApi::CountingApi;
        pid_t fork() override { return -1; }
    };
    struct NoHandOver final : CountingApi {
        using CountingApi::CountingApi;
        ssize_t sendDescriptor(int, const void*, std::size_t, int) override { return -1; }
    };
    const struct {
        const char* what;
        // A maker and not a ready object, because each row's api needs the Calls made for its own
        // round of the loop.
        std::function<std::unique_ptr<SerialApi>(Calls&)> api;
        int opens;  // a guard is started before the device is opened
    } cases[] = {
        {"no socket pair", [](Calls& c) { return std::make_unique<NoPair>(c); }, 0},
        {"no fork", [](Calls& c) { return std::make_unique<NoFork>(c); }, 0},
        {"the port not handed over", [](Calls& c) { return std::make_unique<NoHandOver>(c); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMachine machine;
        machine.terminal("ttyUSB0");
        Calls calls;
        // Set by hand before the open, since nothing in CountingApi raises lines when a device is
        // opened. They can reach 0 only through clearLines. Where the device is never opened they
        // stay as they are, hence the condition on `opens` below.
        calls.lines = TIOCM_DTR | TIOCM_RTS;  // as an open raises them
        auto ports = portsOf(machine, c.api(calls));
        EXPECT_EQ(ports->open("COM1"), NO_PORT);
        EXPECT_EQ(calls.opens, c.opens);
        if (c.opens > 0) {
            EXPECT_EQ(calls.lines, 0) << "what the open raised is lowered again";
        }
        EXPECT_FALSE(fs::exists(machine.lockFile("ttyUSB0")));
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left behind";
    }
}

TEST(KeyingGuard, NoLineGoesUpOnceTheGuardHasGone) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");
    Calls calls;
    auto ports = portsOf(machine, std::make_unique<CountingApi>(calls));
    const SerialHandle port = ports->open("COM1");
    ASSERT_NE(port, NO_PORT);
    const Dcb on{DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE};
    const Dcb off{DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE};
    // Keying works while the guard lives, so the refusal further down can only come from its end.
    // The lines go down again first, so that a later 0 means they were not raised anew.
    ASSERT_TRUE(ports->setCommState(port, on));
    ASSERT_EQ(calls.lines, TIOCM_DTR | TIOCM_RTS);
    ASSERT_TRUE(ports->setCommState(port, off));

    const pid_t guard = ports->guardOf(port);
    ::kill(guard, SIGKILL);  // somebody ends the guard
    // The guard is not the test's child and cannot be waited for with waitpid, so its end is read
    // from /proc.
    ASSERT_TRUE(endedWithin(guard, 2000ms));
    EXPECT_FALSE(ports->setCommState(port, on)) << "and the program lives on: no SIGPIPE";
    EXPECT_EQ(calls.lines, 0) << "unguarded, the transmitter stays unkeyed";
    ports->close(port);
}

// Everything the peer of `fd` has been sent within `ms`, read until a
// pause of that long.
std::string receivedBy(int fd, int ms) {
    std::string got;
    pollfd ready{fd, POLLIN, 0};
    char buffer[256];
    while (::poll(&ready, 1, ms) == 1) {
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (size <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(size));
    }
    return got;
}

// The guard of a keying method that unkeys by a message on its descriptor
// (a rig's daemon over a socket: "T 0\n"): the message goes wherever the
// lines would have been lowered, and nowhere else.
TEST(KeyingGuardIdle, TheIdleMessageGoesOutWheneverTheGuardUnkeys) {
    const std::string unkey = "T 0\n";
    // Each wait outlasts what its row is about: a limit of 100 ms is watched for 400, and a
    // missing ALIVE for 300 ms beyond ALIVE_WAIT_MS. `afterEnd` is all that came from the start,
    // not just the part after the end.
    const struct {
        const char* what;
        std::vector<Step> steps;
        int waitMs;
        std::string whileAlive;  // sent before the program's end
        std::string afterEnd;    // and after it
    } cases[] = {
        {"the program dies unkeyed", {}, 50, "", unkey},
        {"keyed within its limit", {{GUARD_KEY, 60000}}, 100, "", unkey},
        {"keyed past its limit", {{GUARD_KEY, 100}}, 400, unkey, unkey + unkey},
        {"no ALIVE after the first",
         {{GUARD_KEY, NO_KEYING_LIMIT}, {GUARD_ALIVE, 0}},
         ALIVE_WAIT_MS + 300,
         unkey,
         unkey + unkey},
        {"a message not of ours", {{0x1234, 1}}, 50, unkey, unkey + unkey},
        {"a goodbye", {{GUARD_KEY, 60000}, {GUARD_UNKEY, 0}, {GUARD_BYE, 0}}, 50, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int rig[2];  // the guard's descriptor, and the rig's end of it
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rig), 0);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        GuardDuty duty;
        // The guard closes this end as its port when it is done, so the test closes only the rig's
        // end.
        duty.port = rig[0];
        duty.commands = ends[1];
        duty.idle = IdleAction::message(unkey);
        auto guard = std::async(std::launch::async, [&] { return runGuard(duty); });
        for (const Step& step : c.steps) {
            const GuardMessage message{step.command, 0, step.value};
            ASSERT_EQ(::send(ends[0], &message, sizeof message, MSG_NOSIGNAL),
                      static_cast<ssize_t>(sizeof message));
        }
        std::string got = receivedBy(rig[1], c.waitMs);
        EXPECT_EQ(got, c.whileAlive);
        ::close(ends[0]);
        ASSERT_EQ(guard.wait_for(2s), std::future_status::ready);
        // Keyed past its limit, the guard sends "T 0\n" once when the 100 ms are over and again at
        // the program's end, so both together read "T 0\nT 0\n". Without a goodbye the last one
        // goes out even if the program never keyed.
        got += receivedBy(rig[1], 50);
        EXPECT_EQ(got, c.afterEnd);
        ::close(ends[1]);
        ::close(rig[1]);
    }
}

// The same through the guard's own process: the action travels with the
// fork, a binary HID report (zero bytes in it) whole.
TEST(KeyingGuardIdle, AStartedGuardSendsItsIdleMessageWhenTheProgramHasGone) {
    // The length is given because a string made from the pointer alone would end at the first zero
    // byte and be empty.
    const std::string report("\x00\x00\x00\x00\x00", 5);
    int device[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device), 0);
    SerialApi api;
    std::unique_ptr<KeyingGuard> guard =
        KeyingGuard::start(api, "", "", IdleAction::message(report));
    ASSERT_NE(guard, nullptr);
    // Taken now, because the object is gone after the reset while its process still has to be
    // watched.
    const pid_t process = guard->process();
    // Once handed over, the guard has a descriptor of its own, so the test can close its copy and
    // the report must come from the guard.
    ASSERT_TRUE(guard->hand(device[0]));
    ::close(device[0]);
    ASSERT_TRUE(guard->key(60000));
    EXPECT_EQ(receivedBy(device[1], 100), "") << "nothing while the program lives";
    guard.reset();  // the program's end, without a goodbye
    EXPECT_EQ(receivedBy(device[1], 500), report);
    EXPECT_TRUE(endedWithin(process, 2000ms));
    ::close(device[1]);
    // One byte over the longest message is refused with an exception, not cut short.
    EXPECT_THROW(IdleAction::message(std::string(IdleAction::LONGEST_MESSAGE + 1, 'x')),
                 std::length_error);
}

// A crash unkeys by the port's own action before the core is written, and
// a peer that has gone does not end the crashing program with SIGPIPE
// before its core.
TEST(KeyingGuardIdle, ACrashSendsTheIdleMessageOfEachWatchedPort) {
    for (const bool peerGone : {false, true}) {
        SCOPED_TRACE(peerGone ? "the peer has gone" : "the peer listens");
        int rig[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rig), 0);
        // With the peer's reading shut, a write to rig[0] fails with EPIPE and by default raises
        // SIGPIPE. shutdown acts on the socket itself, so the copy of rig[1] that the child
        // inherits does not keep it readable.
        if (peerGone) {
            ::shutdown(rig[1], SHUT_RD);
        }
        const pid_t program = ::fork();
        if (program == 0) {
            ::signal(SIGSEGV, SIG_DFL);  // as the shipped program has it
            // The crash is meant, so no core file is to be left behind by it.
            const rlimit none{0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
            watchPortForCrash(rig[0], IdleAction::message("T 0\n"));
            ::raise(SIGSEGV);
            ::_exit(0);
        }
        ::close(rig[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        // Had the crash not ended the child, it would have reached _exit(0) and this would fail.
        // The next check tells SIGSEGV from a SIGPIPE raised by the write to a peer that has gone.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGSEGV) << "the crash's own signal ended it";
        if (!peerGone) {
            EXPECT_EQ(receivedBy(rig[1], 100), "T 0\n");
        }
        ::close(rig[1]);
    }
}

}  // namespace
}  // namespace quarn
