// SPDX-License-Identifier: GPL-3.0-or-later
// The system calls the CM108 keying makes, one virtual call each, so that
// tests can stand a FIFO in for a hidraw device. HidApi itself calls the
// system.
//
// Threads: whoever owns the interfaces calls it; it keeps nothing of its own.
#pragma once

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quarn::platform {

// What a path names, as far as telling a hidraw device goes.
struct HidNode {
    enum class Kind { Missing, Regular, CharDevice, Other };
    Kind kind = Kind::Missing;
    unsigned major = 0;  // CharDevice: its device number
    unsigned minor = 0;
    int error = 0;  // Missing: why stat failed
};

class HidApi {
public:
    virtual ~HidApi() = default;
    virtual HidNode node(const char* path) {
        struct stat status {};
        HidNode found;
        if (::stat(path, &status) != 0) {
            found.error = errno;
            return found;
        }
        found.kind = S_ISREG(status.st_mode)   ? HidNode::Kind::Regular
                     : S_ISCHR(status.st_mode) ? HidNode::Kind::CharDevice
                                               : HidNode::Kind::Other;
        found.major = ::major(status.st_rdev);
        found.minor = ::minor(status.st_rdev);
        return found;
    }
    // Only written to: the GPIO is set by output reports.
    virtual int open(const char* path) { return ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC); }
    // The bus, vendor and product of an open hidraw device (HIDIOCGRAWINFO).
    virtual int rawInfo(int fd, hidraw_devinfo* info) { return ::ioctl(fd, HIDIOCGRAWINFO, info); }
    virtual int lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }
    virtual ssize_t write(int fd, const void* data, std::size_t size) {
        return ::write(fd, data, size);
    }
    virtual int close(int fd) { return ::close(fd); }
};

}  // namespace quarn::platform
