// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog and its controls as the program uses them: a hidden dialog
// built from a template, its controls, texts, enable and focus, icons, the
// run of the dialog until its window is gone, and sent messages.
//
// Called on the program's one thread only. Messages reach the program only
// through the dialog procedure given to createDialog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/messages.h"

namespace quarn::platform {

// Called for every message of a dialog; nonzero marks the message handled.
using DialogProcedure =
    std::function<MessageResult(WindowHandle, std::uint32_t message, WParam, LParam)>;

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

struct DialogTemplate {
    std::string title;
    Rect unitsRect;  // position and client size in dialog units
    std::uint32_t style = 0;
    std::uint32_t extendedStyle = 0;
    std::string fontName;  // a stand-in is used where the platform lacks it
    int fontPoints = 8;
};

// The standard control classes.
enum class ControlClass { Button, Static, Edit };

struct ControlSpec {
    int id = 0;
    ControlClass controlClass = ControlClass::Static;
    std::string text;
    Rect pixelRect;  // in the dialog's client area
    std::uint32_t style = 0;
    std::uint32_t extendedStyle = 0;
};

using IconHandle = std::uint32_t;
constexpr IconHandle NO_ICON = 0;
enum class IconSlot { Big, Small };

class DialogManager {
public:
    virtual ~DialogManager() = default;

    // A hidden dialog with no controls; NO_WINDOW when it cannot be made.
    // The client area is the template's size; DS_CENTER centres the window on
    // the screen's work area when it is shown. As the dialog manager does
    // during creation, the procedure gets WM_INITDIALOG (wParam 0: no control
    // to focus yet; lParam 0) before this returns.
    virtual WindowHandle createDialog(const DialogTemplate& dialogTemplate, WindowHandle owner,
                                      DialogProcedure procedure) = 0;
    // Dialog units of the dialog's font to client pixels, corner by corner.
    virtual Rect mapDialogRect(WindowHandle dialog, Rect units) = 0;
    virtual Size clientSize(WindowHandle window) = 0;
    // A child control with the dialog's font; NO_WINDOW when it cannot be made.
    virtual WindowHandle createControl(WindowHandle dialog, const ControlSpec& definition) = 0;
    virtual void setDefaultButton(WindowHandle dialog, int id) = 0;
    virtual WindowHandle findControl(WindowHandle dialog, int id) = 0;
    virtual bool exists(WindowHandle window) = 0;

    virtual void setText(WindowHandle window, const std::string& text) = 0;
    virtual std::string text(WindowHandle window) = 0;  // whole, whatever its length
    virtual void enable(WindowHandle window, bool enabled) = 0;
    virtual void setFocus(WindowHandle window) = 0;

    // An icon from the program's resources, found by name without regard to
    // case and made at the given size; NO_ICON when there is none.
    virtual IconHandle loadIcon(std::string_view name, int size) = 0;
    virtual void setIcon(WindowHandle window, IconSlot slot, IconHandle icon) = 0;
    virtual void destroyIcon(IconHandle icon) = 0;

    virtual void show(WindowHandle window) = 0;
    // Runs the dialog's message loop, with its keyboard interface (Tab,
    // Shift+Tab, Enter, Escape), until the window no longer exists. Blocks
    // while no message is waiting.
    virtual void runDialog(WindowHandle dialog) = 0;
    // The window gets WM_DESTROY, its controls go, then it gets WM_NCDESTROY;
    // all before this returns. Its timers and the messages posted to it go
    // with it.
    virtual void destroy(WindowHandle window) = 0;

    // To a dialog: its procedure's result. To a push button, BM_CLICK clicks
    // it as the operator would: an enabled button sends its command.
    virtual MessageResult sendMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                                      LParam lParam) = 0;
};

}  // namespace quarn::platform
