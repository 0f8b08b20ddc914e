// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/crash_unkey.h"

#include <signal.h>

#include <array>
#include <atomic>

namespace quarn::platform {

namespace {

// A descriptor and what brings it to idle. The handler reads `fd` first and
// the action only when it holds a descriptor: the action is written while
// the slot is claimed (CLAIMED) and published with the descriptor.
struct Slot {
    std::atomic<int> fd{-1};  // -1 when empty
    IdleAction idle;
};
constexpr int EMPTY = -1;
constexpr int CLAIMED = -2;
std::array<Slot, 8> watched;
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::array CRASH_SIGNALS = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void onCrash(int signal) {
    for (const Slot& slot : watched) {
        const int fd = slot.fd.load(std::memory_order_acquire);
        if (fd >= 0) {
            bringToIdle(slot.idle, fd);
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

void watchPortForCrash(int fd, const IdleAction& idle) {
    install();
    for (Slot& slot : watched) {
        int empty = EMPTY;
        if (slot.fd.compare_exchange_strong(empty, CLAIMED)) {
            slot.idle = idle;
            slot.fd.store(fd, std::memory_order_release);
            return;
        }
    }
}

void forgetPortForCrash(int fd) {
    for (Slot& slot : watched) {
        int expected = fd;
        slot.fd.compare_exchange_strong(expected, EMPTY);
    }
}

}  // namespace quarn::platform
