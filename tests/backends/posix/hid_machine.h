// SPDX-License-Identifier: GPL-3.0-or-later
// A machine's hidraw devices laid out in a folder of the test's own: sysfs as
// the kernel writes it (class/hidraw/hidrawN/device/uevent with the USB ids,
// dev/char/MAJOR:MINOR/subsystem), and a FIFO in dev for each device node,
// which HidMachineApi reports as the hidraw device it stands for. What the
// program writes to a device is read from its FIFO.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/posix/cm108_interfaces.h"
#include "backends/posix/hid_api.h"
#include "support/temp_dir.h"

namespace quarn::testing {

constexpr unsigned HIDRAW_MAJOR = 246;

class HidMachine {
public:
    struct Device {
        unsigned minor = 0;
        std::uint16_t vendor = 0;
        std::uint16_t product = 0;
    };

    HidMachine() {
        std::filesystem::create_directories(dir.path("sys/class/hidraw"));
        std::filesystem::create_directories(dir.path("sys/dev/char"));
        std::filesystem::create_directories(dir.path("dev"));
    }
    // hidrawN with these USB ids; its device node's path.
    std::string add(unsigned number, std::uint16_t vendor, std::uint16_t product,
                    const std::string& description) {
        const std::string name = "hidraw" + std::to_string(number);
        std::filesystem::create_directories(dir.path("sys/class/hidraw/" + name + "/device"));
        char ids[64];
        std::snprintf(ids, sizeof ids, "0003:%08X:%08X", vendor, product);
        std::ofstream(dir.path("sys/class/hidraw/" + name + "/device/uevent"))
            << "DRIVER=hid-generic\nHID_ID=" << ids << "\nHID_NAME=" << description
            << "\nHID_PHYS=usb-0000:00:14.0-2/input3\nHID_UNIQ=\n";
        const std::string numbers = std::to_string(HIDRAW_MAJOR) + ":" + std::to_string(number);
        std::filesystem::create_directories(dir.path("sys/dev/char/" + numbers));
        std::filesystem::create_symlink("../../../class/hidraw",
                                        dir.path("sys/dev/char/" + numbers + "/subsystem"));
        const std::string node = dir.path("dev/" + name);
        ::mkfifo(node.c_str(), 0600);
        devices_[node] = Device{number, vendor, product};
        return node;
    }
    std::optional<Device> device(const std::string& node) const {
        const auto it = devices_.find(node);
        return it == devices_.end() ? std::nullopt : std::optional<Device>(it->second);
    }
    std::string root() const { return dir.root(); }

    TempDir dir;

private:
    std::map<std::string, Device> devices_;
};

// The system's calls, but the machine's FIFOs are its hidraw devices.
class HidMachineApi : public platform::HidApi {
public:
    explicit HidMachineApi(const HidMachine& machine) : machine_(machine) {}
    platform::HidNode node(const char* path) override {
        const auto device = machine_.device(path);
        if (!device) {
            return HidApi::node(path);
        }
        platform::HidNode node;
        node.kind = platform::HidNode::Kind::CharDevice;
        node.major = HIDRAW_MAJOR;
        node.minor = device->minor;
        return node;
    }
    int rawInfo(int fd, hidraw_devinfo* info) override {
        std::error_code error;
        const auto path =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        const auto device = machine_.device(path.string());
        if (!device) {
            return HidApi::rawInfo(fd, info);
        }
        info->bustype = 3;  // USB
        info->vendor = static_cast<__s16>(device->vendor);
        info->product = static_cast<__s16>(device->product);
        return 0;
    }

private:
    const HidMachine& machine_;
};

// The other end of a device node's FIFO: the reports written to it.
class ReportReader {
public:
    explicit ReportReader(const std::string& node)
        : fd_(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~ReportReader() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ReportReader(const ReportReader&) = delete;
    ReportReader& operator=(const ReportReader&) = delete;

    // Every whole report written so far.
    std::vector<platform::Cm108Report> all() {
        std::vector<platform::Cm108Report> reports;
        while (std::optional<platform::Cm108Report> report = next(std::chrono::milliseconds(0))) {
            reports.push_back(*report);
        }
        return reports;
    }
    // The next report, waiting for it up to `limit`.
    std::optional<platform::Cm108Report> next(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pending_.size() < 5) {
            std::uint8_t buffer[64];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got > 0) {
                pending_.insert(pending_.end(), buffer, buffer + got);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            if (got == 0) {
                // No writer has it open (between the program's and its
                // guard's turns): the FIFO reads at its end at once.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 10)));
        }
        platform::Cm108Report report{};
        std::copy(pending_.begin(), pending_.begin() + 5, report.begin());
        pending_.erase(pending_.begin(), pending_.begin() + 5);
        return report;
    }

private:
    int fd_;
    std::vector<std::uint8_t> pending_;
};

}  // namespace quarn::testing
