// SPDX-License-Identifier: GPL-3.0-or-later
// Which name the keying port's open asks the serial service for, from the
// text in the port box or of --port.
#include "devices/keying_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

using namespace platform;

// Records the names asked for; every one opens a character device.
class NamesAsked final : public SerialPorts {
public:
    SerialHandle open(const std::string& name) override {
        names.push_back(name);
        return 1;
    }
    FileType fileType(SerialHandle) override { return FileType::Char; }
    bool getCommState(SerialHandle, Dcb&) override { return true; }
    bool setCommState(SerialHandle, const Dcb&) override { return true; }
    void limitKeying(SerialHandle, std::uint64_t) override {}
    void close(SerialHandle) override {}

    std::vector<std::string> names;
};

TEST(KeyingPortName, ANumberIsAComNameAndAPathIsItself) {
    const std::string longPath = "/dev/serial/by-id/" + std::string(240, 'x');
    const struct {
        std::string text;
        std::string name;    // portNameFor
        std::string opened;  // what the open asks for; empty: nothing asked
    } cases[] = {
        {"1", "COM1", "COM1"},
        {"", "COM", "COM"},
        {" 1", "COM 1", "COM 1"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0",
         "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0",
         "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
        {" /dev/ttyUSB0", "COM /dev/ttyUSB0", "COM /dev/ttyUSB0"},
        {"dev/ttyUSB0", "COMdev/ttyUSB0", "COMdev/ttyUSB0"},
        {"/dev/ttyUSB*", "/dev/ttyUSB*", ""},
        {std::string(300, '7'), "COM" + std::string(300, '7'), "COM" + std::string(252, '7')},
        // A path cut short could reach another device.
        {longPath, longPath, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(portNameFor(c.text, true), c.name);
        NamesAsked serial;
        SerialHandle port = NO_PORT;
        EXPECT_EQ(openPort(serial, port, c.text, true), !c.opened.empty());
        EXPECT_EQ(serial.names,
                  c.opened.empty() ? std::vector<std::string>{} : std::vector{c.opened});
    }
}

// The window's box keeps its COM numbers: a path or a method's name typed
// there is a COM name that reaches nothing, unless the command line gave it.
TEST(KeyingPortName, OnlyTheCommandLineNamesPathsAndMethods) {
    for (const std::string text :
         {"/dev/ttyUSB0", "rigctld", "rigctld:localhost:4532", "cm108:3"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(portNameFor(text), "COM" + text);
        EXPECT_EQ(portNameFor(text, true), text);
    }
    EXPECT_EQ(portNameFor("rigctl", true), "COMrigctl");
}

}  // namespace
}  // namespace quarn
