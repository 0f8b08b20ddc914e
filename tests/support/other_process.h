// SPDX-License-Identifier: GPL-3.0-or-later
// Another process that takes something (a file, a port) and holds it until
// this object goes, as another program on the machine would.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quarn::testing {

class OtherProcess {
public:
    // `take` runs in the child; its result tells whether it holds the thing.
    explicit OtherProcess(const std::function<bool()>& take) {
        if (::pipe(ready_) != 0 || ::pipe(release_) != 0) {
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            const char held = take() ? 'y' : 'n';
            (void)!::write(ready_[1], &held, 1);
            char go = 0;
            (void)!::read(release_[0], &go, 1);
            ::_exit(0);
        }
        char held = 0;
        holds_ = child_ > 0 && ::read(ready_[0], &held, 1) == 1 && held == 'y';
    }
    ~OtherProcess() { release(); }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    bool holds() const { return holds_; }
    // Lets go and waits until the process has gone.
    void release() {
        if (child_ > 0) {
            (void)!::write(release_[1], "x", 1);
            int status = 0;
            ::waitpid(child_, &status, 0);
            child_ = -1;
        }
        for (int* fd : {&ready_[0], &ready_[1], &release_[0], &release_[1]}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

private:
    pid_t child_ = -1;
    bool holds_ = false;
    int ready_[2] = {-1, -1};
    int release_[2] = {-1, -1};
};

}  // namespace quarn::testing
