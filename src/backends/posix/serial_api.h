// SPDX-License-Identifier: GPL-3.0-or-later
// The system calls the serial ports make, one virtual call each, so that
// tests can make any of them fail. SerialApi itself calls the system.
//
// Threads: whoever owns the ports calls it; it keeps nothing of its own.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace quarn::platform {

class SerialApi {
public:
    virtual ~SerialApi() = default;
    virtual int open(const char* path) {
        // Not blocking for carrier, not becoming our controlling terminal.
        return ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    virtual int lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }
    virtual int exclusive(int fd, bool on) { return ::ioctl(fd, on ? TIOCEXCL : TIOCNXCL); }
    virtual int getLines(int fd, int* bits) { return ::ioctl(fd, TIOCMGET, bits); }
    virtual int setLines(int fd, int bits) { return ::ioctl(fd, TIOCMBIS, &bits); }
    virtual int clearLines(int fd, int bits) { return ::ioctl(fd, TIOCMBIC, &bits); }
    virtual int close(int fd) { return ::close(fd); }
    virtual int getAttributes(int fd, termios* settings) { return ::tcgetattr(fd, settings); }
    virtual int setAttributes(int fd, const termios& settings) {
        return ::tcsetattr(fd, TCSANOW, &settings);
    }
    // The keying guard's channel: message boundaries kept, and a peer that has
    // gone is an error to the sender rather than a SIGPIPE.
    virtual int socketPair(int fds[2]) {
        return ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
    }
    virtual pid_t fork() { return ::fork(); }
    virtual ssize_t send(int fd, const void* data, std::size_t size) {
        return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // One message carrying a descriptor (SCM_RIGHTS).
    virtual ssize_t sendDescriptor(int fd, const void* data, std::size_t size, int passed) {
        iovec part{const_cast<void*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &passed, sizeof passed);
        return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
};

}  // namespace quarn::platform
