// SPDX-License-Identifier: GPL-3.0-or-later
// Samples a serial port's DTR and RTS every millisecond and writes each
// change as "<realtime microseconds> <dtr> <rts>", until SIGTERM. It deasserts
// both lines once after opening, because opening a terminal raises them.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {
volatile sig_atomic_t stopping = 0;
void stop(int) { stopping = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: line_sampler DEVICE OUTPUT\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::FILE* out = std::fopen(argv[2], "w");
    if (fd < 0 || out == nullptr) {
        std::perror("line_sampler");
        return 1;
    }
    int both = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &both);
    ::signal(SIGTERM, stop);
    int last = -1;
    const timespec period{0, 1000000};
    while (stopping == 0) {
        int bits = 0;
        if (::ioctl(fd, TIOCMGET, &bits) == 0) {
            const int lines = bits & (TIOCM_DTR | TIOCM_RTS);
            if (lines != last) {
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                std::fprintf(out, "%lld %d %d\n",
                             static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000,
                             (lines & TIOCM_DTR) != 0, (lines & TIOCM_RTS) != 0);
                std::fflush(out);
                last = lines;
            }
        }
        clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
    }
    std::fclose(out);
    ::close(fd);
    return 0;
}
