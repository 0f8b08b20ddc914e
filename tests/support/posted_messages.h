// A window system that only collects what devices post to it, from any
// thread, for back-end tests that run without a window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/window_system.h"

namespace quarn::testing {

struct Posted {
    platform::WindowHandle window;
    std::uint32_t message;
    platform::WParam wParam;
    platform::LParam lParam;
    std::chrono::steady_clock::time_point at;
};

class PostedMessages final : public platform::WindowSystem {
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

    // Everything else is a window these tests do not have.
    platform::WindowHandle createDialog(const platform::DialogTemplate&, platform::WindowHandle,
                                        platform::DialogProcedure) override {
        return platform::NO_WINDOW;
    }
    platform::Rect mapDialogRect(platform::WindowHandle, platform::Rect) override { return {}; }
    platform::Size clientSize(platform::WindowHandle) override { return {}; }
    platform::WindowHandle createControl(platform::WindowHandle,
                                         const platform::ControlSpec&) override {
        return platform::NO_WINDOW;
    }
    void setDefaultButton(platform::WindowHandle, int) override {}
    platform::WindowHandle findControl(platform::WindowHandle, int) override {
        return platform::NO_WINDOW;
    }
    bool exists(platform::WindowHandle) override { return false; }
    void setText(platform::WindowHandle, const std::string&) override {}
    std::string text(platform::WindowHandle) override { return {}; }
    void enable(platform::WindowHandle, bool) override {}
    void setFocus(platform::WindowHandle) override {}
    platform::IconHandle loadIcon(std::string_view, int) override { return platform::NO_ICON; }
    void setIcon(platform::WindowHandle, platform::IconSlot, platform::IconHandle) override {}
    void destroyIcon(platform::IconHandle) override {}
    void show(platform::WindowHandle) override {}
    void runDialog(platform::WindowHandle) override {}
    void destroy(platform::WindowHandle) override {}
    platform::MessageResult sendMessage(platform::WindowHandle, std::uint32_t, platform::WParam,
                                        platform::LParam) override {
        return 0;
    }
    void setTimer(platform::WindowHandle, std::uintptr_t, std::uint64_t) override {}
    void killTimer(platform::WindowHandle, std::uintptr_t) override {}
    int messageBox(const std::string&, const std::string&, std::uint32_t) override {
        return platform::IDOK;
    }
    void sleep(std::chrono::milliseconds) override {}

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Posted> queue_;
};

}  // namespace quarn::testing
