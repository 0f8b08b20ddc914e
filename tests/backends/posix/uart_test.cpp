// SPDX-License-Identifier: GPL-3.0-or-later
// The keying lines on this machine's own UART, read back with TIOCMGET from
// a descriptor of the test's own. Skipped, with the reason, where the machine
// has none.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "devices/keying_port.h"
#include "keyed_program.h"
#include "proc_lines.h"
#include "serial_machine.h"
#include "support/other_process.h"

namespace quarn {
namespace {

using namespace platform;
using quarn::testing::KeyedProgram;
using quarn::testing::procLines;
using quarn::testing::ProcLines;
using quarn::testing::ProgramWithPorts;
using quarn::testing::TempDir;
using quarn::testing::waitForLines;

constexpr const char* UART = "/dev/ttyS0";
constexpr const char* UART_LOCK = "/tmp/quarn-uart.lock";

// The UART is one device for every build's tests and the end-to-end
// scripts: each holds UART_LOCK with flock for the whole of its use. Under
// `flock /tmp/quarn-uart.lock ctest ...` the lock's descriptor is inherited,
// already holding it (a lock of the same open file).
class UartLock {
public:
    UartLock() = default;
    ~UartLock() {
        if (own_ && fd_ >= 0) {
            ::close(fd_);
        }
    }
    UartLock(const UartLock&) = delete;
    UartLock& operator=(const UartLock&) = delete;

    // Empty once held; otherwise why it is not.
    std::string take(std::chrono::seconds patience) {
        fd_ = inherited();
        own_ = fd_ < 0;
        if (own_) {
            fd_ = ::open(UART_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        }
        if (fd_ < 0) {
            return std::string("cannot open ") + UART_LOCK + ": " + std::strerror(errno);
        }
        const auto end = std::chrono::steady_clock::now() + patience;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                return std::string("cannot lock ") + UART_LOCK + ": " + std::strerror(errno);
            }
            if (std::chrono::steady_clock::now() > end) {
                return std::string("the UART is busy: another test has held ") + UART_LOCK +
                       " for " + std::to_string(patience.count()) + " s";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Somebody who does not take the lock: waited for as long.
        for (std::string holder = holderOfUart(); !holder.empty(); holder = holderOfUart()) {
            if (std::chrono::steady_clock::now() > end) {
                return std::string("the UART is busy: process ") + holder + " has held " + UART +
                       " for " + std::to_string(patience.count()) + " s without " + UART_LOCK;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

private:
    // A process that holds the UART open; empty when none does.
    static std::string holderOfUart() {
        for (const std::filesystem::path& process : entries("/proc")) {
            for (const std::filesystem::path& fd : entries(process / "fd")) {
                std::error_code error;
                if (std::filesystem::read_symlink(fd, error) == UART) {
                    return process.filename().string();
                }
            }
        }
        return {};
    }
    // A folder's entries; what goes while it is read is left out.
    static std::vector<std::filesystem::path> entries(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            found.push_back(it->path());
        }
        return found;
    }
    static int inherited() {
        for (const std::filesystem::path& fd : entries("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(fd, error) == UART_LOCK) {
                return std::stoi(fd.filename().string());
            }
        }
        return -1;
    }
    int fd_ = -1;
    bool own_ = false;
};

constexpr std::chrono::seconds LOCK_PATIENCE{40};

class Uart : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quarn::testing::uartPresent()) {
            GTEST_SKIP() << "this machine has no UART at " << UART
                         << " (/sys/class/tty/ttyS0/type is 0, unknown)";
        }
        if (const std::string busy = lock_.take(LOCK_PATIENCE); !busy.empty()) {
            GTEST_FAIL() << busy;
        }
        // Opened first and kept open: every open of a terminal raises its
        // lines, so the observer must not open it after the program has set them.
        observer_ = ::open(UART, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (observer_ < 0) {
            GTEST_FAIL() << UART << " has a UART, but cannot be opened: " << std::strerror(errno);
        }
        if (PosixSerialPorts().deviceFor("COM1") != std::filesystem::path(UART)) {
            GTEST_SKIP() << "COM1 is not " << UART << " on this machine";
        }
        program_ = std::make_unique<ProgramWithPorts>(std::make_unique<PosixSerialPorts>(
            std::make_unique<SerialApi>(), "/", std::vector<std::filesystem::path>{locks_.root()}));
        program_->sim.files.addFile(
            "/s/id.wav", quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 16000, 16000));
        program_->start();
    }
    void TearDown() override {
        program_.reset();
        if (observer_ >= 0) {
            ::close(observer_);
        }
    }
    // DTR and RTS as the transmitter sees them.
    std::pair<bool, bool> lines() const {
        int bits = 0;
        EXPECT_EQ(::ioctl(observer_, TIOCMGET, &bits), 0);
        return {(bits & TIOCM_DTR) != 0, (bits & TIOCM_RTS) != 0};
    }
    void transmit() {
        program_->sim.windows.type(IDC_WAV_PATH, "/s/id.wav");
        program_->sim.windows.type(IDC_INTERVAL, "5");
        program_->sim.windows.click(IDC_START);
    }

    UartLock lock_;  // first made, last let go
    TempDir locks_;
    int observer_ = -1;
    std::unique_ptr<ProgramWithPorts> program_;
};

using Lines = std::pair<bool, bool>;

TEST_F(Uart, SetComportLeavesBothLinesDeassertedEveryTime) {
    ::ioctl(observer_, TIOCMBIS, std::array<int, 1>{TIOCM_DTR | TIOCM_RTS}.data());
    ASSERT_EQ(lines(), Lines(true, true));
    program_->setPort("1");
    EXPECT_EQ(lines(), Lines(false, false));
    program_->setPort("1");  // again: the program closes its own handle first
    EXPECT_EQ(lines(), Lines(false, false));
    EXPECT_TRUE(program_->sim.windows.boxesShown().empty());
}

TEST_F(Uart, TransmissionKeysBothLinesAndItsEndOrStopUnkeys) {
    program_->setPort("1");
    transmit();
    EXPECT_EQ(lines(), Lines(true, true));
    program_->sim.windows.advance(std::chrono::milliseconds(1500));  // the 1 s file ends
    EXPECT_EQ(program_->sim.windows.controlText(IDC_STATE), "IDLE");
    EXPECT_EQ(lines(), Lines(false, false));
    program_->sim.windows.advance(std::chrono::milliseconds(3500));  // the next interval
    EXPECT_EQ(lines(), Lines(true, true));
    program_->sim.windows.click(IDC_STOP);
    EXPECT_EQ(lines(), Lines(false, false));
}

TEST_F(Uart, EndingTheProgramWhileKeyedLeavesBothDeasserted) {
    program_->setPort("1");
    transmit();
    ASSERT_EQ(lines(), Lines(true, true));
    program_->sim.windows.requestClose();
    EXPECT_TRUE(program_->sim.windows.programFinished());
    EXPECT_EQ(lines(), Lines(false, false));
}

TEST_F(Uart, SetComportDuringATransmissionUnkeysTheRestOfIt) {
    program_->setPort("1");
    transmit();
    ASSERT_EQ(lines(), Lines(true, true));
    program_->setPort("1");
    EXPECT_EQ(lines(), Lines(false, false));
    EXPECT_EQ(program_->sim.windows.controlText(IDC_STATE), "TRANSMITTING");
    program_->sim.windows.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(program_->sim.waveOutput.playedBytes().size(), 16000u) << "the audio went on";
    EXPECT_EQ(lines(), Lines(false, false));
}

// The UART read through /proc only, never opened by the test: the lines as
// the transmitter sees them while another process, the program, holds the port.
class UartGuard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quarn::testing::uartPresent()) {
            GTEST_SKIP() << "this machine has no UART at " << UART
                         << " (/sys/class/tty/ttyS0/type is 0, unknown)";
        }
        if (::access(UART, R_OK | W_OK) != 0) {
            GTEST_FAIL() << UART << " has a UART, but cannot be opened: " << std::strerror(errno);
        }
        if (const std::string busy = lock_.take(LOCK_PATIENCE); !busy.empty()) {
            GTEST_FAIL() << busy;
        }
        if (!procLines().known) {
            GTEST_FAIL() << UART << " has a UART, but no file under /proc/tty/driver/ lists its"
                         << " lines (serial_8250, or serial before Linux 7; root's alone)";
        }
        if (PosixSerialPorts().deviceFor("COM1") != std::filesystem::path(UART)) {
            GTEST_SKIP() << "COM1 is not " << UART << " on this machine";
        }
    }
    // Another run of the program that has keyed the UART.
    std::unique_ptr<KeyedProgram> keyedProgram(std::uint64_t limitMs) {
        auto program = std::make_unique<KeyedProgram>("/", locks_.root(), limitMs);
        EXPECT_GT(program->guard(), 0) << "the program could not open " << UART;
        EXPECT_TRUE(program->keyed());
        EXPECT_GE(waitForLines([](ProcLines l) { return l.bothUp(); }, 1000000), 0)
            << "the lines did not go up";
        return program;
    }
    std::string lockFile() const { return locks_.path("LCK..ttyS0"); }

    UartLock lock_;
    TempDir locks_;
};

constexpr std::int64_t DEATH_TO_UNKEYED_US = 50000;

TEST_F(UartGuard, TheProgramsDeathWhileKeyedUnkeysAtOnceAndFreesThePort) {
    for (const int signal : {SIGKILL, SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        auto program = keyedProgram(60000);
        const pid_t guard = program->guard();
        ASSERT_TRUE(std::filesystem::exists(lockFile()));
        program->signal(signal);
        const std::int64_t downUs = waitForLines([](ProcLines l) { return l.bothDown(); }, 2000000);
        program->reap();
        std::printf("%s while keyed: DTR and RTS down %.3f ms after the signal\n",
                    strsignal(signal), static_cast<double>(downUs) / 1000);
        ASSERT_GE(downUs, 0) << "still keyed 2 s after the program died";
        EXPECT_LE(downUs, DEATH_TO_UNKEYED_US);

        EXPECT_TRUE(quarn::testing::endedWithin(guard, std::chrono::milliseconds(2000)));
        EXPECT_FALSE(std::filesystem::exists(lockFile())) << "the lock file went with it";
        // Exclusive mode outlives every close of this port: left set, it would
        // refuse an ordinary user's new instance (only root passes it).
        const int probe = ::open(UART, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        int exclusive = -1;
        ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
        ::close(probe);
        EXPECT_EQ(exclusive, 0) << "exclusive mode was left set";
        PosixSerialPorts next(std::make_unique<SerialApi>(), "/",
                              std::vector<std::filesystem::path>{locks_.root()});
        const SerialHandle port = next.open("COM1");
        EXPECT_NE(port, NO_PORT) << "a new instance opens the port";
        next.close(port);
        EXPECT_TRUE(procLines().bothDown());
    }
}

// A crash that writes a core: the program lives on while the kernel writes
// it (most of a second for a few hundred megabytes), so the guard alone
// would unkey only after it; the program lowers the lines as it crashes.
TEST_F(UartGuard, ACrashUnkeysBeforeItsCoreIsWritten) {
    for (const int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        auto program =
            std::make_unique<KeyedProgram>("/", locks_.root(), 60000, std::size_t{400} << 20);
        ASSERT_GT(program->guard(), 0);
        ASSERT_GE(waitForLines([](ProcLines l) { return l.bothUp(); }, 1000000), 0);
        const auto signalled = std::chrono::steady_clock::now();
        program->signal(signal);
        const std::int64_t downUs = waitForLines([](ProcLines l) { return l.bothDown(); }, 5000000);
        program->reap();
        const double deadMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled)
                .count();
        std::printf(
            "%s with a core: lines down %.3f ms after the signal, the program gone after"
            " %.0f ms\n",
            strsignal(signal), static_cast<double>(downUs) / 1000, deadMs);
        ASSERT_GE(downUs, 0) << "still keyed 5 s after the crash";
        EXPECT_LE(downUs, DEATH_TO_UNKEYED_US);
        std::error_code ignored;
        std::filesystem::remove(locks_.path("core"), ignored);
    }
}

TEST_F(UartGuard, AHungProgramsKeyingEndsAtItsLimitAndOnlyThere) {
    const struct {
        const char* what;
        std::uint64_t limitMs;
        std::int64_t earliestUs, latestUs;  // -1: the lines stay up
    } cases[] = {
        {"a limit of 300 ms", 300, 280000, 350000},
        {"a limit of 1200 ms", 1200, 1180000, 1250000},
        {"no limit", NO_KEYING_LIMIT, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto program = keyedProgram(c.limitMs);
        const std::int64_t keyedAt = quarn::testing::monotonicUs();
        program->signal(SIGSTOP);  // hangs, keyed
        const std::int64_t downUs = waitForLines([](ProcLines l) { return l.bothDown(); }, 2000000);
        if (c.earliestUs < 0) {
            EXPECT_EQ(downUs, -1) << "no limit given, none applied";
        } else {
            const std::int64_t keyedUs = downUs < 0 ? -1 : quarn::testing::monotonicUs() - keyedAt;
            std::printf("%s: keyed for %.1f ms while the program was stopped\n", c.what,
                        static_cast<double>(keyedUs) / 1000);
            EXPECT_GE(keyedUs, c.earliestUs);
            EXPECT_LE(keyedUs, c.latestUs);
            EXPECT_EQ(::kill(program->guard(), 0), 0) << "the guard stays for the program";
        }
        program->kill(SIGKILL);
        EXPECT_GE(waitForLines([](ProcLines l) { return l.bothDown(); }, 50000), 0);
    }
}

TEST_F(UartGuard, NormalCloseUnkeysAndLeavesNoGuard) {
    auto program = keyedProgram(60000);
    const pid_t guard = program->guard();
    program->closeNormally();
    EXPECT_TRUE(procLines().bothDown());
    EXPECT_FALSE(PosixSerialPorts::lockedByAnyone(UART));
    EXPECT_FALSE(std::filesystem::exists(lockFile()));
    EXPECT_TRUE(quarn::testing::endedWithin(guard, std::chrono::milliseconds(1000)));
}

// Opens of the device, each of which would raise its lines.
class CountingOpens final : public SerialApi {
public:
    explicit CountingOpens(std::atomic<int>& opens) : opens_(opens) {}
    int open(const char* path) override {
        ++opens_;
        return SerialApi::open(path);
    }

private:
    std::atomic<int>& opens_;
};

TEST_F(UartGuard, APortAnotherProgramHoldsKeepsItsLinesAtSetComport) {
    // As picocom --lower-dtr --lower-rts holds it: a flock and both lines low.
    quarn::testing::OtherProcess picocom([] {
        const int fd = ::open(UART, O_RDWR | O_NOCTTY | O_NONBLOCK);
        int both = TIOCM_DTR | TIOCM_RTS;
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ioctl(fd, TIOCMBIC, &both) == 0;
    });
    ASSERT_TRUE(picocom.holds());
    ASSERT_TRUE(procLines().bothDown());

    std::atomic<bool> sampling = true;
    std::atomic<int> samples = 0;
    std::atomic<int> raised = 0;
    std::thread sampler([&] {
        while (sampling) {
            raised += procLines().bothDown() ? 0 : 1;
            ++samples;
        }
    });
    while (samples < 10) {
        std::this_thread::yield();
    }
    std::atomic<int> opens = 0;
    {
        ProgramWithPorts program(
            std::make_unique<PosixSerialPorts>(std::make_unique<CountingOpens>(opens), "/",
                                               std::vector<std::filesystem::path>{locks_.root()}));
        program.start();
        program.setPort("1");
        ASSERT_EQ(program.sim.windows.openBoxes().size(), 1u);
        EXPECT_EQ(program.sim.windows.openBoxes().front().text,
                  "Comport not yet selected or already open by another application");
        program.sim.windows.answerBox();
    }
    for (const int before = samples; samples < before + 10;) {
        std::this_thread::yield();
    }
    sampling = false;
    sampler.join();
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(raised, 0) << "of " << samples << " samples";
}

// Whether the kernel writes its console to ttyS0: it then never lowers the
// port's lines at its last close, HUPCL or not (tty_port_shutdown leaves a
// console's port alone).
bool uartIsConsole() {
    std::ifstream consoles("/proc/consoles");
    std::string name;
    std::string rest;
    while (consoles >> name && std::getline(consoles, rest)) {
        if (name == "ttyS0") {
            return true;
        }
    }
    return false;
}

PttLines linesFor(const char* option) {
    const ParsedPttLines parsed = parsePttLines(option);
    EXPECT_EQ(parsed.error, "") << option;
    return parsed.lines;
}

// The physical lines as the table writes them.
struct Pattern {
    bool dtr;
    bool rts;
    bool operator==(const Pattern&) const = default;
    bool matches(const ProcLines& lines) const {
        return lines.known && lines.dtr == dtr && lines.rts == rts;
    }
    static Pattern of(int bits) { return {(bits & TIOCM_DTR) != 0, (bits & TIOCM_RTS) != 0}; }
    static Pattern of(const ProcLines& lines) { return {lines.dtr, lines.rts}; }
};
std::string text(Pattern p) {
    return std::string(p.dtr ? "DTR" : "---") + " " + (p.rts ? "RTS" : "---");
}

// Killed in one instant while keyed, the program and its guard leave the
// port to the kernel: with HUPCL (set when no line is inverted) it lowers
// both lines at the last close.
TEST_F(UartGuard, TheProgramKilledTogetherWithItsGuardWhileKeyedLeavesTheLinesDown) {
    if (uartIsConsole()) {
        GTEST_SKIP() << UART << " is the kernel's console (/proc/consoles): the kernel keeps a"
                     << " console's lines as they are at its last close, HUPCL or not";
    }
    for (const char* option : {"dtr,rts", "rts", "dtr"}) {
        SCOPED_TRACE(option);
        const PttLines lines = linesFor(option);
        KeyedProgram program("/", locks_.root(), 60000, 0, lines);
        ASSERT_GT(program.guard(), 0);
        const Pattern keyed = Pattern::of(lines.keyed());
        ASSERT_GE(waitForLines([&](ProcLines l) { return keyed.matches(l); }, 1000000), 0);
        // The guard first: with a SIGKILL pending it runs no more of its code,
        // and the program, waiting on its pipe, does not notice.
        ::kill(program.guard(), SIGKILL);
        program.kill(SIGKILL);
        const std::int64_t downUs = waitForLines([](ProcLines l) { return l.bothDown(); }, 2000000);
        std::printf("%s, program and guard killed together: DTR and RTS down %.3f ms after\n",
                    option, static_cast<double>(downUs) / 1000);
        ASSERT_GE(downUs, 0) << "still keyed 2 s after both were killed";
        EXPECT_LE(downUs, 100000);
    }
}

// For each choice of lines, DTR and RTS as the transmitter sees them: idle
// (the port open, not keyed), keyed, after the program closes the port
// while keyed, after the guard's take-over from a program killed while
// keyed, after a crash while keyed (the crash handler, before the core is
// written), and after the keyed-time limit of a stopped program.
TEST_F(UartGuard, EachChoiceOfLinesAsTheTransmitterSeesIt) {
    constexpr Pattern NONE{false, false};
    constexpr Pattern DTR{true, false};
    constexpr Pattern RTS{false, true};
    const struct {
        const char* option;
        Pattern idle, keyed, closed, killed, crashed, limit;
    } table[] = {
        {"dtr,rts", NONE, {true, true}, NONE, NONE, NONE, NONE},
        {"rts", NONE, RTS, NONE, NONE, NONE, NONE},
        {"dtr", NONE, DTR, NONE, NONE, NONE, NONE},
        {"-rts", RTS, NONE, RTS, RTS, RTS, RTS},
        {"dtr,-rts", RTS, DTR, RTS, RTS, RTS, RTS},
    };
    constexpr std::int64_t LIMIT_MS = 300;
    std::string printed;
    const auto cells = [&printed](const std::string& first, const std::vector<std::string>& rest) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "%-10s", first.c_str());
        printed += cell;
        for (const std::string& text : rest) {
            std::snprintf(cell, sizeof cell, "  %-7s", text.c_str());
            printed += cell;
        }
        printed += "\n";
    };
    cells("ptt lines", {"idle", "keyed", "closed", "killed", "crashed", "limit"});
    for (const auto& row : table) {
        SCOPED_TRACE(row.option);
        const PttLines lines = linesFor(row.option);
        ASSERT_EQ(Pattern::of(lines.idle()), row.idle);
        ASSERT_EQ(Pattern::of(lines.keyed()), row.keyed);
        const auto reaches = [](Pattern want, std::int64_t limitUs) {
            return waitForLines([&](ProcLines l) { return want.matches(l); }, limitUs) >= 0;
        };
        std::vector<Pattern> seen;

        // The program's own run: Set comport, a transmission, the close.
        {
            PosixSerialPorts ports(std::make_unique<SerialApi>(), "/",
                                   std::vector<std::filesystem::path>{locks_.root()}, {}, lines);
            SerialHandle port = NO_PORT;
            ASSERT_TRUE(openPort(ports, port, "1"));
            ASSERT_TRUE(setKeyingLines(ports, port, KeyingLines::Off, 60000));
            seen.push_back(Pattern::of(procLines()));
            ASSERT_TRUE(setKeyingLines(ports, port, KeyingLines::On, 60000));
            seen.push_back(Pattern::of(procLines()));
            EXPECT_TRUE(ports.stillKeyed(port));
            closePort(ports, port);
            seen.push_back(Pattern::of(procLines()));
        }
        // Killed while keyed: the guard's take-over.
        {
            auto program = std::make_unique<KeyedProgram>("/", locks_.root(), 60000, 0, lines);
            ASSERT_TRUE(program->keyed());
            ASSERT_TRUE(reaches(row.keyed, 1000000));
            program->kill(SIGKILL);
            EXPECT_TRUE(reaches(row.killed, DEATH_TO_UNKEYED_US));
            seen.push_back(Pattern::of(procLines()));
        }
        // Crashed while keyed, with a core to write: the crash handler acts
        // while the kernel still writes it, before the guard could.
        {
            auto program = std::make_unique<KeyedProgram>("/", locks_.root(), 60000,
                                                          std::size_t{128} << 20, lines);
            ASSERT_TRUE(program->keyed());
            ASSERT_TRUE(reaches(row.keyed, 1000000));
            program->signal(SIGSEGV);
            EXPECT_TRUE(reaches(row.crashed, DEATH_TO_UNKEYED_US));
            EXPECT_FALSE(quarn::testing::ended(program->pid())) << "not by the crash handler";
            seen.push_back(Pattern::of(procLines()));
            program->reap();
            std::error_code ignored;
            std::filesystem::remove(locks_.path("core"), ignored);
        }
        // Stopped while keyed: the guard ends the span at its limit.
        {
            auto program = std::make_unique<KeyedProgram>("/", locks_.root(), LIMIT_MS, 0, lines);
            ASSERT_TRUE(program->keyed());
            ASSERT_TRUE(reaches(row.keyed, 1000000));
            program->signal(SIGSTOP);
            EXPECT_FALSE(reaches(row.limit, (LIMIT_MS - 50) * 1000)) << "before the limit";
            EXPECT_TRUE(reaches(row.limit, 150000)) << "at the limit";
            seen.push_back(Pattern::of(procLines()));
            program->kill(SIGKILL);
        }
        const std::vector<Pattern> expected = {row.idle,   row.keyed,   row.closed,
                                               row.killed, row.crashed, row.limit};
        EXPECT_EQ(seen, expected);
        std::vector<std::string> measured;
        for (const Pattern p : seen) {
            measured.push_back(text(p));
        }
        cells(row.option, measured);
    }
    std::printf("DTR and RTS of %s as measured (--- deasserted):\n%s", UART, printed.c_str());
    // Left as the other tests expect to find it: both down.
    PosixSerialPorts ports(std::make_unique<SerialApi>(), "/",
                           std::vector<std::filesystem::path>{locks_.root()});
    ports.close(ports.open("COM1"));
    EXPECT_TRUE(procLines().bothDown());
}

}  // namespace
}  // namespace quarn
