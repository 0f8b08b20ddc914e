// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/qt/dialog_widget.h"

#include <QCloseEvent>
#include <QKeyEvent>

namespace quarn::platform {

// Turns a dialog's key, activation, close and minimise events into calls of the hooks, each tested
// first because it may be empty. Keys are stopped in two places by the same test: eventFilter()
// for the watched controls, event() for the dialog itself.
DialogWidget::DialogWidget(Hooks hooks) : hooks_(std::move(hooks)) {}

bool DialogWidget::isDialogKey(const QEvent* event) const {
    // Qt sends ShortcutOverride ahead of KeyPress, so both must match for a blocked key to be
    // stopped entirely.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) {
        return false;
    }
    switch (static_cast<const QKeyEvent*>(event)->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            return true;
        default:
            return false;
    }
}

bool DialogWidget::eventFilter(QObject* watched, QEvent* event) {
    // The dialog's keyboard interface is not offered while a box is open.
    if (isDialogKey(event) && hooks_.keyboardBlocked && hooks_.keyboardBlocked()) {
        event->accept();
        // True ends delivery: the control never sees the key.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

bool DialogWidget::event(QEvent* event) {
    if (isDialogKey(event) && hooks_.keyboardBlocked && hooks_.keyboardBlocked()) {
        event->accept();
        return true;
    }
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
        if (hooks_.activation) {
            hooks_.activation(event->type() == QEvent::WindowActivate);
        }
    }
    return QDialog::event(event);
}

void DialogWidget::keyPressEvent(QKeyEvent* event) {
    // Only a bare Escape counts; with a modifier it goes on to QDialog.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        if (hooks_.escape) {
            hooks_.escape();
        }
        return;
    }
    QDialog::keyPressEvent(event);  // Enter: the focused push button, or else the default one
}

void DialogWidget::closeEvent(QCloseEvent* event) {
    // Qt hides a widget whose close event stays accepted, so it is refused before the hook is
    // asked.
    event->ignore();
    if (hooks_.closeRequest) {
        hooks_.closeRequest();
    }
}

void DialogWidget::changeEvent(QEvent* event) {
    // Qt has already changed the state here, so restoring reports false.
    if (event->type() == QEvent::WindowStateChange && hooks_.sizeChange) {
        hooks_.sizeChange(isMinimized());
    }
    QDialog::changeEvent(event);
}

}  // namespace quarn::platform
