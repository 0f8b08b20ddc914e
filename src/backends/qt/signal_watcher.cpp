// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/qt/signal_watcher.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quarn::platform {

namespace {

// Passes signals into Qt's event loop through one socket pair shared by the whole process. The
// constructor makes the pair, connects the notifier and only then installs the handlers; the
// destructor restores the saved actions. The pair stays open, so a later watcher reuses it.
int pipeEnds[2] = {-1, -1};  // written by the handler, read by the notifier

extern "C" void onSignalArrived(int signal) {
    // write may change errno, which the interrupted code might be about to check.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(pipeEnds[0], &number, 1);
    errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher(std::vector<int> watched, std::function<void(int)> onSignal)
    : signals_(std::move(watched)), onSignal_(std::move(onSignal)) {
    if (pipeEnds[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0) {
        // previous_ stays empty here, so the destructor restores nothing.
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[1], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        unsigned char number = 0;
        // One activation may cover several queued bytes; the non-blocking read ends the loop once
        // they are drained.
        while (::read(pipeEnds[1], &number, 1) == 1) {
            onSignal_(number);
        }
    });
    for (const int signal : signals_) {
        struct sigaction action {};
        action.sa_handler = onSignalArrived;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction old {};
        ::sigaction(signal, &action, &old);
        previous_.push_back(old);
    }
}

SignalWatcher::~SignalWatcher() {
    for (std::size_t i = 0; i < previous_.size(); ++i) {
        ::sigaction(signals_[i], &previous_[i], nullptr);
    }
}

}  // namespace quarn::platform
