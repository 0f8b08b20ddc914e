// SPDX-License-Identifier: GPL-3.0-or-later
// Watches ttyS0's DTR and RTS through the 8250 driver's list under
// /proc/tty/driver/ (proc_lines.h), never opening the port (an open raises
// them), for the end-to-end scripts.
//
//   proc_line_watch kill SIGNAL PID
//       sends SIGNAL (a number) to PID and prints how many microseconds later
//       both lines read deasserted; exit code 1 when they are still up 2 s on.
//   proc_line_watch sample OUTPUT
//       reads the lines as often as it can and writes the first state and every
//       change as "<monotonic microseconds> <dtr> <rts>", and at SIGTERM a last
//       line "samples <count>".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proc_lines.h"

namespace {

volatile sig_atomic_t stopping = 0;
void stop(int) {
    stopping = 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quarn::testing;
    if (argc == 4 && std::strcmp(argv[1], "kill") == 0) {
        const int signal = std::atoi(argv[2]);
        const pid_t pid = static_cast<pid_t>(std::atol(argv[3]));
        if (!procLines().known) {
            std::fprintf(stderr,
                         "proc_line_watch: no list of ttyS0's lines under /proc/tty/driver/\n");
            return 2;
        }
        if (::kill(pid, signal) != 0) {
            std::perror("proc_line_watch: kill");
            return 2;
        }
        const std::int64_t downUs = waitForLines([](ProcLines l) { return l.bothDown(); }, 2000000);
        std::printf("%lld\n", static_cast<long long>(downUs));
        return downUs < 0 ? 1 : 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "sample") == 0) {
        std::FILE* out = std::fopen(argv[2], "w");
        if (out == nullptr) {
            std::perror("proc_line_watch: output");
            return 2;
        }
        if (!procLines().known) {
            std::fprintf(stderr,
                         "proc_line_watch: no list of ttyS0's lines under /proc/tty/driver/\n");
            return 2;
        }
        ::signal(SIGTERM, stop);
        long long samples = 0;
        int last = -1;
        while (stopping == 0) {
            const ProcLines lines = procLines();
            ++samples;
            const int now = lines.known ? (lines.dtr ? 2 : 0) + (lines.rts ? 1 : 0) : -2;
            if (now != last) {
                std::fprintf(out, "%lld %d %d\n", static_cast<long long>(monotonicUs()),
                             lines.dtr ? 1 : 0, lines.rts ? 1 : 0);
                std::fflush(out);
                last = now;
            }
        }
        std::fprintf(out, "samples %lld\n", samples);
        std::fclose(out);
        return 0;
    }
    std::fprintf(stderr, "usage: proc_line_watch kill SIGNAL PID | sample OUTPUT\n");
    return 2;
}
