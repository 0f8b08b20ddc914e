// SPDX-License-Identifier: GPL-3.0-or-later
// Keying through a CM108/CM119 sound interface's GPIO: the output reports
// against the bytes the field's programs write, the device found by its USB
// ids, the reports that reach the device as the program keys and unkeys
// (a FIFO stands in for the hidraw device, in a sysfs tree of the test's
// own), the guard's idle report when the program dies, stops or keys too
// long, and every refused open in the log's words.
#include "backends/posix/cm108_ptt.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "devices/keying_port.h"
#include "hid_machine.h"
#include "keyed_child.h"
#include "keyed_program.h"
#include "support/captured_stderr.h"

namespace quarn {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using quarn::testing::CapturedStderr;
using quarn::testing::HidMachine;
using quarn::testing::HidMachineApi;
using quarn::testing::KeyedChild;
using quarn::testing::ReportReader;
using quarn::testing::withoutLogTimes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// The C-Media vendor id, shown as 0d8c in the listings. It does not decide a match alone: the
// tests below also find interfaces of vendors 0c76 and 1209, and pass over one product of this
// vendor.
constexpr std::uint16_t CMEDIA = 0x0d8c;

// The calls in these tests leave limitMs at its default, so nothing keyed through here runs out of
// time; the timed case hands its limit to KeyedChild instead.
bool key(SerialPorts& ports, SerialHandle port, std::uint64_t limitMs = NO_KEYING_LIMIT) {
    return setKeyingLines(ports, port, KeyingLines::On, limitMs);
}
bool unkey(SerialPorts& ports, SerialHandle port) {
    return setKeyingLines(ports, port, KeyingLines::Off, NO_KEYING_LIMIT);
}

// Each call builds a new Cm108Ptt that looks for devices under the machine's root instead of the
// system's own sysfs. The caller owns it, so a test decides when it goes.
std::unique_ptr<Cm108Ptt> portsOf(const HidMachine& machine) {
    return std::make_unique<Cm108Ptt>(std::make_unique<HidMachineApi>(machine), machine.root());
}

// GPIO n is bit n - 1, so GPIO 3 is 0x04. The idle report clears the level but keeps the direction
// bit: the pin remains an output held low and is not let go.
TEST(Cm108Reports, SetTheChosenPinAsDirewolfDoes) {
    // Report number, a byte the chip ignores, the levels, the directions, a
    // byte it ignores: as direwolf's cm108.c writes them for each GPIO.
    const struct {
        unsigned gpio;
        Cm108Report keyed;
        Cm108Report idle;
    } fixture[] = {
        {1, {0x00, 0x00, 0x01, 0x01, 0x00}, {0x00, 0x00, 0x00, 0x01, 0x00}},
        {2, {0x00, 0x00, 0x02, 0x02, 0x00}, {0x00, 0x00, 0x00, 0x02, 0x00}},
        {3, {0x00, 0x00, 0x04, 0x04, 0x00}, {0x00, 0x00, 0x00, 0x04, 0x00}},
        {4, {0x00, 0x00, 0x08, 0x08, 0x00}, {0x00, 0x00, 0x00, 0x08, 0x00}},
        {5, {0x00, 0x00, 0x10, 0x10, 0x00}, {0x00, 0x00, 0x00, 0x10, 0x00}},
        {6, {0x00, 0x00, 0x20, 0x20, 0x00}, {0x00, 0x00, 0x00, 0x20, 0x00}},
        {7, {0x00, 0x00, 0x40, 0x40, 0x00}, {0x00, 0x00, 0x00, 0x40, 0x00}},
        {8, {0x00, 0x00, 0x80, 0x80, 0x00}, {0x00, 0x00, 0x00, 0x80, 0x00}},
    };
    for (const auto& row : fixture) {
        SCOPED_TRACE(row.gpio);
        EXPECT_EQ(cm108Report(row.gpio, true), row.keyed);
        EXPECT_EQ(cm108Report(row.gpio, false), row.idle);
    }
}

// A name without a pin means GPIO 3. What follows a later colon counts as a pin when it is a
// number: "cm108:/dev/hidraw2:5" is pin 5, while "cm108:/dev/by-name:ptt" is a path as a whole. An
// empty or out-of-range pin refuses the name; it does not fall back to 3.
TEST(Cm108Names, TheDeviceAndPinOrWhyTheNameIsNone) {
    const struct {
        const char* name;
        const char* device;  // "": found by its ids
        unsigned gpio;       // 0: the name is refused
    } cases[] = {
        {"cm108", "", 3},
        {"cm108:/dev/hidraw2", "/dev/hidraw2", 3},
        {"cm108:1", "", 1},
        {"cm108:8", "", 8},
        {"cm108:/dev/hidraw2:5", "/dev/hidraw2", 5},
        {"cm108:/dev/by-name:ptt", "/dev/by-name:ptt", 3},
        {"cm108:", "", 0},
        {"cm108:0", "", 0},
        {"cm108:9", "", 0},
        {"cm108:03x", "", 0},
        {"cm108:/dev/hidraw2:", "", 0},
        {"cm108:/dev/hidraw2:9", "", 0},
        {"cm108:hidraw2", "", 0},
        {"cm108x", "", 0},
        {"cm10", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const std::optional<Cm108Name> name = parseCm108Name(c.name, why);
        // An ASSERT, because the lines below read through the optional: a name refused by mistake
        // has to end the test here, with the parser's reason printed.
        ASSERT_EQ(name.has_value(), c.gpio != 0) << why;
        if (c.gpio == 0) {
            // Every refusal has the same words around the name as it was typed, so a new form of
            // name means changing this text and its copy in the refused-open test.
            EXPECT_EQ(why, "\"" + std::string(c.name) +
                               "\" is not cm108, cm108:/dev/hidrawN, cm108:GPIO or "
                               "cm108:/dev/hidrawN:GPIO (GPIO 1 to 8)");
            continue;
        }
        // A name without a device gives an empty optional; value_or turns it into the "" that the
        // table uses for "found by its ids".
        EXPECT_EQ(name->device.value_or(""), fs::path(c.device));
        EXPECT_EQ(name->gpio, c.gpio);
    }
}

// The keyboard and the C-Media headset 0d8c:0014 must be missing from the result, so the product
// id counts as well as the vendor's. The order is numeric: sorted as text, hidraw10 and hidraw11
// would come before hidraw3.
TEST(Cm108Interfaces, OnlyChipsWithThePinsAreFound) {
    HidMachine machine;
    machine.add(0, 0x046d, 0xc31c, "Logitech USB Keyboard");
    machine.add(1, CMEDIA, 0x000c, "C-Media Electronics Inc. USB Audio Device");
    machine.add(2, CMEDIA, 0x0014, "C-Media USB Headset");  // no GPIO on it
    machine.add(3, 0x0c76, 0x1607, "SSS USB Audio");
    machine.add(10, CMEDIA, 0x013a, "C-Media CM119A");
    machine.add(11, 0x1209, 0x7388, "AIOC");
    std::vector<std::string> found;
    for (const HidrawDevice& device : Cm108Interfaces(machine.root()).interfaces()) {
        found.push_back(device.shown());
    }
    EXPECT_THAT(found,
                ElementsAre("hidraw1 (0d8c:000c C-Media Electronics Inc. USB Audio Device)",
                            "hidraw3 (0c76:1607 SSS USB Audio)",
                            "hidraw10 (0d8c:013a C-Media CM119A)", "hidraw11 (1209:7388 AIOC)"))
        << "by number, 10 after 3";
}

// Four spellings of the name reach the same node, past a keyboard with a lower number, and differ
// in the pin. Each row goes through open, unkey, key, unkey, key and close, and checks the reports
// after each change.
TEST(Cm108Ptt, TheChosenPinFollowsTheProgramsLines) {
    HidMachine machine;
    machine.add(0, 0x046d, 0xc31c, "Logitech USB Keyboard");
    const std::string node = machine.add(1, CMEDIA, 0x000c, "C-Media USB Audio Device");
    const struct {
        std::string name;
        unsigned gpio;
    } cases[] = {
        {"cm108", 3},
        {"cm108:" + node, 3},
        {"cm108:5", 5},
        {"cm108:" + node + ":8", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the open, so that the idle report the open writes is caught.
        ReportReader device(node);
        auto ports = portsOf(machine);
        const SerialHandle port = ports->open(c.name);
        ASSERT_NE(port, NO_PORT);
        const Cm108Report keyed = cm108Report(c.gpio, true);
        const Cm108Report idle = cm108Report(c.gpio, false);
        // Each all() takes the reports that came since the one before, so the expectations below
        // list new reports and not the whole history.
        EXPECT_THAT(device.all(), ElementsAre(idle)) << "idle from the open";
        EXPECT_EQ(ports->fileType(port), FileType::Char);
        // The pin is already low here: the call has to succeed and still write no report.
        ASSERT_TRUE(unkey(*ports, port)) << "the program's check right after the open";
        EXPECT_THAT(device.all(), IsEmpty()) << "nothing written for nothing changed";
        ASSERT_TRUE(key(*ports, port));
        EXPECT_THAT(device.all(), ElementsAre(keyed)) << "one report for both lines";
        EXPECT_TRUE(ports->stillKeyed(port));
        ASSERT_TRUE(unkey(*ports, port));
        EXPECT_THAT(device.all(), ElementsAre(idle));
        // Keyed again and not read, so that the close meets a high pin; the next all() then holds
        // both the key's report and the idle one from the close.
        ASSERT_TRUE(key(*ports, port));
        ports->close(port);
        EXPECT_THAT(device.all(), ElementsAre(keyed, idle)) << "a close leaves it idle";
        // The handle is dead after the close, and setting lines through it must fail.
        EXPECT_FALSE(ports->setCommState(port, Dcb{}));
    }
}

// The program runs as a process of its own, so that a signal or the time limit can take it while
// it is keyed. The idle report is then awaited at the device's end, where it counts.
TEST(Cm108Ptt, TheGuardWritesTheIdleReportWhenTheProgramDiesStopsOrKeysTooLong) {
    const struct {
        const char* what;
        int signal;  // 0: none, the keyed-time limit runs out
        std::uint64_t limitMs;
    } cases[] = {
        {"killed", SIGKILL, NO_KEYING_LIMIT},
        {"crashed", SIGSEGV, NO_KEYING_LIMIT},
        {"stopped", SIGSTOP, NO_KEYING_LIMIT},
        {"keyed too long", 0, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine and node for each row, so a late report from one row's program or guard
        // cannot turn up in the next row's reader. The lambda below holds the machine by
        // reference; declared first, it outlives the child object.
        HidMachine machine;
        const std::string node = machine.add(0, CMEDIA, 0x0008, "C-Media USB Audio Device");
        ReportReader device(node);
        KeyedChild program([&machine] { return portsOf(machine); }, "cm108:" + node, c.limitMs);
        ASSERT_TRUE(program.keyed());
        EXPECT_EQ(device.next(1000ms), cm108Report(3, false)) << "the open";
        EXPECT_EQ(device.next(1000ms), cm108Report(3, true)) << "the key";
        // Must stay shorter than the 300 ms limit of the last row: after 200 ms that program is
        // still within its time, and the next line expects no report yet. A sleep of 300 ms or
        // more would find the guard's idle report there.
        std::this_thread::sleep_for(200ms);  // the transmission runs a little
        EXPECT_THAT(device.all(), IsEmpty());
        // SIGSTOP leaves the process alive with its files open, so in that row no cleanup at a
        // process's end can account for the idle report. The limit row sends nothing and just
        // waits.
        if (c.signal != 0) {
            program.signal(c.signal);
        }
        // Counted from the signal. In the limit row about 200 ms have already gone by, so the time
        // printed is what was left of the limit, not the whole 300 ms.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(device.next(1000ms), cm108Report(3, false)) << "the guard's idle report";
        std::printf("[ %-14s ] idle %lld ms after\n", c.what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
    }
}

TEST(Cm108Ptt, StillKeyedWhileTheGuardAnswers) {
    HidMachine machine;
    const std::string node = machine.add(0, CMEDIA, 0x0008, "C-Media USB Audio Device");
    ReportReader device(node);
    auto ports = portsOf(machine);
    const SerialHandle port = ports->open("cm108");
    ASSERT_NE(port, NO_PORT);
    ASSERT_TRUE(key(*ports, port));
    // Takes the open's and the key's reports out of the way, so that the last check sees just what
    // follows the guard's end.
    EXPECT_THAT(device.all(), ElementsAre(cm108Report(3, false), cm108Report(3, true)));
    EXPECT_TRUE(ports->stillKeyed(port));
    const pid_t guard = ports->guardOf(port);
    // kill() with 0 would signal the test's whole process group, and with -1 every process it may
    // reach, so no such value may get to the kill below.
    ASSERT_GT(guard, 0);
    CapturedStderr log;
    ::kill(guard, SIGKILL);  // somebody ends the guard
    // kill() returns before the guard is gone; without this wait stillKeyed might still get an
    // answer from it.
    ASSERT_TRUE(quarn::testing::endedWithin(guard, 2000ms));
    EXPECT_FALSE(ports->stillKeyed(port)) << "the transmission ends";
    EXPECT_THAT(withoutLogTimes(log.text()),
                ::testing::HasSubstr("the keying guard does not answer for GPIO 3 of " + node));
    // Without a guard the two directions differ: unkeying still works and writes its report, while
    // keying is refused and writes none.
    EXPECT_TRUE(unkey(*ports, port));
    EXPECT_FALSE(key(*ports, port)) << "unguarded, the pin stays low";
    EXPECT_THAT(device.all(), ElementsAre(cm108Report(3, false))) << "the unkey's, and no key";
    ports->close(port);
}

// Each row tries a name twice and expects one log line with the exact reason. The two readers then
// show that no refused open wrote to a device it had no claim to.
TEST(Cm108Ptt, ARefusedOpenSaysWhyInTheLogOnce) {
    HidMachine machine;
    const std::string keyboard = machine.add(0, 0x046d, 0xc31c, "Logitech USB Keyboard");
    // No hidraw device at all, which has its own message; the machine above has a keyboard, and
    // its message lists that instead.
    HidMachine empty;
    HidMachine cmedia;
    const std::string held = cmedia.add(4, CMEDIA, 0x000c, "C-Media USB Audio Device");
    const std::string file = machine.dir.path("not-a-device");
    std::ofstream(file) << "x";
    ReportReader heldEnd(held);
    ReportReader keyboardEnd(keyboard);
    // Has to live until the loop is over: the "held by another instance" row depends on this open
    // device.
    auto holder = portsOf(cmedia);
    ASSERT_NE(holder->open("cm108"), NO_PORT) << "another instance holds it";
    const struct {
        const char* what;
        const HidMachine* machine;  // nullptr: the machine's own sysfs
        std::string name;
        std::string said;
    } cases[] = {
        {"an ordinary file", &machine, "cm108:" + file,
         file + " is an ordinary file, not a hidraw device"},
        {"a character device of another kind", nullptr, "cm108:/dev/null",
         "/dev/null is not a hidraw device (it is a mem device)"},
        {"a folder", &machine, "cm108:" + machine.root(),
         machine.root() + " is not a device, let alone a hidraw device"},
        {"nothing", &machine, "cm108:/dev/hidraw99",
         "/dev/hidraw99 cannot be reached: No such file or directory"},
        {"a hidraw device of another interface", &machine, "cm108:" + keyboard,
         keyboard + " is 046d:c31c, not a CM108/CM119 or compatible sound interface"},
        {"none found among the hidraw devices", &machine, "cm108",
         "no CM108/CM119 or compatible sound interface was found; the hidraw devices are "
         "hidraw0 (046d:c31c Logitech USB Keyboard)"},
        {"no hidraw device at all", &empty, "cm108:5",
         "no CM108/CM119 or compatible sound interface was found: there is no hidraw device (is "
         "it plugged in?)"},
        {"held by another instance", &cmedia, "cm108", held + " is in use by another program"},
        {"a pin it does not have", &machine, "cm108:9",
         "\"cm108:9\" is not cm108, cm108:/dev/hidrawN, cm108:GPIO or cm108:/dev/hidrawN:GPIO "
         "(GPIO 1 to 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedStderr log;
        // A null machine takes the default constructor, since /dev/null is a mem device in the
        // system's own sysfs and not in a test's tree. The object is new for each row: two rows
        // open plain "cm108" on different machines, and each expects its own line.
        auto ports = c.machine != nullptr ? portsOf(*c.machine) : std::make_unique<Cm108Ptt>();
        EXPECT_EQ(ports->open(c.name), NO_PORT);
        EXPECT_EQ(ports->open(c.name), NO_PORT);
        EXPECT_EQ(withoutLogTimes(log.text()),
                  "quarn-sender: could not open " + c.name + ": " + c.said + "\n")
            << "once, however often it is tried";
    }
    // The one idle report is from the holder's own open before the loop.
    EXPECT_THAT(heldEnd.all(), ElementsAre(cm108Report(3, false)))
        << "the refused opens wrote nothing to the device another instance holds";
    EXPECT_THAT(keyboardEnd.all(), IsEmpty()) << "nor to the keyboard";
}

// Several matches do not refuse the open: the lowest number, hidraw2, is taken and gets the idle
// report, hidraw7 is left untouched, and the log gives both along with the form of name that picks
// one.
TEST(Cm108Ptt, OfSeveralInterfacesTheFirstKeysAndTheLogSaysHowToNameAnother) {
    HidMachine machine;
    const std::string first = machine.add(2, CMEDIA, 0x000c, "C-Media USB Audio Device");
    const std::string second = machine.add(7, CMEDIA, 0x0013, "C-Media CM119B");
    ReportReader firstEnd(first);
    ReportReader secondEnd(second);
    CapturedStderr log;
    auto ports = portsOf(machine);
    const SerialHandle port = ports->open("cm108");
    ASSERT_NE(port, NO_PORT);
    EXPECT_THAT(firstEnd.all(), ElementsAre(cm108Report(3, false)));
    EXPECT_THAT(secondEnd.all(), IsEmpty());
    EXPECT_EQ(withoutLogTimes(log.text()),
              "quarn-sender: 2 CM108/CM119 sound interfaces were found (hidraw2 (0d8c:000c C-Media "
              "USB Audio Device), hidraw7 (0d8c:0013 C-Media CM119B)): keying the first, " +
                  first + " (name one with cm108:/dev/hidrawN)\n");
    ports->close(port);
}

// The open as a user who may not write the device: in a process of its
// own, as nobody when the test runs as root. What it logged, and whether it
// opened.
std::pair<std::string, bool> openAsAnotherUser(const HidMachine& machine, const std::string& name) {
    // Carries the child's standard error, where the log goes, back to the test.
    int out[2];
    if (::pipe(out) != 0) {
        // Reported as "opened", which the caller expects to be false, so a failed setup fails the
        // test and does not pass as a refusal.
        return {"", true};
    }
    // A process that gives up root this way cannot take it back, so the change is kept out of the
    // test's own process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        ::dup2(out[1], STDERR_FILENO);
        // The user id goes last: once it is changed, the process may no longer change its groups.
        // If a step fails, exit code 2 is read below as "opened", so the test cannot pass while
        // still root.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        platform::setJournalCheck(nullptr);
        // Built after the change of user, so that its search and its open run with the lesser
        // rights. _exit then ends the child without running the exit handlers it copied from the
        // test program.
        Cm108Ptt ports(std::make_unique<HidMachineApi>(machine), machine.root());
        ::_exit(ports.open(name) == NO_PORT ? 0 : 1);
    }
    ::close(out[1]);
    std::string said;
    char buffer[512];
    // Reads until every writing end is closed, which is why the parent closed its own first;
    // otherwise this would never end. Reading comes before waitpid so that a child with more to
    // say than the pipe holds is not stuck.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 0 alone means refused; codes 1 and 2 and a death by signal all count as opened.
    return {withoutLogTimes(said), !WIFEXITED(status) || WEXITSTATUS(status) != 0};
}

// The plain "cm108" must still find the interface by its ids and name its node in the refusal. The
// rule in the text carries this device's vendor, 0c76, and not C-Media's 0d8c.
TEST(Cm108Ptt, ADeviceThisUserMayNotWriteIsRefusedWithTheUdevRuleThatFixesIt) {
    HidMachine machine;
    const std::string node = machine.add(3, 0x0c76, 0x1605, "SSS USB Audio");
    ::chmod(machine.root().c_str(), 0755);  // only the device itself is closed to the user
    ::chmod(node.c_str(), 0600);
    ReportReader device(node);
    const auto [said, opened] = openAsAnotherUser(machine, "cm108");
    EXPECT_FALSE(opened);
    EXPECT_EQ(said,
              "quarn-sender: could not open cm108: " + node +
                  ": Permission denied: this user may not write to it; a udev rule gives these "
                  "interfaces to the \"audio\" group: put the line SUBSYSTEM==\"hidraw\", "
                  "ATTRS{idVendor}==\"0c76\", GROUP=\"audio\", MODE=\"0660\" in "
                  "/etc/udev/rules.d/60-quarn-sender-cm108.rules, run sudo udevadm control "
                  "--reload and sudo udevadm trigger (or plug the interface in again), add "
                  "yourself to the \"audio\" group (sudo adduser $USER audio) and log in again\n");
    // The refusal has to come before any write, so not even an idle report arrives.
    EXPECT_THAT(device.all(), IsEmpty());
}

}  // namespace
}  // namespace quarn
