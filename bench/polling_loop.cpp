// SPDX-License-Identifier: GPL-3.0-or-later
// Reference for the idle wake-up figure: a window whose message loop polls,
// sleeping 1 ms whenever its queue is empty, as a loop that never waits for
// the next message does.
#include <QApplication>
#include <QLabel>
#include <chrono>
#include <thread>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel window("polling loop");
    window.show();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
