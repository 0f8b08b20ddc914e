// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/qt/backdrop_label.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

namespace quarn::platform {

BackdropLabel::BackdropLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // Every pixel of the rectangle is painted here: Qt paints nothing behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

bool BackdropLabel::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
        case QEvent::ParentChange:
            backdrop_ = QPixmap();
            break;
        default:
            break;
    }
    return QLabel::event(event);
}

// The dialog's background and the siblings below the label (the frames), as
// they are painted in the label's rectangle.
void BackdropLabel::takeBackdrop() {
    const qreal ratio = devicePixelRatioF();
    backdrop_ = QPixmap(size() * ratio);
    backdrop_.setDevicePixelRatio(ratio);
    backdrop_.fill(Qt::transparent);
    QWidget* parent = parentWidget();
    if (parent == nullptr) {
        return;
    }
    parent->render(&backdrop_, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
    for (QObject* child : parent->children()) {
        if (child == this) {
            break;  // children are in stacking order: the rest lie above the label
        }
        auto* sibling = qobject_cast<QWidget*>(child);
        if (sibling == nullptr || !sibling->isVisible() || sibling->isWindow()) {
            continue;
        }
        const QRect overlap = sibling->geometry() & geometry();
        if (overlap.isEmpty()) {
            continue;
        }
        sibling->render(&backdrop_, overlap.topLeft() - pos(),
                        QRegion(overlap.translated(-sibling->pos())),
                        QWidget::DrawChildren);  // its own background would wipe the ones below
    }
}

void BackdropLabel::paintEvent(QPaintEvent* event) {
    if (backdrop_.isNull() || backdrop_.devicePixelRatio() != devicePixelRatioF()) {
        takeBackdrop();
    }
    {
        QPainter painter(this);
        painter.setClipRegion(event->region());
        painter.drawPixmap(0, 0, backdrop_);
    }
    QLabel::paintEvent(event);
}

}  // namespace quarn::platform
