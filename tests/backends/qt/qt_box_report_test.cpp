// SPDX-License-Identifier: GPL-3.0-or-later
// Boxes as the operator's log sees them: every box is reported with its text
// and caption; with no one to answer (headless) it returns at once and no
// box window is left open.
#include <gmock/gmock.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "backends/qt/qt_window_system.h"

namespace quarn::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Only visible boxes count: a box that was answered may still exist as a hidden top-level widget,
// and it must not pass for one left open.
std::vector<QMessageBox*> openBoxWindows() {
    std::vector<QMessageBox*> open;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(top); box != nullptr && box->isVisible()) {
            open.push_back(box);
        }
    }
    return open;
}

TEST(QtBoxReportTest, AShownBoxIsReportedBeforeItWaitsForItsAnswer) {
    QtWindowSystem windows;
    std::vector<std::pair<std::string, std::string>> reported;
    windows.reportBoxes([&](const std::string& text, const std::string& caption) {
        reported.emplace_back(text, caption);
    });
    std::size_t openWhenReported = 0;
    // The timer is armed before messageBox(), which returns only once the box is answered. It
    // fires in the event loop that runs meanwhile, counts the open boxes and accepts each, which
    // gives IDOK. Without it the call would wait for good.
    QTimer::singleShot(50, [&] {
        openWhenReported = openBoxWindows().size();
        for (QMessageBox* box : openBoxWindows()) {
            box->accept();
        }
    });
    EXPECT_EQ(windows.messageBox("Comport not yet selected or already open by another application",
                                 "Comport", MB_OK | MB_ICONHAND),
              IDOK);
    EXPECT_EQ(openWhenReported, 1u);
    EXPECT_THAT(reported,
                ElementsAre(Pair("Comport not yet selected or already open by another application",
                                 "Comport")));
}

TEST(QtBoxReportTest, UnseenBoxesAreReportedAndAnsweredAtOnce) {
    QtWindowSystem windows;
    std::vector<std::string> reported;
    windows.reportBoxes(
        [&](const std::string& text, const std::string&) { reported.push_back(text); });
    // No timer answers a box in this test, so a box that still waited would hang the loop below at
    // its first text.
    windows.answerBoxesUnseen();
    for (const char* text : {"Time interval too short!", "Error opening waveform audio device!"}) {
        EXPECT_EQ(windows.messageBox(text, "", MB_OK), IDOK);
        EXPECT_TRUE(openBoxWindows().empty());
        // The window system's own count of open boxes must agree with the widgets Qt knows:
        // neither may hold a box after the call.
        EXPECT_EQ(windows.openMessageBoxes(), 0);
    }
    EXPECT_THAT(reported,
                ElementsAre("Time interval too short!", "Error opening waveform audio device!"));
}

}  // namespace
}  // namespace quarn::platform
