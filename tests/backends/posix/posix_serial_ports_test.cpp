// SPDX-License-Identifier: GPL-3.0-or-later
// Which device each COM name reaches, how a port is held against other
// programs, and every way "Set comport" is refused, on a machine laid out by
// the test with pseudo-terminals for devices.
#include "backends/posix/posix_serial_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstring>
#include <functional>

#include "devices/keying_port.h"

#include "serial_machine.h"
#include "support/captured_stderr.h"
#include "support/other_process.h"

namespace quarn {
namespace {

using namespace platform;
using quarn::testing::FakeMachine;
using quarn::testing::ProgramWithPorts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The box has this one text whatever the reason; the reason itself goes to the log, which the
// tests below check separately.
constexpr const char* REFUSAL = "Comport not yet selected or already open by another application";

// The fake machine's devices are pseudo-terminals, which have no modem
// lines: this stands in for a real port's, one set of lines per open.
class EmulatedModemLines : public SerialApi {
public:
    // A descriptor not seen before reads as 0, both lines down, because the map's operator[]
    // creates the missing entry.
    int getLines(int fd, int* bits) override {
        *bits = lines_[fd];
        return 0;
    }
    int setLines(int fd, int bits) override {
        lines_[fd] |= bits;
        return 0;
    }
    int clearLines(int fd, int bits) override {
        lines_[fd] &= ~bits;
        return 0;
    }

protected:
    // Entries stay after a close, which lets a test look at the levels a port was left with.
    // Protected, so that LineTimeline can set the levels at the open.
    std::map<int, int> lines_;
};

// Without an api of its own a test gets emulated lines: on a bare pseudo-terminal the line calls
// fail and every open would be refused. The lock folder is the fake machine's, so the system's
// real one is not touched.
std::unique_ptr<PosixSerialPorts> portsOf(const FakeMachine& machine,
                                          std::unique_ptr<SerialApi> api = nullptr) {
    return std::make_unique<PosixSerialPorts>(
        api ? std::move(api) : std::make_unique<EmulatedModemLines>(), machine.root(),
        std::vector<std::filesystem::path>{machine.lockFolder()});
}

// Six devices count here: ttyS1 and ttyS10, then ttyUSB0, 1 and 10, then ttyACM0, giving COM1 to
// COM6. ttyS0 and ttyS3 get no number and leave no gap, so COM7 is the first name that reaches
// nothing.
TEST(SerialPortNames, ComNumbersFollowUartsThenUsbAdaptersThenModems) {
    FakeMachine machine;
    machine.uart("ttyS0", 0);  // listed by the kernel, no hardware behind it
    machine.uart("ttyS1", 4);
    machine.uart("ttyS3", 4, false);  // hardware, but no device node
    machine.uart("ttyS10", 4);
    // Made before ttyUSB0 and still COM4 to its COM3: the numbers follow the device names, not the
    // order in which the files appeared.
    machine.ordinaryFile("ttyUSB1");
    machine.ordinaryFile("ttyUSB0");
    machine.ordinaryFile("ttyUSB10");
    machine.ordinaryFile("ttyACM0");
    // With no number after the prefix this is not counted as a port; otherwise ttyACM0 could not
    // be COM6.
    machine.ordinaryFile("ttyUSBx");
    // Nothing is opened in this test, so ordinary files will do as devices and the plain SerialApi
    // as the system.
    const PosixSerialPorts ports(std::make_unique<SerialApi>(), machine.root());
    const struct {
        const char* name;
        const char* device;  // nullptr: none
    } cases[] = {
        {"COM1", "ttyS1"},    {"COM2", "ttyS10"},  {"COM3", "ttyUSB0"}, {"COM4", "ttyUSB1"},
        {"COM5", "ttyUSB10"}, {"COM6", "ttyACM0"}, {"COM7", nullptr},   {"COM10", nullptr},
        {"COM", nullptr},     {"COM1 ", nullptr},  {"COM 1", nullptr},  {"COM0", nullptr},
        {"com1", nullptr},    {"COM/1", nullptr},  {"COM*", nullptr},   {"COM\xc2\xb9", nullptr},
    };
    // A name has to be "COM" in capitals and a plain number from 1 up: a space, a zero, a wildcard
    // or a character outside ASCII makes it reach nothing, and it is not trimmed or corrected into
    // a valid one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto device = ports.deviceFor(c.name);
        if (c.device == nullptr) {
            EXPECT_FALSE(device.has_value());
            EXPECT_EQ(ports.describe(c.name),
                      std::string(c.name) + " reaches no serial port on this machine");
        } else {
            ASSERT_TRUE(device.has_value());
            EXPECT_EQ(device->filename(), c.device);
            EXPECT_EQ(ports.describe(c.name), std::string(c.name) + " is /dev/" + c.device);
        }
    }
}

TEST(SerialPortLocks, PortIsHeldWithALockFileAndLetGoOnClose) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");
    auto ports = portsOf(machine);
    const SerialHandle port = ports->open("COM1");
    ASSERT_NE(port, NO_PORT);
    EXPECT_EQ(ports->fileType(port), FileType::Char);
    // Read while the port is open, as the close deletes the file.
    std::ifstream lock(machine.lockFile("ttyUSB0"));
    std::string line;
    std::getline(lock, line);
    // The PID is padded with spaces on the left to ten characters: process 1234 is written as six
    // spaces and 1234.
    EXPECT_EQ(line,
              std::string(10 - std::to_string(::getpid()).size(), ' ') + std::to_string(::getpid()))
        << "the PID as other serial programs write it";
    EXPECT_EQ(ports->open("COM1"), NO_PORT) << "held by this program already";
    // Stands for another program but runs in this process, so the lock file holds its own PID. It
    // has to be refused even so: a lock with one's own PID is not a stale one.
    auto otherProgram = portsOf(machine);
    EXPECT_EQ(otherProgram->open("COM1"), NO_PORT);
    ports->close(port);
    EXPECT_FALSE(std::filesystem::exists(machine.lockFile("ttyUSB0")));
    // Succeeds only because the close above released every hold on the device and removed the lock
    // file.
    const SerialHandle again = otherProgram->open("COM1");
    EXPECT_NE(again, NO_PORT);
    otherProgram->close(again);
}

TEST(SerialPortLocks, StaleLockIsReplacedAndALiveOwnersLockRefuses) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");
    auto ports = portsOf(machine);
    const struct {
        const char* owner;
        // Process 1 is running on any Linux system, so its lock is respected. 4194303 lies at the
        // very top of the PID range and is taken to belong to nobody, and a file without a number
        // names no owner: both are replaced.
        bool opens;
    } cases[] = {{"4194303", true}, {"1", false}, {"garbage", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        std::ofstream(machine.lockFile("ttyUSB0")) << c.owner << "\n";
        const SerialHandle port = ports->open("COM1");
        EXPECT_EQ(port != NO_PORT, c.opens);
        // For the refused owner this closes NO_PORT, which has to do nothing.
        ports->close(port);
        // A refused open leaves the other program's file in place, so the test removes it; after a
        // normal close it is already gone, which remove accepts without an error.
        std::filesystem::remove(machine.lockFile("ttyUSB0"));
    }
}

// Counts the opens of a device, as each raises its lines.
class CountingOpens final : public EmulatedModemLines {
public:
    // The count lives in the test, because the object itself is moved into the ports and, in one
    // test, from there into a whole program.
    explicit CountingOpens(int& opens) : opens_(opens) {}
    int open(const char* path) override {
        // Counted before the real open, so an attempt that fails counts too.
        ++opens_;
        return SerialApi::open(path);
    }

private:
    int& opens_;
};

TEST(SerialPortLocks, PortAnotherProcessLocksIsRefusedWithoutOpeningIt) {
    // On Linux, flock locks and the fcntl kinds do not see each other on a local file, so trying
    // one kind would miss the other. Shared and read locks count as well: a program that holds one
    // is using the port.
    const struct {
        const char* what;
        std::function<bool(int)> take;
    } kinds[] = {
        {"flock, exclusive (picocom)", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }},
        {"flock, shared", [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; }},
        {"POSIX write lock",
         [](int fd) {
             // The empty braces set start and length to 0, and a length of 0 means up to the end
             // of the file, however long: the whole device is locked.
             struct flock whole {};
             whole.l_type = F_WRLCK;
             whole.l_whence = SEEK_SET;
             return ::fcntl(fd, F_SETLK, &whole) == 0;
         }},
        {"open file description read lock",
         [](int fd) {
             // The zeroed structure matters here for another reason too: the open file description
             // commands demand an l_pid of 0.
             struct flock whole {};
             whole.l_type = F_RDLCK;
             whole.l_whence = SEEK_SET;
             return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
         }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        FakeMachine machine;
        machine.terminal("ttyUSB0");  // a link to the device, as udev makes them
        // The holder locks the device itself while the program comes to it through the link, so
        // the check has to follow the link to find the lock.
        const std::string device = std::filesystem::canonical(machine.dir.path("dev/ttyUSB0"));
        quarn::testing::OtherProcess other([&] {
            // The descriptor is never closed, so the lock lasts until the child ends. O_NOCTTY
            // keeps the terminal from becoming the child's controlling one, and O_NONBLOCK keeps
            // the open from waiting for a carrier.
            const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            return fd >= 0 && kind.take(fd);
        });
        ASSERT_TRUE(other.holds());
        EXPECT_TRUE(PosixSerialPorts::lockedByAnyone(machine.dir.path("dev/ttyUSB0")));

        int opens = 0;
        // From here on the whole program is driven, by its port box and the messages it shows, so
        // the refusal is followed from the lock check up to the user.
        ProgramWithPorts program(portsOf(machine, std::make_unique<CountingOpens>(opens)));
        program.start();
        program.setPort("1");
        ASSERT_EQ(program.sim.windows.openBoxes().size(), 1u);
        EXPECT_EQ(program.sim.windows.openBoxes().front().text, REFUSAL);
        // The box has to be answered before the next press, as the check after the release expects
        // no box to be open.
        program.sim.windows.answerBox();
        EXPECT_EQ(opens, 0) << "the device was opened, raising the holder's lines";
        EXPECT_FALSE(std::filesystem::exists(machine.lockFile("ttyUSB0")));

        other.release();
        program.setPort("1");
        EXPECT_THAT(program.sim.windows.openBoxes(), IsEmpty()) << "free again";
        // One open for the whole story: none while the lock was there and a single one after it
        // went.
        EXPECT_EQ(opens, 1);
    }
}

// COM2 is held and COM1 is not, both on the same machine: the lock check has to tell the devices
// apart and not stop at the first lock it finds.
TEST(SerialPortLocks, LocksOnOtherFilesDoNotRefuse) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");
    machine.terminal("ttyUSB1");
    const std::string other = std::filesystem::canonical(machine.dir.path("dev/ttyUSB1"));
    quarn::testing::OtherProcess holder([&] {
        const int fd = ::open(other.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
    ASSERT_TRUE(holder.holds());
    auto ports = portsOf(machine);
    // Shows that the holder's lock is one the check does see, which gives the success of COM1
    // below its meaning.
    EXPECT_EQ(ports->open("COM2"), NO_PORT);
    const SerialHandle port = ports->open("COM1");
    EXPECT_NE(port, NO_PORT);
    ports->close(port);
}

TEST(SetComport, EveryRefusalShowsTheBoxAndLeavesNoPortOpen) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");      // COM1
    machine.ordinaryFile("ttyUSB1");  // COM2: reaches an ordinary file
    machine.terminal("ttyUSB2");      // COM3: another process holds it
    quarn::testing::OtherProcess other([&] {
        static std::unique_ptr<PosixSerialPorts> held =
            portsOf(machine);  // kept until the child ends
        // The other process opens the port as this program would, so COM3 is held with all that an
        // open by PosixSerialPorts leaves behind.
        return held->open("COM3") != NO_PORT;
    });
    ASSERT_TRUE(other.holds());

    ProgramWithPorts program(portsOf(machine));
    program.start();
    // The text becomes the number after "COM". The first four give no valid or existing name, "2"
    // reaches a file that is no terminal, and "3" reaches a held port, so the refusals come from
    // different steps of the open.
    for (const char* text : {"", "10", "1 ", "*", "2", "3"}) {
        SCOPED_TRACE(std::string("port text \"") + text + "\"");
        // COM1 is opened anew in each round, so that there is a port to lose: its lock file is
        // there before the refused press and must be gone after it.
        program.setPort("1");
        ASSERT_THAT(program.sim.windows.openBoxes(), IsEmpty());
        ASSERT_TRUE(std::filesystem::exists(machine.lockFile("ttyUSB0")));
        program.setPort(text);
        ASSERT_EQ(program.sim.windows.openBoxes().size(), 1u);
        const auto box = program.sim.windows.openBoxes().front();
        EXPECT_EQ(box.text, REFUSAL);
        EXPECT_EQ(box.caption, "Comport");
        EXPECT_EQ(box.style, 16u);
        program.sim.windows.answerBox();
        EXPECT_FALSE(std::filesystem::exists(machine.lockFile("ttyUSB0")))
            << "the port open before the press is closed";
    }
}

// A driver that stops answering once the port is open: every line change and
// the close fail as the kernel says.
class DriverGoneAfterOpen final : public EmulatedModemLines {
public:
    // The read must succeed, because a port whose lines cannot be read is refused at the open and
    // would never get as far as the failures below.
    int getLines(int, int* bits) override {
        *bits = 0;  // both down, as after the open
        return 0;
    }
    int setLines(int, int) override { return fail(); }
    int clearLines(int, int) override { return fail(); }
    int close(int fd) override {
        // The descriptor is really closed first, so none leaks; errno is set after that, so the
        // real close cannot overwrite the reported error.
        SerialApi::close(fd);
        return fail();
    }

private:
    static int fail() {
        errno = EIO;
        return -1;
    }
};

TEST(SerialPortLogs, FailuresThatThePortGoesOnAfterAreLoggedInTheSystemsWords) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");
    auto ports = portsOf(machine, std::make_unique<DriverGoneAfterOpen>());
    const SerialHandle port = ports->open("COM1");
    ASSERT_NE(port, NO_PORT);
    const std::string device = machine.dir.path("dev/ttyUSB0");
    ::testing::internal::CaptureStderr();
    // Both settings ask for an asserted line, DTR by handshake and RTS by enable, as the first two
    // log lines show. RTS is still tried after DTR has failed.
    Dcb keyed;
    keyed.fDtrControl = DTR_CONTROL_HANDSHAKE;
    keyed.fRtsControl = RTS_CONTROL_ENABLE;
    EXPECT_FALSE(ports->setCommState(port, keyed));
    // The close tries to lower the lines, fails, logs it and goes on to close the device, which
    // fails and is logged too: four lines in all, and none of the failures stops the next step.
    ports->close(port);
    const std::string log =
        quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(log, "quarn-sender: could not assert DTR of " + device +
                       ": Input/output error\n"
                       "quarn-sender: could not assert RTS of " +
                       device +
                       ": Input/output error\n"
                       "quarn-sender: could not deassert DTR and RTS of " +
                       device +
                       ": Input/output error\n"
                       "quarn-sender: could not close " +
                       device + ": Input/output error\n");
    // Even a close that failed takes the lock file away; left behind, it would keep naming this
    // running process as the port's owner.
    EXPECT_FALSE(std::filesystem::exists(machine.lockFile("ttyUSB0")));
}

// Opens and locks that fail as the kernel says while the test wants them to.
class RefusingOpens final : public EmulatedModemLines {
public:
    int open(const char* path) override {
        // Zero means no failure is wanted and the real call is made; otherwise the given errno is
        // reported and the device is not touched.
        return openError != 0 ? fail(openError) : SerialApi::open(path);
    }
    int lock(int fd) override { return lockError != 0 ? fail(lockError) : SerialApi::lock(fd); }
    int openError = 0;
    int lockError = 0;

private:
    static int fail(int error) {
        errno = error;
        return -1;
    }
};

TEST(SerialPortLogs, ARefusedOpenSaysWhyOnceAndWhenThePortOpensAgain) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");
    auto api = std::make_unique<RefusingOpens>();
    // The reference is taken before the object is moved into the ports. It stays valid as long as
    // they live, and lets the test switch the errors on and off.
    RefusingOpens& refusing = *api;
    auto ports = portsOf(machine, std::move(api));
    const std::string device = machine.dir.path("dev/ttyUSB0");
    const std::string lock = machine.lockFile("ttyUSB0");
    // Each case breaks one thing, names the reason expected in the log, mends it and names the
    // device that then opens. The first adds the missing device while the ports exist, so a COM
    // name is looked up anew at each open.
    const struct {
        const char* what;
        const char* name;
        std::function<void()> refuse;
        std::function<void()> mend;
        std::string why;
        std::string opened;  // the device it opens once mended
        bool theirLock;      // a lock file stays: the other program's
    } cases[] = {
        {"no such port", "COM2", [] {}, [&] { machine.terminal("ttyUSB1"); },
         "it reaches no serial port on this machine", machine.dir.path("dev/ttyUSB1"), false},
        {"a live program's lock file", "COM1", [&] { std::ofstream(lock) << "1\n"; },
         [&] { std::filesystem::remove(lock); },
         device + " is in use: " + lock + " belongs to the running process 1", device, true},
        {"the open refused", "COM1", [&] { refusing.openError = EACCES; },
         [&] { refusing.openError = 0; }, device + ": Permission denied", device, false},
        {"the lock refused", "COM1", [&] { refusing.lockError = EWOULDBLOCK; },
         [&] { refusing.lockError = 0; }, device + " is locked by another program", device, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.refuse();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ports->open(c.name), NO_PORT);
        // The second attempt fails for the same reason and must add nothing: the log compared
        // below has a single line for both.
        EXPECT_EQ(ports->open(c.name), NO_PORT) << "the same refusal again";
        EXPECT_EQ(quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr()),
                  "quarn-sender: could not open " + std::string(c.name) + ": " + c.why + "\n");
        // Only the case with the live owner leaves a file, the one the test wrote. When the open
        // or the lock fails, a lock file made on the way has to be removed again.
        EXPECT_EQ(std::filesystem::exists(lock), c.theirLock) << "none of ours left behind";
        c.mend();
        ::testing::internal::CaptureStderr();
        // This success is logged because a refusal went before it; an open without one says
        // nothing, as the path tests below check.
        const SerialHandle port = ports->open(c.name);
        EXPECT_NE(port, NO_PORT);
        EXPECT_EQ(quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr()),
                  "quarn-sender: opened " + std::string(c.name) + " (" + c.opened +
                      "): the refusal before is over\n");
        // Three cases use COM1, so a port left open here would change the next case's refusal into
        // "held by this program already".
        ports->close(port);
    }
}

TEST(SerialPortNames, ANumberTooLongForAnyTypeReachesNoPortAndThrowsNothing) {
    FakeMachine machine;
    machine.ordinaryFile("ttyUSB0");
    // More digits than a 64-bit integer can hold. The file is left out of the list, so one port
    // remains and COM2 reaches nothing; a conversion that threw would end the test here.
    machine.ordinaryFile("ttyUSB99999999999999999999999");
    const PosixSerialPorts ports(std::make_unique<SerialApi>(), machine.root());
    EXPECT_EQ(ports.ports().size(), 1u);
    EXPECT_EQ(ports.describe("COM2"), "COM2 reaches no serial port on this machine");
}

// Line calls that fail, as on a port whose driver refuses them.
class RefusingLines final : public SerialApi {
public:
    int getLines(int, int*) override { return -1; }
    int setLines(int, int) override { return -1; }
    int clearLines(int, int) override { return -1; }
};

// A port whose modem lines cannot be read and set (a pseudo-terminal, a
// device whose line calls fail) could never key: "Set comport" refuses it,
// the log says why in the system's words, and nothing is sent.
TEST(SetComport, PortsWithoutModemLinesAreRefused) {
    // Two ways to have no usable lines: the real calls on a pseudo-terminal, and calls that are
    // made to fail. Both have to end in the same refusal.
    for (const bool pseudoTerminal : {true, false}) {
        SCOPED_TRACE(pseudoTerminal ? "a pseudo-terminal" : "failing line calls");
        FakeMachine machine;
        machine.terminal("ttyUSB0");
        ::testing::internal::CaptureStderr();
        ProgramWithPorts program(portsOf(machine, pseudoTerminal
                                                      ? std::make_unique<SerialApi>()
                                                      : std::make_unique<RefusingLines>()));
        // The wave file, and the path and interval typed in below, give Start all it needs except
        // a port, so the missing port is the one thing in its way.
        program.sim.files.addFile("/s/id.wav",
                                  quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 8000, 8000));
        program.start();
        program.setPort("1");
        ASSERT_EQ(program.sim.windows.openBoxes().size(), 1u);
        EXPECT_EQ(program.sim.windows.openBoxes().front().text, REFUSAL);
        program.sim.windows.answerBox();
        EXPECT_FALSE(std::filesystem::exists(machine.lockFile("ttyUSB0"))) << "let go of";
        program.sim.windows.type(IDC_WAV_PATH, "/s/id.wav");
        program.sim.windows.type(IDC_INTERVAL, "5");
        program.sim.windows.click(IDC_START);
        // A second of the simulated program's time, for whatever Start might set going before the
        // log is read.
        program.sim.windows.advance(std::chrono::milliseconds(1000));
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Only this part is searched for, since the rest of the line depends on the device and on
        // the system's error, which differ between the two rounds.
        EXPECT_NE(log.find("could not read the lines of"), std::string::npos) << log;
    }
}

TEST(SerialPortLinks, ALinkComNPinsComNAndOneThatLeadsNowhereRefusesAsAMissingPort) {
    FakeMachine machine;
    machine.terminal("ttyUSB0");  // COM1 by the machine's order
    // A second terminal outside the fake machine's device folder: it has no number in the
    // machine's order and can be reached as a COM name through a link alone.
    quarn::testing::PseudoTerminal adapter;
    ASSERT_FALSE(adapter.slave().empty());
    const std::filesystem::path links = machine.dir.path("config/quarn-sender");
    std::filesystem::create_directories(links);
    // The link's name is in small letters, although the port name it pins must be typed in
    // capitals.
    std::filesystem::create_symlink(adapter.slave(), links / "com2");
    // A symbolic link may be made without its target, so this one leads nowhere from the start,
    // like the link of an adapter that has been unplugged.
    std::filesystem::create_symlink(machine.dir.path("dev/serial/by-id/usb-gone"), links / "com3");
    // No COM number: its link, even to a port that is there, pins nothing.
    std::filesystem::create_symlink(adapter.slave(), links / "com0");
    // The last argument is the folder of links, which portsOf does not pass; the tests that use
    // portsOf therefore see the machine's order alone.
    auto ports = std::make_unique<PosixSerialPorts>(
        std::make_unique<EmulatedModemLines>(), machine.root(),
        std::vector<std::filesystem::path>{machine.lockFolder()}, links);

    // A name without a link keeps its place in the machine's order, even when other names are
    // pinned.
    EXPECT_EQ(ports->deviceFor("COM1")->filename(), "ttyUSB0");
    // The result is the device at the end of the link and not the link, so that locks and lock
    // files are those of the device.
    EXPECT_EQ(ports->deviceFor("COM2"), std::filesystem::canonical(adapter.slave()));
    EXPECT_FALSE(ports->deviceFor("COM3").has_value());
    // What the port box's tooltip shows.
    EXPECT_EQ(ports->describe("COM1"), "COM1 is /dev/ttyUSB0");
    // The description gives both ends: the device reached in the end, then the link and the target
    // as written in it.
    EXPECT_EQ(ports->describe("COM2"),
              "COM2 is " + std::filesystem::canonical(adapter.slave()).string() + " through " +
                  (links / "com2").string() + " -> " + adapter.slave());
    EXPECT_EQ(ports->describe("COM0"), "COM0 reaches no serial port on this machine");
    EXPECT_EQ(ports->describe("COM3"), "COM3 leads through " + (links / "com3").string() + " -> " +
                                           machine.dir.path("dev/serial/by-id/usb-gone") +
                                           ", which does not exist");
    // And what the log says when it is set all the same.
    ::testing::internal::CaptureStderr();
    // The log gives the link and its missing target, where a number without a link would be told
    // only that it reaches no serial port.
    EXPECT_EQ(ports->open("COM3"), NO_PORT);
    EXPECT_EQ(quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr()),
              "quarn-sender: could not open COM3: it leads through " + (links / "com3").string() +
                  " -> " + machine.dir.path("dev/serial/by-id/usb-gone") +
                  ", which does not exist\n");

    ProgramWithPorts program(std::move(ports));
    program.start();
    program.setPort("2");
    EXPECT_THAT(program.sim.windows.openBoxes(), IsEmpty());
    // The lock file is named for the last part of the device's real path: a terminal at /dev/pts/5
    // gives LCK..5.
    const std::string lockName =
        "LCK.." + std::filesystem::canonical(adapter.slave()).filename().string();
    EXPECT_TRUE(std::filesystem::exists(machine.dir.path("lock/" + lockName)))
        << "the port the link leads to is held";
    // The refused press closes the port that was open before, as with any other refusal, which the
    // missing lock file shows below.
    program.setPort("3");
    ASSERT_EQ(program.sim.windows.openBoxes().size(), 1u);
    EXPECT_EQ(program.sim.windows.openBoxes().front().text, REFUSAL);
    program.sim.windows.answerBox();
    EXPECT_FALSE(std::filesystem::exists(machine.dir.path("lock/" + lockName)));
    EXPECT_EQ(program.serial->deviceFor("COM3"), std::nullopt);
}

// The lines as a port's driver would hold them, with the open raising both
// as a real one does, and what the guard heard: one entry for each change.
class LineTimeline final : public EmulatedModemLines {
public:
    int open(const char* path) override {
        const int fd = SerialApi::open(path);
        if (fd >= 0) {
            // The levels are set straight in the map and noted once, so the timeline starts with
            // one "DR" and not with a line at a time.
            lines_[fd] = TIOCM_DTR | TIOCM_RTS;
            note(fd);
        }
        return fd;
    }
    int setLines(int fd, int bits) override {
        EmulatedModemLines::setLines(fd, bits);
        note(fd);
        return 0;
    }
    int clearLines(int fd, int bits) override {
        EmulatedModemLines::clearLines(fd, bits);
        note(fd);
        return 0;
    }
    ssize_t send(int fd, const void* data, std::size_t size) override {
        GuardMessage message;
        // Copies no more than the smaller of the two sizes, so a short message is not read past
        // its end nor a long one written past the structure.
        std::memcpy(&message, data, std::min(size, sizeof message));
        for (const auto& [command, name] :
             {std::pair{GUARD_KEY, "KEY"}, {GUARD_UNKEY, "UNKEY"}, {GUARD_BYE, "BYE"}}) {
            // Only these three commands enter the timeline; anything else sent is passed on below
            // without an entry.
            if (message.command == command) {
                events.emplace_back(name);
            }
        }
        // The message still goes out, so the real guard works as usual while the test listens.
        return SerialApi::send(fd, data, size);
    }
    // As the guard's idle action would leave them.
    void cut(int fd, const IdleAction& idle) {
        // Clears first and then sets, and does not call note: the cut comes from outside the
        // program and is no part of its timeline.
        lines_[fd] = (lines_[fd] & ~idle.clearLines) | idle.setLines;
    }
    int linesOf(int fd) { return lines_[fd]; }
    int lastFd() const { return lastFd_; }

    // "DR": both asserted, "-R": RTS only, "--": neither.
    std::vector<std::string> events;

private:
    // Remembers the descriptor for the test and adds an entry only when the pair of levels differs
    // from the last one noted: setting a line that is already up leaves no trace.
    void note(int fd) {
        lastFd_ = fd;
        const int bits = lines_[fd];
        const std::string state = std::string((bits & TIOCM_DTR) != 0 ? "D" : "-") +
                                  ((bits & TIOCM_RTS) != 0 ? "R" : "-");
        if (state != last_) {
            events.push_back(state);
            last_ = state;
        }
    }
    // Empty at first, which matches no state, so the first note is recorded whatever the levels
    // are.
    std::string last_;
    int lastFd_ = -1;
};

PttLines linesFor(const char* option) {
    const ParsedPttLines parsed = parsePttLines(option);
    // A mistyped option fails the test with its own name, instead of going on unnoticed with
    // whatever lines the parser returned.
    EXPECT_EQ(parsed.error, "") << option;
    return parsed.lines;
}

// Each choice of lines, keyed and unkeyed as the program does it (DTR, then
// RTS): what the transmitter's lines do from the open to the close, and when
// the guard hears KEY and UNKEY (before the first line keys, after the last
// one unkeys).
TEST(SerialPortLines, EachChoiceOfLinesKeysAndRestsAsItIsWired) {
    // Take "dtr,-rts": the open raises both (DR) and idle lowers DTR (-R). After KEY, DTR goes up
    // (DR) and the inverted RTS down (D-); unkeying lowers DTR (--) and raises RTS (-R), and then
    // UNKEY goes out. With "rts" the unused DTR stays down throughout, so keying is a single
    // change.
    const struct {
        const char* option;
        std::vector<std::string> timeline;
    } cases[] = {
        // Opened (both up), idle at once, keyed, unkeyed, closed.
        {"dtr,rts", {"DR", "--", "KEY", "D-", "DR", "-R", "--", "UNKEY", "BYE"}},
        {"rts", {"DR", "--", "KEY", "-R", "--", "UNKEY", "BYE"}},
        {"dtr", {"DR", "--", "KEY", "D-", "--", "UNKEY", "BYE"}},
        {"-rts", {"DR", "-R", "KEY", "--", "-R", "UNKEY", "BYE"}},
        {"dtr,-rts", {"DR", "-R", "KEY", "DR", "D-", "--", "-R", "UNKEY", "BYE"}},
        {"-dtr,-rts", {"DR", "KEY", "-R", "--", "D-", "DR", "UNKEY", "BYE"}},
        {"rts,-dtr", {"DR", "D-", "KEY", "--", "-R", "DR", "D-", "UNKEY", "BYE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        FakeMachine machine;
        machine.terminal("ttyUSB0");
        auto api = std::make_unique<LineTimeline>();
        LineTimeline& lines = *api;
        const PttLines chosen = linesFor(c.option);
        PosixSerialPorts ports(std::move(api), machine.root(),
                               std::vector<std::filesystem::path>{machine.lockFolder()}, {},
                               chosen);
        const SerialHandle port = ports.open("COM1");
        ASSERT_NE(port, NO_PORT);
        // Kept now because the levels are looked up under this descriptor after the port has been
        // closed.
        const int fd = lines.lastFd();
        // The open has already put the lines at rest, so this call adds nothing to the timeline:
        // no change of level and no UNKEY before the first KEY.
        ASSERT_TRUE(setKeyingLines(ports, port, KeyingLines::Off, 60000)) << "as Set comport does";
        ASSERT_TRUE(setKeyingLines(ports, port, KeyingLines::On, 60000));
        Dcb seen;
        ASSERT_TRUE(ports.getCommState(port, seen));
        // The state given back is the one asked for and not the level on the wire: with "-rts" the
        // RTS line is down at this moment and DTR is not used, yet both read as enabled.
        EXPECT_EQ(seen.fDtrControl, DTR_CONTROL_ENABLE) << "the program sees what it set";
        EXPECT_EQ(seen.fRtsControl, RTS_CONTROL_ENABLE);
        EXPECT_TRUE(ports.stillKeyed(port));
        ASSERT_TRUE(setKeyingLines(ports, port, KeyingLines::Off, 60000));
        ASSERT_TRUE(ports.getCommState(port, seen));
        EXPECT_EQ(seen.fDtrControl, DTR_CONTROL_DISABLE);
        EXPECT_EQ(seen.fRtsControl, RTS_CONTROL_DISABLE);
        ports.close(port);
        EXPECT_EQ(lines.events, c.timeline);
        // The close leaves the lines at rest, which for an inverted line means asserted: with
        // "-rts" RTS is still up here.
        EXPECT_EQ(lines.linesOf(fd), chosen.idle());

        // The guard's cut while keyed: the program hears of it.
        const SerialHandle again = ports.open("COM1");
        ASSERT_NE(again, NO_PORT);
        ASSERT_TRUE(setKeyingLines(ports, again, KeyingLines::On, 60000));
        ASSERT_TRUE(ports.stillKeyed(again));
        // The levels change without a call to the ports, so stillKeyed can notice only by reading
        // the lines again, not by remembering what was set last.
        lines.cut(lines.lastFd(), chosen.idleAction());
        EXPECT_FALSE(ports.stillKeyed(again)) << "the lines no longer key";
        ports.close(again);
    }
}

// Settings a test can make fail.
class FailingSettings final : public EmulatedModemLines {
public:
    int getAttributes(int fd, termios* settings) override {
        return readError != 0 ? fail(readError) : SerialApi::getAttributes(fd, settings);
    }
    int setAttributes(int fd, const termios& settings) override {
        return writeError != 0 ? fail(writeError) : SerialApi::setAttributes(fd, settings);
    }
    int readError = 0;
    int writeError = 0;

private:
    static int fail(int error) {
        errno = error;
        return -1;
    }
};

// HUPCL, set, makes the kernel lower both lines at the port's last close,
// even when the program and its guard die together; an inverted line must
// stay asserted then. Nothing else of the port's settings changes.
TEST(SerialPortLines, HangUpAtTheLastCloseIsSetUnlessALineIsInverted) {
    // Each choice starts once with the flag set and once with it clear, so the result is shown to
    // depend on the choice of lines and not on what the port had before.
    for (const char* option : {"dtr,rts", "rts", "-rts", "dtr,-rts"}) {
        for (const bool before : {false, true}) {
            SCOPED_TRACE(std::string(option) + (before ? ", HUPCL set before" : ", HUPCL clear"));
            FakeMachine machine;
            quarn::testing::PseudoTerminal terminal;
            ASSERT_FALSE(terminal.slave().empty());
            termios original{};
            // On Linux the master side reads and changes the same settings as the terminal, so the
            // test can do both without opening the port under test itself.
            ASSERT_EQ(::tcgetattr(terminal.master(), &original), 0);
            original.c_cflag = before ? (original.c_cflag | HUPCL) : (original.c_cflag & ~HUPCL);
            ASSERT_EQ(::tcsetattr(terminal.master(), TCSANOW, &original), 0);
            // Read back after the change: the comparison below is with what the kernel really
            // stored, not with what was asked for.
            ASSERT_EQ(::tcgetattr(terminal.master(), &original), 0);
            const PttLines chosen = linesFor(option);
            PosixSerialPorts ports(std::make_unique<EmulatedModemLines>(), machine.root(),
                                   std::vector<std::filesystem::path>{machine.lockFolder()}, {},
                                   chosen);
            const SerialHandle port = ports.open(terminal.slave());
            ASSERT_NE(port, NO_PORT);
            termios now{};
            ASSERT_EQ(::tcgetattr(terminal.master(), &now), 0);
            // One inverted line is enough: "dtr,-rts" clears the flag as "-rts" does, although its
            // DTR alone would want it set.
            EXPECT_EQ((now.c_cflag & HUPCL) != 0, !chosen.anyInverted());
            // Nothing else changed.
            EXPECT_EQ(now.c_cflag & ~HUPCL, original.c_cflag & ~HUPCL);
            EXPECT_EQ(now.c_iflag, original.c_iflag);
            EXPECT_EQ(now.c_oflag, original.c_oflag);
            EXPECT_EQ(now.c_lflag, original.c_lflag);
            EXPECT_EQ(std::memcmp(now.c_cc, original.c_cc, sizeof now.c_cc), 0);
            EXPECT_EQ(::cfgetospeed(&now), ::cfgetospeed(&original));
            ports.close(port);
        }
    }
    // Where HUPCL cannot be cleared, an inverted line would key at the last
    // close: that port is refused. Set or not, the other choices are as before.
    const struct {
        const char* option;
        int readError, writeError;
        const char* refusal;  // nullptr: it opens
    } cases[] = {
        {"dtr,rts", EIO, 0, nullptr},
        {"dtr,rts", 0, EIO, nullptr},
        {"-rts", EIO, 0, "could not read the settings of DEVICE: Input/output error"},
        {"-rts", 0, EIO,
         "could not clear HUPCL of DEVICE (its last close would deassert the inverted line, "
         "keying): Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + (c.readError != 0 ? ", unreadable" : ", unwritable"));
        FakeMachine machine;
        quarn::testing::PseudoTerminal terminal;
        termios original{};
        ASSERT_EQ(::tcgetattr(terminal.master(), &original), 0);
        // Set, so that for "-rts" there is something to clear and the failing write stands in the
        // way.
        original.c_cflag |= HUPCL;  // as Linux starts a port
        ASSERT_EQ(::tcsetattr(terminal.master(), TCSANOW, &original), 0);
        auto api = std::make_unique<FailingSettings>();
        api->readError = c.readError;
        api->writeError = c.writeError;
        PosixSerialPorts ports(std::move(api), machine.root(),
                               std::vector<std::filesystem::path>{machine.lockFolder()}, {},
                               linesFor(c.option));
        quarn::testing::CapturedStderr log;
        const SerialHandle port = ports.open(terminal.slave());
        const std::string device = std::filesystem::canonical(terminal.slave()).string();
        if (c.refusal == nullptr) {
            EXPECT_NE(port, NO_PORT);
            // The failure does not matter for this choice, so it is not logged either.
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(port, NO_PORT);
            std::string refusal = c.refusal;
            // The number of the pseudo-terminal changes from run to run, so the table has a
            // six-letter placeholder, filled in here with the real path.
            refusal.replace(refusal.find("DEVICE"), 6, device);
            EXPECT_EQ(quarn::testing::withoutLogTimes(log.text()),
                      "quarn-sender: could not open " + terminal.slave() + ": " + refusal + "\n");
            // The settings are changed after the device has been opened, so a refusal at this
            // point has to close it and drop its locks again.
            EXPECT_FALSE(PosixSerialPorts::lockedByAnyone(device)) << "nothing left holding it";
        }
        ports.close(port);
    }
}

// A device's path for a port: links followed, the port held and locked by
// the device it reaches, and anything but a serial port's terminal refused
// before it is opened (an open raises a port's lines; of other devices, an
// open may act).
TEST(SerialPortPaths, APathReachesItsDeviceAndAnythingElseIsRefusedUnopened) {
    FakeMachine machine;
    quarn::testing::PseudoTerminal adapter;
    ASSERT_FALSE(adapter.slave().empty());
    const std::string device = std::filesystem::canonical(adapter.slave()).string();
    const std::string byId = machine.dir.path("dev/serial/by-id/usb-FTDI_FT232R_A10K-if00-port0");
    std::filesystem::create_directories(std::filesystem::path(byId).parent_path());
    std::filesystem::create_symlink(adapter.slave(), byId);
    const std::string gone = machine.dir.path("dev/serial/by-id/usb-gone");
    // The link itself is there but its target is not. It is described as missing, so the check
    // looks at what the link leads to.
    std::filesystem::create_symlink(machine.dir.path("dev/ttyUSB9"), gone);
    const std::string file = machine.dir.path("id.wav");
    std::ofstream(file) << "RIFF";
    const std::string folder = machine.dir.path("dev");
    const std::string nullLink = machine.dir.path("null-link");
    std::filesystem::create_symlink("/dev/null", nullLink);
    // A refusal says "it" when the name is the device itself and gives the real path when a link
    // led there: compare "/dev/null" with null-link. /dev/tty is a terminal and is still refused,
    // as its kind is not that of a serial port.
    const struct {
        std::string name;
        std::string described;
        std::string refusal;  // empty: it opens
    } cases[] = {
        {device, device + " is a serial port", ""},
        {byId, byId + " is " + device, ""},
        {gone, gone + " does not exist", "it does not exist"},
        {machine.dir.path("dev/ttyUSB7"), machine.dir.path("dev/ttyUSB7") + " does not exist",
         "it does not exist"},
        {file, file + " is an ordinary file, not a serial port",
         "it is an ordinary file, not a serial port"},
        {folder, folder + " is a folder, not a serial port", "it is a folder, not a serial port"},
        {"/dev/null", "/dev/null is a device but not a terminal, so not a serial port",
         "it is a device but not a terminal, so not a serial port"},
        {nullLink, nullLink + " (/dev/null) is a device but not a terminal, so not a serial port",
         "/dev/null is a device but not a terminal, so not a serial port"},
        {"/dev/tty", "/dev/tty is a terminal of the kind system:/dev/tty, not a serial port",
         "it is a terminal of the kind system:/dev/tty, not a serial port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int opens = 0;
        // New ports for each name, so no earlier refusal is remembered and each log starts empty;
        // the lock folder is shared, and the close below clears it.
        auto ports = portsOf(machine, std::make_unique<CountingOpens>(opens));
        EXPECT_EQ(ports->describe(c.name), c.described);
        quarn::testing::CapturedStderr log;
        const SerialHandle port = ports->open(c.name);
        if (c.refusal.empty()) {
            ASSERT_NE(port, NO_PORT);
            // A first open that succeeds is silent; the line about an open port appears only after
            // a refusal.
            EXPECT_EQ(log.text(), "");
            EXPECT_EQ(ports->fileType(port), FileType::Char);
            // Holds for the link by-id too: its lock file has the name of the device, so a program
            // that uses the device's own name finds it.
            EXPECT_TRUE(std::filesystem::exists(
                machine.lockFile(std::filesystem::path(device).filename().string())))
                << "the lock file is named for the device";
            EXPECT_TRUE(PosixSerialPorts::lockedByAnyone(device));
            ports->close(port);
        } else {
            EXPECT_EQ(port, NO_PORT);
            // What the path is has to be decided from outside, without the open that could raise a
            // port's lines.
            EXPECT_EQ(opens, 0) << "never opened";
            EXPECT_EQ(quarn::testing::withoutLogTimes(log.text()),
                      "quarn-sender: could not open " + c.name + ": " + c.refusal + "\n");
        }
    }
    // Held by another program, by way of the device: refused through the link.
    quarn::testing::OtherProcess picocom([&] {
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
    ASSERT_TRUE(picocom.holds());
    int opens = 0;
    auto ports = portsOf(machine, std::make_unique<CountingOpens>(opens));
    quarn::testing::CapturedStderr log;
    // The message names the port as it was asked for and then the device that is really locked, so
    // that the user can find the holder.
    EXPECT_EQ(ports->open(byId), NO_PORT);
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(
        quarn::testing::withoutLogTimes(log.text()),
        "quarn-sender: could not open " + byId + ": " + device + " is locked by another program\n");
}

// "Set comport" with a path typed into the port box.
// --port PATH opens the device it leads to; the window's box keeps its COM
// numbers: a path typed there by hand is a COM name that reaches nothing.
TEST(SetComport, APathGivenByTheCommandLineOpensThatDevice) {
    FakeMachine machine;
    quarn::testing::PseudoTerminal adapter;
    const std::string byId = machine.dir.path("by-id-adapter");
    std::filesystem::create_symlink(adapter.slave(), byId);
    ProgramWithPorts program(portsOf(machine));
    CommandLine options;
    // The path goes in as --port would give it and is opened during the start, with no press of
    // "Set comport".
    options.port = byId;
    program.start(options);
    EXPECT_THAT(program.sim.windows.openBoxes(), IsEmpty());
    // The lock is looked for on the device and not on the link, which shows that the start really
    // opened what the link leads to.
    EXPECT_TRUE(PosixSerialPorts::lockedByAnyone(adapter.slave()));
    // Typed into the box, the path becomes the number part of a COM name. It is refused like any
    // bad number, and the port opened at the start is closed with it, as the last check shows.
    program.setPort(machine.dir.path("nothing-here"));
    ASSERT_EQ(program.sim.windows.openBoxes().size(), 1u);
    EXPECT_EQ(program.sim.windows.openBoxes().front().text, REFUSAL);
    program.sim.windows.answerBox();
    EXPECT_FALSE(PosixSerialPorts::lockedByAnyone(adapter.slave()));
}

}  // namespace
}  // namespace quarn
