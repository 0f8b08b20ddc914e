// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/cm108_interfaces.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace quarn::platform {

namespace fs = std::filesystem;

namespace {

// Turns a cm108 name into a pin and an optional device path, builds the report for that pin, and
// describes hidraw devices from their sysfs text. A listing starts in hidraws(), which walks the
// class folder and has describe() read a uevent per entry through parseHidId(); interfaces() then
// filters that list with isCm108Interface(). The class keeps no state but its root folder, so a
// listing reads sysfs afresh and shows a device plugged in since the last call.
constexpr std::uint16_t CMEDIA = 0x0d8c;
constexpr std::uint16_t SSS = 0x0c76;
constexpr std::uint16_t AIOC_VENDOR = 0x1209;
constexpr std::uint16_t AIOC_PRODUCT = 0x7388;  // the all-in-one cable, a CM108 as firmware

constexpr std::string_view PREFIX = "cm108";

std::string wrongName(std::string_view name) {
    return "\"" + std::string(name) +
           "\" is not cm108, cm108:/dev/hidrawN, cm108:GPIO or cm108:/dev/hidrawN:GPIO "
           "(GPIO 1 to 8)";
}

// "3" -> 3 for 1 to 8; nothing otherwise.
std::optional<unsigned> gpioNumber(std::string_view text) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at the first character that is no digit and still succeeds, so "3x" gives
    // 3; comparing `end` with the end of the text refuses it. The upper bound keeps the pin within
    // the report's one byte of levels.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || number < 1 ||
        number > CM108_GPIOS) {
        return std::nullopt;
    }
    return number;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "hidraw12" -> 12; -1 for any other name.
long hidrawNumber(const std::string& name) {
    constexpr std::string_view HIDRAW = "hidraw";
    // substr throws when it starts past the end, so min() lets a short name such as "hid" give an
    // empty text, which allDigits() refuses below.
    const std::string_view digits =
        std::string_view(name).substr(std::min(name.size(), HIDRAW.size()));
    if (name.rfind(HIDRAW, 0) != 0 || !allDigits(digits)) {
        return -1;
    }
    long number = -1;
    // A number too large for a long leaves `number` at -1, and hidraws() skips the entry as it
    // does any other name.
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return number;
}

// HID_ID=0003:00000D8C:0000000C: the bus, the vendor and the product in hex.
bool parseHidId(std::string_view value, std::uint16_t& vendor, std::uint16_t& product) {
    const std::size_t first = value.find(':');
    // With no first colon, `second` becomes npos as well, so the one test below covers both
    // missing colons.
    const std::size_t second = first == std::string_view::npos ? first : value.find(':', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    const std::string_view vendorText = value.substr(first + 1, second - first - 1);
    const std::string_view productText = value.substr(second + 1);
    unsigned long v = 0;
    unsigned long p = 0;
    const auto [vendorEnd, vendorError] =
        std::from_chars(vendorText.data(), vendorText.data() + vendorText.size(), v, 16);
    const auto [productEnd, productError] =
        std::from_chars(productText.data(), productText.data() + productText.size(), p, 16);
    // Both texts must be hex to their last character, so a third colon fails as part of the
    // product. The range test comes before the casts: 00010D8C would otherwise be cut to 0d8c and
    // pass for another vendor. The outputs are written only once both ids are good.
    if (vendorError != std::errc() || productError != std::errc() ||
        vendorEnd != vendorText.data() + vendorText.size() ||
        productEnd != productText.data() + productText.size() || v > 0xffff || p > 0xffff) {
        return false;
    }
    vendor = static_cast<std::uint16_t>(v);
    product = static_cast<std::uint16_t>(p);
    return true;
}

// The device of a sysfs hidraw entry; nothing when its uevent gives no ids.
std::optional<HidrawDevice> describe(const fs::path& root, const std::string& name) {
    std::ifstream uevent(root / "sys/class/hidraw" / name / "device/uevent");
    HidrawDevice device;
    device.name = name;
    device.node = root / "dev" / name;
    // Stays false when the uevent cannot be opened, since getline then fails at once; an entry
    // that vanishes during a listing is thus left out.
    bool ids = false;
    std::string line;
    while (std::getline(uevent, line)) {
        if (line.rfind("HID_ID=", 0) == 0) {
            ids = parseHidId(std::string_view(line).substr(7), device.vendor, device.product);
        } else if (line.rfind("HID_NAME=", 0) == 0) {
            device.description = line.substr(9);
        }
    }
    return ids ? std::optional<HidrawDevice>(device) : std::nullopt;
}

}  // namespace

Cm108Report cm108Report(unsigned gpio, bool keyed) {
    // GPIO 3 gives 1 << 2 = 0x04: the keyed report is 00 00 04 04 00 and the idle one 00 00 00 04
    // 00. The remainder only keeps the shift inside a byte; it does not check the number, as GPIO
    // 0 would wrap round to 0x80, the pin of GPIO 8. parseCm108Name() has refused such numbers
    // before.
    const auto pin = static_cast<std::uint8_t>(1U << ((gpio - 1) % CM108_GPIOS));
    return {0x00, 0x00, keyed ? pin : std::uint8_t{0}, pin, 0x00};
}

bool isCm108Interface(std::uint16_t vendor, std::uint16_t product) {
    if (vendor == CMEDIA) {
        // CM108, CM109 and CM119 (a range their pins choose), CM108B,
        // CM119B, CM108AH, CM119A, and CM108AH as some are programmed.
        return (product >= 0x0008 && product <= 0x000f) || product == 0x0012 || product == 0x0013 ||
               product == 0x0139 || product == 0x013a || product == 0x013c;
    }
    if (vendor == SSS) {
        return product == 0x1605 || product == 0x1607 || product == 0x160b;  // SSS1621, SSS1623
    }
    return vendor == AIOC_VENDOR && product == AIOC_PRODUCT;
}

std::optional<Cm108Name> parseCm108Name(std::string_view name, std::string& why) {
    if (name == PREFIX) {
        return Cm108Name{};
    }
    // The colon is part of the comparison, so "cm1080" is refused rather than read as a prefix
    // with something after it.
    if (name.substr(0, PREFIX.size() + 1) != "cm108:") {
        why = wrongName(name);
        return std::nullopt;
    }
    const std::string_view rest = name.substr(PREFIX.size() + 1);
    Cm108Name parsed;
    std::string_view path = rest;
    std::string_view gpio;
    // Only a text that begins with a slash is a path. "cm108:4" goes to the GPIO, and so does a
    // relative path such as "dev/hidraw0", which gpioNumber() then refuses.
    if (rest.empty() || rest.front() != '/') {
        path = {};
        gpio = rest;
    } else if (const std::size_t colon = rest.rfind(':');
               colon != std::string_view::npos && allDigits(rest.substr(colon + 1))) {
        // "/dev/hidraw0:4" splits into the path "/dev/hidraw0" and the GPIO "4". The last colon
        // counts, and just when digits alone follow it, so a path with a colon in its own name
        // stays whole.
        path = rest.substr(0, colon);
        gpio = rest.substr(colon + 1);
    } else if (colon != std::string_view::npos && colon + 1 == rest.size()) {
        why = wrongName(name);  // a colon with no GPIO after it
        return std::nullopt;
    }
    // The empty path brings "cm108:" here, with nothing on either side, to be refused.
    // "cm108:/dev/hidraw0" skips the block and keeps the default GPIO.
    if (!gpio.empty() || path.empty()) {
        const std::optional<unsigned> number = gpioNumber(gpio);
        if (!number) {
            why = wrongName(name);
            return std::nullopt;
        }
        parsed.gpio = *number;
    }
    if (!path.empty()) {
        parsed.device = fs::path(path);
    }
    return parsed;
}

std::string usbIds(std::uint16_t vendor, std::uint16_t product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

std::string HidrawDevice::shown() const {
    const std::string ids = usbIds(vendor, product);
    return name + " (" + (description.empty() ? ids : ids + " " + description) + ")";
}

std::vector<HidrawDevice> Cm108Interfaces::hidraws() const {
    std::vector<std::pair<long, HidrawDevice>> found;
    std::error_code error;
    // A missing class folder sets `error` and gives an empty list instead of an exception; an
    // error midway ends the walk with the devices found so far.
    for (fs::directory_iterator it(root_ / "sys/class/hidraw", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const long number = hidrawNumber(name);
        if (number < 0) {
            continue;
        }
        if (std::optional<HidrawDevice> device = describe(root_, name)) {
            found.emplace_back(number, std::move(*device));
        }
    }
    // A folder is listed in no fixed order, and sorting by name would put hidraw10 before hidraw2.
    // The order matters because Cm108Ptt::find() keys the first interface.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HidrawDevice> devices;
    devices.reserve(found.size());
    for (auto& [number, device] : found) {
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<HidrawDevice> Cm108Interfaces::interfaces() const {
    std::vector<HidrawDevice> all = hidraws();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const HidrawDevice& device) {
                                 return !isCm108Interface(device.vendor, device.product);
                             }),
              all.end());
    return all;
}

std::string Cm108Interfaces::whyNotHidraw(const fs::path& path, HidApi& api) const {
    const HidNode node = api.node(path.c_str());
    switch (node.kind) {
        case HidNode::Kind::Missing:
            return std::string("cannot be reached: ") + std::strerror(node.error);
        case HidNode::Kind::Regular:
            return "is an ordinary file, not a hidraw device";
        case HidNode::Kind::Other:
            return "is not a device, let alone a hidraw device";
        case HidNode::Kind::CharDevice:
            break;
    }
    // Which driver's device it is, as the kernel lists it.
    const fs::path entry =
        root_ / "sys/dev/char" / (std::to_string(node.major) + ":" + std::to_string(node.minor));
    std::error_code error;
    // The subsystem link ends in the name of the kernel class, so its last part is "hidraw" for a
    // hidraw device and, say, "tty" for a serial one. Nothing is opened to learn this.
    const fs::path subsystem = fs::read_symlink(entry / "subsystem", error);
    if (error) {
        return "is not a hidraw device";
    }
    const std::string kind = subsystem.filename().string();
    return kind == "hidraw" ? std::string()
                            : "is not a hidraw device (it is a " + kind + " device)";
}

std::optional<std::uint16_t> Cm108Interfaces::vendorOf(const std::string& hidraw) const {
    // `hidraw` is joined into the sysfs path, so it must be the bare entry name ("hidraw0"), with
    // links already resolved.
    const std::optional<HidrawDevice> device = describe(root_, hidraw);
    return device ? std::optional<std::uint16_t>(device->vendor) : std::nullopt;
}

}  // namespace quarn::platform
