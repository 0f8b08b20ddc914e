// SPDX-License-Identifier: GPL-3.0-or-later
// A window system that only collects what devices post to it, from any
// thread, for back-end tests that run without a window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "support/no_window.h"

namespace quarn::testing {

struct Posted {
    platform::WindowHandle window;
    std::uint32_t message;
    platform::WParam wParam;
    platform::LParam lParam;
    std::chrono::steady_clock::time_point at;
};

class PostedMessages final : public NoWindow {
public:
    void postMessage(platform::WindowHandle window, std::uint32_t message, platform::WParam wParam,
                     platform::LParam lParam) override {
        std::lock_guard lock(mutex_);
        queue_.push_back({window, message, wParam, lParam, std::chrono::steady_clock::now()});
        arrived_.notify_all();
    }
    std::optional<Posted> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) {
            return std::nullopt;
        }
        Posted posted = queue_.front();
        queue_.pop_front();
        return posted;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Posted> queue_;
};

}  // namespace quarn::testing
