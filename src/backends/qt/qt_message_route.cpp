#include "backends/qt/qt_message_route.h"

#include <QString>
#include <QtGlobal>

#include "platform/log.h"

namespace quarn::platform {

namespace {

void toLog(QtMsgType type, const QMessageLogContext& /*context*/, const QString& text) {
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
    logLine(severity, "Qt: " + text.trimmed().toStdString());
}

}  // namespace

void routeQtMessages() {
    qInstallMessageHandler(toLog);
}

}  // namespace quarn::platform
