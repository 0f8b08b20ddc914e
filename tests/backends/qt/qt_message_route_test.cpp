// SPDX-License-Identifier: GPL-3.0-or-later
// Qt's own messages as the log writes them: its prefix, "Qt: " and the
// severity of each kind, for the journal.
#include "backends/qt/qt_message_route.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>

#include "support/captured_stderr.h"

namespace quarn::platform {
namespace {

Q_LOGGING_CATEGORY(xcbCategory, "qt.qpa.xcb")

TEST(QtMessageRoute, QtsMessagesAreLinesOfTheLogWithTheirSeverity) {
    quarn::testing::CapturedStderr captured;
    captured.journalStream(quarn::testing::CapturedStderr::stream());
    routeQtMessages();
    qWarning("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'");
    qCritical("a critical one\nof two lines");
    qInfo("an info");
    qCWarning(xcbCategory, "could not connect to display :9");
    qInstallMessageHandler(nullptr);  // Qt's own again, for the other tests
    EXPECT_EQ(captured.text(),
              "<4>quarn-sender: Qt: QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to "
              "'/tmp/runtime-root'\n"
              "<3>quarn-sender: Qt: a critical one\\nof two lines\n"
              "<6>quarn-sender: Qt: an info\n"
              "<4>quarn-sender: Qt: qt.qpa.xcb: could not connect to display :9\n");
}

}  // namespace
}  // namespace quarn::platform
