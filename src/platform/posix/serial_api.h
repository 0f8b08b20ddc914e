// The system calls the serial ports make, one virtual call each, so that
// tests can make any of them fail. SerialApi itself calls the system.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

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
    // The keying guard's channel: message boundaries kept, and a peer that has
    // gone is an error to the sender rather than a SIGPIPE.
    virtual int socketPair(int fds[2]) {
        return ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
    }
    virtual pid_t fork() { return ::fork(); }
    virtual ssize_t send(int fd, const void* data, std::size_t size) {
        return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
};

}  // namespace quarn::platform
