#include "backends/posix/crash_unkey.h"

#include <signal.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>

namespace quarn::platform {

namespace {

// Read by the signal handler: lock-free slots, -1 when empty.
std::atomic<int> watched[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::array CRASH_SIGNALS = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void onCrash(int signal) {
    for (const std::atomic<int>& slot : watched) {
        const int fd = slot.load();
        if (fd >= 0) {
            int both = TIOCM_DTR | TIOCM_RTS;
            // Async-signal-safe: glibc's ioctl is the bare system call, which
            // takes no lock (POSIX's list leaves device control out altogether).
            ::ioctl(fd, TIOCMBIC, &both);
        }
    }
    // The handler was installed to run once: the signal's own action follows.
    ::raise(signal);
}

// Takes each crash signal whose action is still the default one: a sanitizer
// or a debugger that handles it keeps it.
void install() {
    for (const int signal : CRASH_SIGNALS) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL ||
            (previous.sa_flags & SA_SIGINFO) != 0) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onCrash;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

void watchPortForCrash(int fd) {
    install();
    for (std::atomic<int>& slot : watched) {
        int empty = -1;
        if (slot.compare_exchange_strong(empty, fd)) {
            return;
        }
    }
}

void forgetPortForCrash(int fd) {
    for (std::atomic<int>& slot : watched) {
        int expected = fd;
        slot.compare_exchange_strong(expected, -1);
    }
}

}  // namespace quarn::platform
