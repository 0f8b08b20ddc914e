// SPDX-License-Identifier: GPL-3.0-or-later
// Turns termination signals into a call on the GUI thread: the handler only
// writes a byte to a socket pair (safe in a signal handler); a socket
// notifier in Qt's loop reads it and calls back. The previous handlers come
// back when the watcher goes.
//
// Threads: made and destroyed on the GUI thread, which runs the callback; the
// handler runs on whichever thread the signal lands on and only writes.
#pragma once

#include <QSocketNotifier>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

namespace quarn::platform {

class SignalWatcher {
public:
    SignalWatcher(std::vector<int> watched, std::function<void(int signal)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    std::vector<int> signals_;
    std::vector<struct sigaction> previous_;
    std::function<void(int)> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quarn::platform
