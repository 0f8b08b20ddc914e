// SPDX-License-Identifier: GPL-3.0-or-later
// Changes the countdown and state labels of the real dialog 1000 times each,
// letting every change be painted, and prints how many paint events each
// label and each widget behind it (the frames, the dialog) received.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGroupBox>
#include <QTimer>
#include <cstdio>
#include <map>
#include <string>

#include "dialog/control_ids.h"
#include "dialog/operator_dialog.h"
#include "dialog/sender.h"
#include "backends/posix/posix_files.h"
#include "backends/qt/qt_file_chooser.h"
#include "backends/qt/qt_window_system.h"
#include "support/no_devices.h"

using namespace quarn;
using namespace quarn::platform;

namespace {

constexpr int CHANGES = 1000;

// Counts paint events by the widget they were sent to, so one filter can serve the label, the
// frames and the dialog at once.
class PaintCounter final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++counts[watched];
        }
        // False lets the event go on to the widget; true would swallow it and nothing would be
        // painted.
        return false;
    }
    // Reading a widget that got no paint through operator[] adds it with 0, so the report needs no
    // lookup check.
    std::map<QObject*, int> counts;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QtWindowSystem windows;
    quarn::testing::NoPorts serial;
    PosixFiles files;
    QtFileChooser chooser{windows};
    quarn::testing::NoWaveOutput waveOutput;
    Platform platform{windows, serial, files, chooser, waveOutput};
    Sender sender(platform);
    // A zero timer fires only once events are processed, so the body runs from inside
    // showOperatorDialog below, when sender.dialog.window can be read.
    QTimer::singleShot(0, [&] {
        const WindowHandle dialog = sender.dialog.window;
        QWidget* dialogWidget = windows.widget(dialog);
        // Whatever the first show paints is not counted.
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
        }
        PaintCounter counter;
        dialogWidget->installEventFilter(&counter);
        const auto frames = dialogWidget->findChildren<QGroupBox*>();
        for (QGroupBox* frame : frames) {
            frame->installEventFilter(&counter);
        }
        for (const auto& [id, name] :
             {std::pair{IDC_COUNTDOWN, "countdown"}, std::pair{IDC_STATE, "state"}}) {
            const WindowHandle label = windows.findControl(dialog, id);
            QWidget* labelWidget = windows.widget(label);
            labelWidget->installEventFilter(&counter);
            // The dialog and the frames stay filtered through both passes; clearing here keeps the
            // first label's paints out of the second label's figures.
            counter.counts.clear();
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < CHANGES; ++i) {
                // The text must differ at every step, as QLabel ignores a text it already shows:
                // the countdown goes from "1000 seconds left" at i = 0 to "1 seconds left" at i =
                // 999, and the state alternates.
                windows.setText(label, id == IDC_COUNTDOWN
                                           ? std::to_string(1000 - i) + " seconds left"
                                           : (i % 2 == 0 ? "TRANSMITTING" : "IDLE"));
                // Without an immediate repaint Qt would merge the pending updates, and many
                // changes could end in a single paint.
                labelWidget->repaint();  // painted now, as the next tick would find it
            }
            // Covers setting the text as well as painting it: 250 ms in all would print as 0.250
            // ms each.
            const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            std::printf(
                "%d changes of the %s label (%.1f ms, %.3f ms each): label painted %d, "
                "dialog %d",
                CHANGES, name, ms, ms / CHANGES, counter.counts[labelWidget],
                counter.counts[dialogWidget]);
            for (QGroupBox* frame : frames) {
                std::printf(", frame \"%s\" %d", frame->title().toUtf8().constData(),
                            counter.counts[frame]);
            }
            std::printf("\n");
            labelWidget->removeEventFilter(&counter);
        }
        windows.destroy(dialog);
    });
    // The handler answers 0 to every message and does nothing else, so the router's handling adds
    // no label changes to the count.
    showOperatorDialog(
        sender, NO_WINDOW,
        [](WindowHandle, std::uint32_t, WParam, LParam) -> MessageResult { return 0; });
    return 0;
}
