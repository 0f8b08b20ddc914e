// SPDX-License-Identifier: GPL-3.0-or-later
// A label that paints what lies behind it itself, from a picture of it taken
// once, so that a change of its text repaints its own rectangle and nothing
// beneath. A plain label is transparent: each new text of the countdown made
// Qt repaint the dialog and both frames under it (Fusion shades a frame's
// inside, so a plain fill of the window colour would show). The picture is
// taken again when the label moves, is resized or restyled; the frames and
// the dialog behind it are assumed not to change meanwhile.
//
// Threads: the GUI thread only, as every widget.
#pragma once

#include <QLabel>
#include <QPixmap>

namespace quarn::platform {

class BackdropLabel final : public QLabel {
public:
    BackdropLabel(const QString& text, QWidget* parent);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void takeBackdrop();

    QPixmap backdrop_;
};

}  // namespace quarn::platform
