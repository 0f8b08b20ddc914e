// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialog/operator_dialog.h"

#include <chrono>

#include "dialog/control_ids.h"
#include "dialog/sender.h"

namespace quarn {

using namespace platform;

namespace {

// Builds the sender's window from a fixed table of controls and runs it until it is destroyed.
// showOperatorDialog creates the window hidden, adds icons and controls, lets the caller's handler
// initialise it by direct calls, and only then installs that handler and shows the window. From
// there dialogProcedure offers messages to the handler first and acts itself on the close box and
// on the window's destruction. The window, the handler, the end value and the icons live in
// sender.dialog, so the Sender must outlive the window.
constexpr std::uint32_t DIALOG_STYLE = WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CAPTION |
                                       WS_SYSMENU | WS_MINIMIZEBOX | DS_CENTER | DS_MODALFRAME |
                                       DS_SETFONT | DS_NOFAILCREATE | DS_3DLOOK;
static_assert(DIALOG_STYLE == 0x94CA08D4);
constexpr std::uint32_t DIALOG_EXTENDED_STYLE = WS_EX_CONTROLPARENT | WS_EX_WINDOWEDGE;
// Left, top, right and bottom in dialog units: 336 wide and 134 high, so the right edge is 405 and
// the bottom 210.
constexpr Rect DIALOG_UNITS_RECT = {69, 76, 69 + 336, 76 + 134};
constexpr const char* ICON_NAME = "icon1";
constexpr auto MESSAGE_DELAY = std::chrono::milliseconds(5);

std::uint32_t defaultStyle(ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton:
            return WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
        case ControlKind::Frame:
            return WS_CHILD | WS_VISIBLE | BS_GROUPBOX;
        case ControlKind::Label:
            return WS_CHILD | WS_VISIBLE | SS_LEFT;
        case ControlKind::TextBox:
            return WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
    }
    return WS_CHILD | WS_VISIBLE;
}

// Push buttons and frames share one window class; the BS_ type in the style is what makes a frame
// a group box.
ControlClass classOf(ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton:
        case ControlKind::Frame:
            return ControlClass::Button;
        case ControlKind::Label:
            return ControlClass::Static;
        case ControlKind::TextBox:
            return ControlClass::Edit;
    }
    return ControlClass::Static;
}

// Messages that arrive before the handler is installed get only the fixed handling. Afterwards a
// nonzero result from the handler ends the processing here, so the close box and the cleanup below
// are reached only for messages it answers with 0.
MessageResult dialogProcedure(Sender& sender, WindowHandle window, std::uint32_t message,
                              WParam wParam, LParam lParam) {
    OperatorDialog& dialog = sender.dialog;
    if (message == WM_ACTIVATE) {
        return 1;  // activation never reaches the router
    }
    std::int32_t result = 0;
    if (dialog.handlerInstalled) {
        result = dialog.handler(window, message, wParam, lParam);
    }
    if (result != 0) {
        return result;
    }
    if (message == WM_SYSCOMMAND && lowWord(wParam) == SC_CLOSE) {
        // The close box ends the dialog in either panel, also while a
        // transmission runs and Cancel is disabled.
        endDialog(sender, window, 0);
        return 1;
    }
    if (message == WM_NCDESTROY) {
        // Only the flag is cleared, not the handler itself: when the handler is what called
        // endDialog, it is still running further up the stack.
        dialog.handlerInstalled = false;
        dialog.smallIcon.reset();
        dialog.bigIcon.reset();
    }
    return 0;
}

// Part of the window is built even if some of it cannot be: a control or an
// icon that fails is simply missing.
void buildControls(Sender& sender, WindowHandle window) {
    DialogManager& windows = sender.platform.windows;
    for (const ControlRow& row : CONTROL_TABLE) {
        ControlSpec definition;
        definition.id = row.id;
        definition.controlClass = classOf(row.kind);
        definition.text = row.text;
        // The rectangle takes two corners, not a size: Start, at 80, 112 and 49 by 14, is passed
        // as 80, 112, 129, 126. The result is in pixels and depends on the window's font, so the
        // window must exist first.
        definition.pixelRect = windows.mapDialogRect(
            window, Rect{row.x, row.y, row.x + row.width, row.y + row.height});
        definition.style = controlStyle(row);
        definition.extendedStyle = controlExtendedStyle(row);
        windows.createControl(window, definition);
        // The mask leaves only the button type, so alignment bits such as BS_CENTER do not disturb
        // the comparison. In the table only Start matches.
        if (row.kind == ControlKind::PushButton &&
            (definition.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
            windows.setDefaultButton(window, row.id);
        }
    }
}

void setIcons(Sender& sender, WindowHandle window) {
    DialogManager& windows = sender.platform.windows;
    const IconHandle big = windows.loadIcon(ICON_NAME, 32);
    // Without the big icon the small one is not tried either, and the window goes on without
    // icons.
    if (big == NO_ICON) {
        return;
    }
    sender.dialog.bigIcon = OwnedIcon(windows, big);
    windows.setIcon(window, IconSlot::Big, big);
    const IconHandle small = windows.loadIcon(ICON_NAME, 16);
    if (small != NO_ICON) {
        sender.dialog.smallIcon = OwnedIcon(windows, small);
        windows.setIcon(window, IconSlot::Small, small);
    }
}

}  // namespace

// clang-format off
const std::array<ControlRow, 21> CONTROL_TABLE = {{
    {IDC_START, ControlKind::PushButton, "Start", 80, 112, 49, 14,
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON | BS_CENTER | BS_VCENTER, 0},
    {IDC_INTERVAL, ControlKind::TextBox, "...", 175, 55, 30, 14, 0, 0},
    {IDC_STATIC, ControlKind::Frame, "Enter time in seconds", 170, 45, 142, 30, 0, 0},
    {IDC_COUNTDOWN, ControlKind::Label, ".... seconds left", 210, 58, 60, 14, 0, 0},
    {IDC_PORT, ControlKind::TextBox, "1", 175, 82, 20, 14,
     WS_CHILD | WS_VISIBLE | WS_BORDER | ES_LEFT, 0},
    {IDC_SET_PORT, ControlKind::PushButton, "Set comport", 196, 82, 60, 14, 0, 0},
    {IDC_STATE, ControlKind::Label, "IDLE", 260, 115, 59, 14, 0, 0},
    {IDC_STOP, ControlKind::PushButton, "Stop", 136, 112, 49, 14, 0, 0},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 192, 112, 49, 14, 0, 0},
    {IDC_WAV_PATH, ControlKind::TextBox, "", 7, 15, 305, 14, 0, 0},
    {IDC_BROWSE, ControlKind::PushButton, "...", 315, 15, 14, 14, 0, 0},
    {IDC_WAV_LABEL, ControlKind::Label, "Wav file:", 7, 5, 98, 7, 0, 0},
    {IDC_STATIC, ControlKind::Frame, "Wav file information:", 7, 35, 322, 70, 0, 0},
    {IDC_STATIC, ControlKind::Label, "Stereo/mono", 22, 50, 70, 12, 0, 0},
    {IDC_STATIC, ControlKind::Label, "Samples per sec.", 22, 62, 70, 12, 0, 0},
    {IDC_STATIC, ControlKind::Label, "Bits per sample:", 22, 74, 70, 12, 0, 0},
    {IDC_STATIC, ControlKind::Label, "Number of samples:", 22, 86, 70, 12, 0, 0},
    {IDC_CHANNELS, ControlKind::Label, "2", 99, 50, 50, 12, 0, 0},
    {IDC_RATE, ControlKind::Label, "2", 99, 62, 50, 12, 0, 0},
    {IDC_BITS, ControlKind::Label, "2", 99, 74, 50, 12, 0, 0},
    {IDC_SAMPLES, ControlKind::Label, "2", 99, 86, 50, 12, 0, 0},
}};
// clang-format on

std::uint32_t controlStyle(const ControlRow& row) {
    // The port box gives its own style, so it gets a border but neither the tab stop nor the
    // automatic scrolling of the text box default. A row with a style of its own must name every
    // bit it wants except the two added below.
    const std::uint32_t style = row.style != 0 ? row.style : defaultStyle(row.kind);
    return style | WS_CHILD | WS_VISIBLE;
}

std::uint32_t controlExtendedStyle(const ControlRow& row) {
    // The sunken edge comes only with a text box's default style.
    if (row.kind == ControlKind::TextBox && row.style == 0) {
        return row.extendedStyle | WS_EX_CLIENTEDGE;
    }
    return row.extendedStyle;
}

// The old icon is released first, while windows_ still names the manager it came from. The source
// is left with NO_ICON, so its destructor destroys nothing; without the self-check, a self-move
// would destroy the icon it should keep.
OwnedIcon& OwnedIcon::operator=(OwnedIcon&& other) noexcept {
    if (this != &other) {
        reset();
        windows_ = other.windows_;
        icon_ = other.icon_;
        other.icon_ = NO_ICON;
    }
    return *this;
}

// May be called repeatedly: after WM_NCDESTROY has released an icon, the destructor finds NO_ICON
// and does nothing.
void OwnedIcon::reset() {
    if (windows_ != nullptr && icon_ != NO_ICON) {
        windows_->destroyIcon(icon_);
    }
    icon_ = NO_ICON;
}

std::int32_t showOperatorDialog(Sender& sender, WindowHandle owner, DialogHandler handler) {
    DialogManager& windows = sender.platform.windows;
    OperatorDialog& dialog = sender.dialog;

    DialogTemplate dialogTemplate;
    dialogTemplate.title = "";
    dialogTemplate.unitsRect = DIALOG_UNITS_RECT;
    dialogTemplate.style = DIALOG_STYLE & ~WS_VISIBLE;  // shown by the run below
    dialogTemplate.extendedStyle = DIALOG_EXTENDED_STYLE;
    dialogTemplate.fontName = "MS Sans Serif";
    dialogTemplate.fontPoints = 8;
    const WindowHandle window = windows.createDialog(
        dialogTemplate, owner,
        [&sender](WindowHandle w, std::uint32_t message, WParam wParam, LParam lParam) {
            return dialogProcedure(sender, w, message, wParam, lParam);
        });
    if (window == NO_WINDOW) {
        return 0;
    }
    dialog.window = window;
    windows.setText(window, "Dialog1");
    setIcons(sender, window);
    buildControls(sender, window);

    // The handler is not installed yet, so these two messages are handed to it directly. They come
    // after buildControls because initialisation may look up controls, which must exist by then.
    handler(window, WM_INITDIALOG, static_cast<WParam>(window), 0);
    const Size client = windows.clientSize(window);
    handler(window, WM_SIZE, SIZE_RESTORED, sizeParam(client.width, client.height));

    // The move leaves the parameter unusable, so the direct calls above have to come first. The
    // flag is set before the window is shown, so that the messages of showing it already reach the
    // handler.
    dialog.handler = std::move(handler);
    dialog.handlerInstalled = true;
    windows.show(window);
    windows.runDialog(window);
    return dialog.endValue;
}

// The result of WM_CLOSE is ignored, so the handler can react to it while the controls still exist
// but cannot keep the window open.
void endDialog(Sender& sender, WindowHandle window, std::int32_t endValue) {
    DialogManager& windows = sender.platform.windows;
    windows.sendMessage(window, WM_CLOSE, 0, 0);
    sender.dialog.endValue = endValue;
    windows.destroy(window);
}

// Having no owner, the box does not disable the dialog: timers and clicks can still reach the
// handlers before this call returns, so callers must expect state to have changed.
int showMessage(Sender& sender, const std::string& text, const std::string& caption,
                std::uint32_t style) {
    MessageBoxes& boxes = sender.platform.windows;
    boxes.sleep(MESSAGE_DELAY);
    return boxes.messageBox(text, caption, style);
}

// Works only for identifiers that occur once in the table; the rows with IDC_STATIC share theirs
// and cannot be told apart this way.
std::string controlText(Sender& sender, WindowHandle dialog, int id) {
    DialogManager& windows = sender.platform.windows;
    return windows.text(windows.findControl(dialog, id));
}

void setControlText(Sender& sender, WindowHandle dialog, int id, const std::string& text) {
    DialogManager& windows = sender.platform.windows;
    windows.setText(windows.findControl(dialog, id), text);
}

void enableControl(Sender& sender, WindowHandle dialog, int id, bool enabled) {
    DialogManager& windows = sender.platform.windows;
    windows.enable(windows.findControl(dialog, id), enabled);
}

void focusControl(Sender& sender, WindowHandle dialog, int id) {
    DialogManager& windows = sender.platform.windows;
    windows.setFocus(windows.findControl(dialog, id));
}

}  // namespace quarn
