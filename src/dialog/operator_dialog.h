// SPDX-License-Identifier: GPL-3.0-or-later
// The operator dialog: the program's one window, its 21 controls, how it runs
// and ends, and the message-box convention every report goes through.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/window_system.h"

namespace quarn {

struct Sender;
using platform::WindowHandle;

// The event router's contract: the four values of a message, a result.
using DialogHandler =
    std::function<std::int32_t(WindowHandle, std::uint32_t, platform::WParam, platform::LParam)>;

enum class ControlKind { PushButton, Frame, Label, TextBox };

struct ControlRow {
    int id;
    ControlKind kind;
    const char* text;
    int x, y, width, height;  // dialog units
    std::uint32_t style;      // 0: the kind's default
    std::uint32_t extendedStyle;
};

// Creation order, which is also the tab order.
extern const std::array<ControlRow, 21> CONTROL_TABLE;

// The style a row's control is created with, and its extended style.
std::uint32_t controlStyle(const ControlRow& row);
std::uint32_t controlExtendedStyle(const ControlRow& row);

// An icon the dialog owns; destroyed with the window.
class OwnedIcon {
public:
    OwnedIcon() = default;
    OwnedIcon(platform::DialogManager& windows, platform::IconHandle icon)
        : windows_(&windows), icon_(icon) {}
    OwnedIcon(const OwnedIcon&) = delete;
    OwnedIcon& operator=(const OwnedIcon&) = delete;
    OwnedIcon(OwnedIcon&& other) noexcept { *this = std::move(other); }
    OwnedIcon& operator=(OwnedIcon&& other) noexcept;
    ~OwnedIcon() { reset(); }
    void reset();
    platform::IconHandle get() const { return icon_; }

private:
    platform::DialogManager* windows_ = nullptr;
    platform::IconHandle icon_ = platform::NO_ICON;
};

struct OperatorDialog {
    WindowHandle window = platform::NO_WINDOW;
    DialogHandler handler;  // installed just before the window is first shown
    bool handlerInstalled = false;
    std::int32_t endValue = 0;
    OwnedIcon bigIcon;
    OwnedIcon smallIcon;
};

// Builds the hidden window with its icon and controls, lets the handler
// initialise it, shows it and runs it until the window is gone. Returns the
// end value given to endDialog (0 if none).
std::int32_t showOperatorDialog(Sender& sender, WindowHandle owner, DialogHandler handler);

// Ends the dialog: WM_CLOSE, WM_DESTROY and WM_NCDESTROY have reached the
// handler when this returns, and the window is gone.
void endDialog(Sender& sender, WindowHandle window, std::int32_t endValue);

// The caption of the program's reports and the style of a failure box: an
// OK button and the stop icon.
constexpr const char* PROGRAM_CAPTION = "QUARN sender";
constexpr std::uint32_t ERROR_BOX_STYLE = platform::MB_OK | platform::MB_ICONHAND;

// Every report to the operator: a box with no owner, shown 5 ms after it is
// asked for. Returns the button pressed.
int showMessage(Sender& sender, const std::string& text, const std::string& caption,
                std::uint32_t style);

// Control access by identifier; a control that is missing is left alone.
std::string controlText(Sender& sender, WindowHandle dialog, int id);
void setControlText(Sender& sender, WindowHandle dialog, int id, const std::string& text);
void enableControl(Sender& sender, WindowHandle dialog, int id, bool enabled);
void focusControl(Sender& sender, WindowHandle dialog, int id);

}  // namespace quarn
