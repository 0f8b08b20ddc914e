// SPDX-License-Identifier: GPL-3.0-or-later
// The router between the keying methods: each name reaches its method, the
// handles of three methods open at once do not clash, and each call keys,
// reads or closes only what its handle opened (a serial port on a
// pseudo-terminal with emulated lines, rigctld's dummy rig, a CM108's FIFO).
#include "backends/posix/keying_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "backends/posix/cm108_ptt.h"
#include "backends/posix/posix_serial_ports.h"
#include "backends/posix/rigctld_ptt.h"
#include "devices/keying_port.h"
#include "hid_machine.h"
#include "rigctld_daemon.h"
#include "serial_machine.h"
#include "support/captured_stderr.h"

namespace quarn {
namespace {

using namespace platform;
using quarn::testing::CapturedStderr;
using quarn::testing::FakeMachine;
using quarn::testing::HidMachine;
using quarn::testing::HidMachineApi;
using quarn::testing::ReportReader;
using quarn::testing::RigctldDaemon;
using quarn::testing::withoutLogTimes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Method = KeyingPorts::Method;

// A pseudo-terminal has no modem lines: these stand in for a port's, and
// the test reads them.
class ModemLines : public SerialApi {
public:
    // The map belongs to the test and is held by reference: it must outlive the ports that own
    // this object, and the test can still read it after the object has been moved into them.
    explicit ModemLines(std::map<int, int>& lines) : lines_(lines) {}
    int getLines(int fd, int* bits) override {
        *bits = lines_[fd];
        return 0;
    }
    int setLines(int fd, int bits) override {
        // The bits are merged in, so raising one line leaves the other as it was; clearLines below
        // masks them out in the same way.
        lines_[fd] |= bits;
        return 0;
    }
    int clearLines(int fd, int bits) override {
        lines_[fd] &= ~bits;
        return 0;
    }

private:
    std::map<int, int>& lines_;
};

// Takes the SerialPorts interface, so the same call keys whichever handle the router is given,
// serial or not.
bool key(SerialPorts& ports, SerialHandle port) {
    return setKeyingLines(ports, port, KeyingLines::On, NO_KEYING_LIMIT);
}
bool unkey(SerialPorts& ports, SerialHandle port) {
    return setKeyingLines(ports, port, KeyingLines::Off, NO_KEYING_LIMIT);
}

TEST(KeyingPorts, EachNameReachesItsMethod) {
    const struct {
        const char* name;
        Method method;
    } cases[] = {
        {"COM1", Method::Serial},
        {"/dev/ttyUSB0", Method::Serial},
        {"COMrigctld", Method::Serial},
        {"Rigctld", Method::Serial},
        {"rigctl", Method::Serial},
        {"rigctld", Method::Rigctld},
        {"rigctld:shack:4532", Method::Rigctld},
        {"rigctldx", Method::Rigctld},  // refused there, in its own words
        {"cm108", Method::Cm108},
        {"cm108:/dev/hidraw0:3", Method::Cm108},
        {"cm119", Method::Serial},
    };
    // methodOf needs no open ports: it goes by the name alone. The match is case-sensitive and by
    // prefix: "rigctldx" goes to Rigctld, while "rigctl", a letter short, and "Rigctld" stay with
    // Serial.
    for (const auto& c : cases) {
        EXPECT_EQ(KeyingPorts::methodOf(c.name), c.method) << c.name;
    }
}

TEST(KeyingPorts, ThreeMethodsOpenAtOnceKeyOnlyWhatEachHandleOpened) {
    if (!RigctldDaemon::available()) {
        GTEST_SKIP() << "rigctld and rigctl (Debian: libhamlib-utils) needed";
    }
    FakeMachine serialMachine;
    // The one terminal of this machine, and so the port that COM1 reaches below.
    serialMachine.terminal("ttyUSB0");
    std::map<int, int> lines;
    PosixSerialPorts serial(std::make_unique<ModemLines>(lines), serialMachine.root(),
                            {serialMachine.lockFolder()});
    RigctldDaemon daemon;
    ASSERT_TRUE(daemon.running());
    HidMachine hidMachine;
    const std::string node = hidMachine.add(0, 0x0d8c, 0x000c, "C-Media USB Audio Device");
    // The reader has to be there before the router opens "cm108", because the open itself writes a
    // report that is checked below.
    ReportReader gpio(node);
    KeyingPorts ports(
        serial, std::make_unique<RigctldPtt>(),
        std::make_unique<Cm108Ptt>(std::make_unique<HidMachineApi>(hidMachine), hidMachine.root()));

    const SerialHandle com = ports.open("COM1");
    const SerialHandle rig = ports.open(daemon.name());
    const SerialHandle cm108 = ports.open("cm108");
    ASSERT_NE(com, NO_PORT);
    ASSERT_NE(rig, NO_PORT);
    ASSERT_NE(cm108, NO_PORT);
    // A set drops duplicates, so three elements mean three different handles.
    EXPECT_EQ(std::set<SerialHandle>({com, rig, cm108}).size(), 3u) << "no two alike";
    Method method = Method::Serial;
    // handleOf gives back the method's own handle and writes which method it belongs to. All three
    // methods answer 1 here, so a caller holding those would mix them up; the router's own handles
    // keep them apart.
    EXPECT_EQ(ports.handleOf(com, method), 1u);
    EXPECT_EQ(method, Method::Serial);
    EXPECT_EQ(ports.handleOf(rig, method), 1u) << "each method's own handle may be alike";
    EXPECT_EQ(method, Method::Rigctld);
    EXPECT_EQ(ports.handleOf(cm108, method), 1u);
    EXPECT_EQ(method, Method::Cm108);
    // Opening a CM108 sends one unkeyed report, for pin 3 as the name gives no pin. Reading the
    // reports also uses them up: the next check expects none.
    EXPECT_THAT(gpio.all(), ElementsAre(cm108Report(3, false)));

    // The test does not know which descriptor the port got, so it looks at all of them. A cleared
    // line leaves its entry in the map with 0, hence the test of the bits and not of the map's
    // size.
    const auto serialKeyed = [&] {
        for (const auto& [fd, bits] : lines) {
            if (bits != 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(key(ports, rig));
    EXPECT_EQ(daemon.ptt(), "1");
    EXPECT_FALSE(serialKeyed());
    EXPECT_THAT(gpio.all(), IsEmpty());

    ASSERT_TRUE(key(ports, cm108));
    EXPECT_THAT(gpio.all(), ElementsAre(cm108Report(3, true)));
    // The rig is unkeyed while the CM108 is still keyed; a report arriving now would mean that the
    // call had reached the wrong method.
    ASSERT_TRUE(unkey(ports, rig));
    EXPECT_EQ(daemon.ptt(), "0");
    EXPECT_THAT(gpio.all(), IsEmpty()) << "the pin stays high";

    ASSERT_TRUE(key(ports, com));
    EXPECT_TRUE(serialKeyed());
    Dcb dcb;
    ASSERT_TRUE(ports.getCommState(com, dcb));
    EXPECT_NE(dcb.fDtrControl, DTR_CONTROL_DISABLE);
    EXPECT_TRUE(ports.stillKeyed(com));
    EXPECT_EQ(ports.fileType(com), FileType::Char);
    EXPECT_EQ(daemon.ptt(), "0");

    // The CM108 is still keyed here, so the unkeyed report that follows comes from the close
    // itself.
    ports.close(cm108);
    EXPECT_THAT(gpio.all(), ElementsAre(cm108Report(3, false)));
    EXPECT_TRUE(serialKeyed()) << "the serial port is not the one closed";
    EXPECT_FALSE(ports.setCommState(cm108, Dcb{})) << "a closed handle reaches nothing";
    EXPECT_FALSE(ports.getCommState(cm108, dcb));
    EXPECT_EQ(ports.fileType(cm108), FileType::Unknown);
    ports.close(com);
    EXPECT_FALSE(serialKeyed());
    ASSERT_TRUE(key(ports, rig)) << "the daemon's handle still works";
    EXPECT_EQ(daemon.ptt(), "1");

    // The same name opened again gets a new handle, so a caller still holding the old one cannot
    // key or close the new opening by mistake.
    const SerialHandle again = ports.open("COM1");
    EXPECT_NE(again, NO_PORT);
    EXPECT_NE(again, com) << "a handle is not given out twice";
    EXPECT_NE(again, cm108);
    ports.close(again);
    // Closed while keyed by the call above: the close has to unkey the rig as well.
    ports.close(rig);
    EXPECT_EQ(daemon.ptt(), "0");
}

TEST(KeyingPorts, ARefusedNameSaysSoInItsMethodsWords) {
    FakeMachine serialMachine;
    std::map<int, int> lines;
    // No terminal is added, so COM1 has nothing to reach; the HID machine below is left empty for
    // the same reason.
    PosixSerialPorts serial(std::make_unique<ModemLines>(lines), serialMachine.root(),
                            {serialMachine.lockFolder()});
    HidMachine hidMachine;
    KeyingPorts ports(
        serial, std::make_unique<RigctldPtt>(),
        std::make_unique<Cm108Ptt>(std::make_unique<HidMachineApi>(hidMachine), hidMachine.root()));
    const struct {
        const char* name;
        const char* said;
    } cases[] = {
        {"COM1", "could not open COM1: it reaches no serial port on this machine"},
        {"rigctld:shack", "could not open rigctld:shack: \"rigctld:shack\" is not rigctld or"},
        {"cm108", "could not open cm108: no CM108/CM119 or compatible sound interface was found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each name, so that one refusal's text cannot satisfy the next check.
        CapturedStderr log;
        EXPECT_EQ(ports.open(c.name), NO_PORT);
        // Only the start is compared, as a method may go on to explain further: the text expected
        // for "rigctld:shack" stops in mid-sentence.
        EXPECT_THAT(withoutLogTimes(log.text()),
                    ::testing::StartsWith(std::string("quarn-sender: ") + c.said));
    }
}

}  // namespace
}  // namespace quarn
