// SPDX-License-Identifier: GPL-3.0-or-later
// The reference for the start-up figure (bench/startup_beside_qt.sh): the
// least a Qt Widgets program does to show a dialog with a few texts, one
// label a row, in Qt's default font and layout, with no sound, no port and
// no log. It runs until it is ended by a signal.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>
#include <array>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("bare dialog"));
    QVBoxLayout rows(&dialog);
    // After the dialog and its layout, so that they go first: a child that
    // ends takes itself off its parent.
    std::array<QLabel, 4> labels;
    const std::array<QString, 4> texts = {
        QStringLiteral("Wav file:"), QStringLiteral("Enter time in seconds"),
        QStringLiteral(".... seconds left"), QStringLiteral("IDLE")};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        labels[i].setText(texts[i]);
        rows.addWidget(&labels[i]);
    }
    dialog.show();
    return QApplication::exec();
}
