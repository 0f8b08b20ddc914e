// SPDX-License-Identifier: GPL-3.0-or-later
// A window system with no window: every dialog, control, timer and box call
// does nothing. A test double derives from it and overrides the one contract
// it stands in for (a device's poster, say).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/window_system.h"

namespace quarn::testing {

// Answers window calls with fixed, empty results and keeps no state, so calls may come in any
// order and from any thread. Creating or finding a window gives NO_WINDOW and exists() says false,
// so the answers agree with one another: nothing was made and nothing is there. Since nothing is
// remembered, text() stays empty even after setText(). A derived double replaces just the calls
// its test looks at, as PostedMessages does with postMessage().
class NoWindow : public platform::WindowSystem {
public:
    platform::WindowHandle createDialog(const platform::DialogTemplate&, platform::WindowHandle,
                                        platform::DialogProcedure) override {
        return platform::NO_WINDOW;
    }
    // The given rectangle is not passed through: the result is value-initialised, whatever came
    // in.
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
    // Returns at once instead of running a message loop, so a caller goes straight on to whatever
    // follows the dialog.
    void runDialog(platform::WindowHandle) override {}
    void destroy(platform::WindowHandle) override {}
    platform::MessageResult sendMessage(platform::WindowHandle, std::uint32_t, platform::WParam,
                                        platform::LParam) override {
        return 0;
    }
    void setTimer(platform::WindowHandle, std::uintptr_t, std::uint64_t) override {}
    void killTimer(platform::WindowHandle, std::uintptr_t) override {}
    // Answers as if the operator had pressed OK, whichever buttons the flags ask for.
    int messageBox(const std::string&, const std::string&, std::uint32_t) override {
        return platform::IDOK;
    }
    // Does not wait, so code that pauses between steps runs through without delay.
    void sleep(std::chrono::milliseconds) override {}
    // The message is dropped; a test that waits for device messages needs an override that keeps
    // them.
    void postMessage(platform::WindowHandle, std::uint32_t, platform::WParam,
                     platform::LParam) override {}
};

}  // namespace quarn::testing
