// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/qt/qt_message_route.h"

#include <QString>
#include <QtGlobal>
#include <cstring>
#include <string>

#include "platform/log.h"

namespace quarn::platform {

namespace {

// Translates Qt's message type into a severity and writes one log line; routeQtMessages() installs
// it for the whole process.
void toLog(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    Severity severity = Severity::Info;
    switch (type) {
        case QtWarningMsg:
            severity = Severity::Warning;
            break;
        case QtCriticalMsg:
        case QtFatalMsg:
            severity = Severity::Error;
            break;
        case QtDebugMsg:
        case QtInfoMsg:
            break;
    }
    // Qt's own form: a category other than the default before the text.
    const bool named = context.category != nullptr && std::strcmp(context.category, "default") != 0;
    // A warning "x" in category "qt.qpa" becomes "Qt: qt.qpa: x"; a null or default category adds
    // nothing.
    logLine(severity, std::string("Qt: ") + (named ? std::string(context.category) + ": " : "") +
                          text.trimmed().toStdString());
}

}  // namespace

void routeQtMessages() {
    // The previous handler is not kept, so this one replaces it rather than passing messages on.
    qInstallMessageHandler(toLog);
}

}  // namespace quarn::platform
