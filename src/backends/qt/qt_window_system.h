// SPDX-License-Identifier: GPL-3.0-or-later
// The window system on Qt 6 Widgets.
//
// The dialog and its controls are real widgets made from the program's
// control table. Handles are looked up at each call; a destroyed window's
// handle is no longer found and its widgets are deleted only once control is
// back in the event loop, never inside their own events. Timers are precise
// and chained past Qt's int range. Message boxes are ownerless and run a local
// event loop, so the dialog, its timers and posted messages keep working.
//
// Threads: the GUI thread, which is the program's, calls every member but
// postMessage, which any thread may call (a device's worker): it queues the
// message to the GUI thread, where it is delivered.
#pragma once

#include <QEventLoop>
#include <QFont>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/window_system.h"

class QLineEdit;
class QPushButton;

namespace quarn::platform {

class DialogWidget;

class QtWindowSystem final : public WindowSystem {
public:
    QtWindowSystem();  // needs a QApplication
    ~QtWindowSystem() override;
    QtWindowSystem(const QtWindowSystem&) = delete;
    QtWindowSystem& operator=(const QtWindowSystem&) = delete;

    WindowHandle createDialog(const DialogTemplate& dialogTemplate, WindowHandle owner,
                              DialogProcedure procedure) override;
    Rect mapDialogRect(WindowHandle dialog, Rect units) override;
    Size clientSize(WindowHandle window) override;
    WindowHandle createControl(WindowHandle dialog, const ControlSpec& definition) override;
    void setDefaultButton(WindowHandle dialog, int id) override;
    WindowHandle findControl(WindowHandle dialog, int id) override;
    bool exists(WindowHandle window) override;
    void setText(WindowHandle window, const std::string& text) override;
    std::string text(WindowHandle window) override;
    void enable(WindowHandle window, bool enabled) override;
    void setFocus(WindowHandle window) override;
    IconHandle loadIcon(std::string_view name, int size) override;
    void setIcon(WindowHandle window, IconSlot slot, IconHandle icon) override;
    void destroyIcon(IconHandle icon) override;
    void show(WindowHandle window) override;
    void runDialog(WindowHandle dialog) override;
    void destroy(WindowHandle window) override;
    MessageResult sendMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                              LParam lParam) override;
    void postMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                     LParam lParam) override;
    void setTimer(WindowHandle window, std::uintptr_t id, std::uint64_t periodMs) override;
    void killTimer(WindowHandle window, std::uintptr_t id) override;
    int messageBox(const std::string& text, const std::string& caption,
                   std::uint32_t style) override;
    void sleep(std::chrono::milliseconds duration) override;

    // The text box with this identifier shows describe(its text) as its
    // tooltip, kept up to date as the text changes. Set before the dialog is made.
    void describeTextBox(int id, std::function<std::string(const std::string&)> describe) {
        describers_[id] = std::move(describe);
    }

    // For screen readers, before the dialog is made. The control with this
    // identifier is captioned by the dialog's label or frame that shows
    // `caption`: a text box or button is named after it (less a closing
    // colon), while a label keeps its own text, the value it shows, as its
    // name. A caption that is a label is also the control's label on the
    // accessibility bus (labelled by).
    void captionControl(int id, std::string caption) { captions_[id] = std::move(caption); }
    // The control with this identifier is called `name`, and described so,
    // where its own text tells nothing ("...").
    void nameControl(int id, std::string name, std::string description) {
        names_[id] = {std::move(name), std::move(description)};
    }

    // Every box's text and caption as it is asked for, for the operator's log.
    void reportBoxes(
        std::function<void(const std::string& text, const std::string& caption)> report) {
        reportBox_ = std::move(report);
    }
    // No one is there to answer (no window at all): each box is reported and
    // returns at once, as a box that cannot be shown does.
    void answerBoxesUnseen() { unseenBoxes_ = true; }

    // Ends the program as the close box does, from outside (a termination
    // signal): every dialog gets the close request, and every box and
    // chooser still open is dismissed, so that nothing keeps the program up.
    // Boxes asked for afterwards return at once.
    void endOnRequest();

    // For tests and tools: the widget behind a handle, or null.
    QWidget* widget(WindowHandle window) const;
    int openMessageBoxes() const { return openBoxes_; }
    std::vector<WindowHandle> controls(WindowHandle dialog) const;  // creation order

private:
    struct LaterDeleter {
        void operator()(QObject* object) const;
    };
    struct Window {
        QPointer<QWidget> widget;
        std::unique_ptr<DialogWidget, LaterDeleter> ownedDialog;  // dialogs only
        WindowHandle parent = NO_WINDOW;
        int id = 0;
        DialogProcedure procedure;
        std::vector<WindowHandle> children;  // creation order
        QFont font;
        int baseUnitX = 0;
        int baseUnitY = 0;
        Size client;
        bool centre = false;
        bool destroying = false;
        QPointer<QEventLoop> loop;
        QPixmap bigIcon;
        QPixmap smallIcon;
        // A text given in bytes that are not UTF-8 (a Linux file name may
        // be any bytes): shown in a readable form, and read back as the
        // bytes given for as long as the widget still shows that form.
        std::string bytes;
        QString shownForBytes;
    };
    struct Timer {
        std::unique_ptr<QTimer, LaterDeleter> qtimer;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::milliseconds period{0};
    };

    // The dialog's top-level widget, its events handed to the dialog as messages.
    std::unique_ptr<DialogWidget, LaterDeleter> makeDialogWidget(WindowHandle handle,
                                                                 std::uint32_t style);
    // The widget of the control's class and style, a child of the dialog; null
    // for a class the table does not use.
    QWidget* makeControlWidget(const ControlSpec& definition, const Window& parent,
                               WindowHandle dialog, WindowHandle handle);
    QPushButton* makePushButton(const ControlSpec& definition, const Window& parent,
                                WindowHandle dialog, WindowHandle handle);
    QLineEdit* makeEditBox(const ControlSpec& definition, const Window& parent, WindowHandle dialog,
                           WindowHandle handle);
    Window* find(WindowHandle window);
    const Window* find(WindowHandle window) const;
    MessageResult deliver(WindowHandle dialog, std::uint32_t message, WParam wParam, LParam lParam);
    void sendCommand(WindowHandle dialog, WindowHandle control);
    void onTimer(WindowHandle window, std::uintptr_t id);
    void armTimer(Timer& timer);
    void linkCaptions(const Window& dialog, WindowHandle added);

    std::unordered_map<WindowHandle, Window> windows_;
    std::map<IconHandle, QPixmap> icons_;
    std::map<int, std::function<std::string(const std::string&)>> describers_;
    std::map<int, std::string> captions_;
    struct AccessibleName {
        std::string name;
        std::string description;
    };
    std::map<int, AccessibleName> names_;
    std::map<std::pair<WindowHandle, std::uintptr_t>, Timer> timers_;
    QObject poster_;  // receives posted messages on the GUI thread
    std::uint32_t nextHandle_ = 1;
    int openBoxes_ = 0;
    bool ending_ = false;
    std::function<void(const std::string&, const std::string&)> reportBox_;
    bool unseenBoxes_ = false;
};

}  // namespace quarn::platform
