// SPDX-License-Identifier: GPL-3.0-or-later
// The top-level widget of a dialog. Qt's dialog keyboard handling gives Tab,
// Shift+Tab and Enter; Escape, the close request, activation and minimising
// are handed to the window system as messages, never acted on here: the
// dialog ends only when the program destroys it.
//
// Threads: the GUI thread only, as every widget.
#pragma once

#include <QDialog>
#include <functional>

namespace quarn::platform {

class DialogWidget final : public QDialog {
    Q_OBJECT

public:
    struct Hooks {
        std::function<void()> escape;
        std::function<void()> closeRequest;
        std::function<void(bool active)> activation;
        std::function<void(bool minimized)> sizeChange;
        std::function<bool()> keyboardBlocked;  // while a message box is open
    };

    explicit DialogWidget(Hooks hooks);

    // Every control of the dialog passes its keys through here first.
    void watchKeys(QWidget* control) { control->installEventFilter(this); }

public slots:
    void reject() override {}
    void accept() override {}
    void done(int) override {}

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool isDialogKey(const QEvent* event) const;
    Hooks hooks_;
};

}  // namespace quarn::platform
