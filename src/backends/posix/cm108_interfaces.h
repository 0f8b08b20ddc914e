// SPDX-License-Identifier: GPL-3.0-or-later
// USB sound interfaces with the GPIO pins of C-Media's CM108 and CM119 (and
// the compatible chips stations use), one of which keys the radio: the
// interface's HID output report sets the pins, written to its hidraw device.
//
// The report is five bytes: the report number (0: the chip has one), a byte
// it ignores, the pins' levels, the pins' directions (1: an output), and a
// byte it ignores; bit 0 is GPIO 1. The keying pin is an output in every
// report, high when keyed and low when idle. Which USB vendor and product
// ids have these pins follows the field's programs (direwolf, hamlib).
//
// The machine's hidraw devices are read from sysfs under a root folder (the
// machine's "/"; tests give their own): sys/class/hidraw/hidrawN/device/uevent
// holds HID_ID (bus:vendor:product) and HID_NAME; sys/dev/char/MAJOR:MINOR
// tells what a character device is.
//
// Threads: a plain value; whoever made it calls it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/posix/hid_api.h"

namespace quarn::platform {

// GPIO 3: what the usual wiring keys (the pin at the end of the chip's row).
constexpr unsigned CM108_DEFAULT_GPIO = 3;
constexpr unsigned CM108_GPIOS = 8;
using Cm108Report = std::array<std::uint8_t, 5>;

// The report that sets GPIO `gpio` (1 to 8) high (`keyed`) or low.
Cm108Report cm108Report(unsigned gpio, bool keyed);

// Whether a USB vendor and product id are those of an interface with the pins.
bool isCm108Interface(std::uint16_t vendor, std::uint16_t product);

// What a name asks for: "cm108", "cm108:/dev/hidrawN", "cm108:GPIO" or
// "cm108:/dev/hidrawN:GPIO".
struct Cm108Name {
    std::optional<std::filesystem::path> device;  // nothing: the one found by its ids
    unsigned gpio = CM108_DEFAULT_GPIO;
};
// Nothing, with `why` saying what is wrong, for any other name.
std::optional<Cm108Name> parseCm108Name(std::string_view name, std::string& why);

// One hidraw device as sysfs describes it.
struct HidrawDevice {
    std::string name;            // "hidraw0"
    std::filesystem::path node;  // its device node, ROOT/dev/hidraw0
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string description;  // HID_NAME: "C-Media Electronics Inc. USB Audio Device"

    // "hidraw0 (0d8c:000c C-Media Electronics Inc. USB Audio Device)".
    std::string shown() const;
};

// "0d8c:000c".
std::string usbIds(std::uint16_t vendor, std::uint16_t product);

class Cm108Interfaces {
public:
    explicit Cm108Interfaces(std::filesystem::path root = "/") : root_(std::move(root)) {}

    // Every hidraw device of the machine, by number.
    std::vector<HidrawDevice> hidraws() const;
    // Those that are interfaces with the pins, by number.
    std::vector<HidrawDevice> interfaces() const;
    // Empty when `path` is a hidraw device; otherwise why not, said after
    // the path ("is an ordinary file, not a hidraw device").
    std::string whyNotHidraw(const std::filesystem::path& path, HidApi& api) const;
    // The USB vendor id sysfs gives the hidraw device of this name, if any.
    std::optional<std::uint16_t> vendorOf(const std::string& hidraw) const;

private:
    std::filesystem::path root_;
};

}  // namespace quarn::platform
