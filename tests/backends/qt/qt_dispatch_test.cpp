// SPDX-License-Identifier: GPL-3.0-or-later
// An exception out of the program's handling of a message must not end the
// program: Qt would, were it to cross the slot that delivered the message.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/qt/qt_window_system.h"
#include "support/captured_stderr.h"

namespace quarn::platform {
namespace {

// Lets the handler tell the test's own messages from those the dialog receives in the course of
// its life, which it ignores.
constexpr std::uint32_t WM_TEST = 0x8001;

TEST(QtDispatch, AnExceptionFromAHandlerIsLoggedAndTheLoopGoesOn) {
    QtWindowSystem windows;
    std::vector<WParam> handled;
    DialogTemplate dialogTemplate;
    dialogTemplate.unitsRect = {0, 0, 100, 50};
    const WindowHandle dialog = windows.createDialog(
        dialogTemplate, NO_WINDOW, [&](WindowHandle, std::uint32_t message, WParam wParam, LParam) {
            if (message == WM_TEST) {
                // The throw comes before the message is recorded, so the list can equal {2} only
                // if the first message failed and the second got through.
                if (wParam == 1) {
                    throw std::runtime_error("no such file");
                }
                handled.push_back(wParam);
            }
            return MessageResult{0};
        });
    ::testing::internal::CaptureStderr();
    // Both messages are posted before any events are processed, so the second is already waiting
    // when the first one throws.
    windows.postMessage(dialog, WM_TEST, 1, 0);
    windows.postMessage(dialog, WM_TEST, 2, 0);
    QElapsedTimer waited;
    waited.start();
    // Ends as soon as the second message is handled. The limit of five seconds turns a lost
    // message into a failed check instead of a hang.
    while (handled.empty() && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    // The times are taken out so that the log line can be compared whole.
    const std::string log =
        quarn::testing::withoutLogTimes(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(handled, std::vector<WParam>{2}) << "the next message is handled";
    EXPECT_EQ(log, "quarn-sender: a message to the dialog failed: no such file\n");
    EXPECT_TRUE(windows.exists(dialog));
    windows.destroy(dialog);
}

}  // namespace
}  // namespace quarn::platform
