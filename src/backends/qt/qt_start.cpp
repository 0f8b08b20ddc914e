// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/qt/qt_start.h"

#include <QByteArray>
#include <QtGlobal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/log.h"

namespace quarn::platform {

namespace {

// What Qt says while it starts; shown as Qt would show it once it has
// started, or summed up in one line when it gives up.
struct StartMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
std::vector<StartMessage>* startMessages = nullptr;

// Qt gives up (qFatal) when no platform plugin can start; it would abort.
// Nothing of the program is open yet, so it ends here with 1.
void startHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        startMessages->push_back({type, QByteArray(context.category), text});
        return;
    }
    std::string reason;
    for (const StartMessage& message : *startMessages) {
        if (message.type == QtWarningMsg || message.type == QtCriticalMsg) {
            reason = message.text.trimmed().toStdString();
            break;
        }
    }
    logLine(Severity::Error, noDisplayText(reason));
    std::_Exit(1);
}

// With no window system, Qt says at every show that it cannot raise the
// window: nothing an operator reading the log needs.
QtMessageHandler beforeHeadless = nullptr;
void headlessHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith(QStringLiteral("This plugin does not support"))) {
        return;
    }
    if (beforeHeadless != nullptr) {
        beforeHeadless(type, context, text);
    }
}

}  // namespace

std::string noDisplayText(const std::string& reason) {
    std::string where;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        where = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    } else {
        where = reason.empty() ? "Qt could not open a window" : "Qt says: " + reason;
    }
    std::error_code error;
    const std::string executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
    const std::string buildDir = std::string(QUARN_BUILD_DIR) + "/";
    // The installed program has no source folder to run `make run` in.
    const bool fromBuildTree = !error && executable.rfind(buildDir, 0) == 0;
    return "no display found (" + where +
           "); run \"quarn-sender --headless ...\" for no window at all, or " +
           (fromBuildTree ? "\"make run\" in the source folder for the window on a VNC server"
                          : "start it in a desktop session for the window");
}

QtStart::QtStart(const char* programName, bool headless) {
    argumentTexts_.emplace_back(programName != nullptr ? programName : "quarn-sender");
    if (headless) {
        // A real Qt with real timers and no window system behind it.
        argumentTexts_.emplace_back("-platform");
        argumentTexts_.emplace_back("offscreen");
    }
    for (std::string& text : argumentTexts_) {
        arguments_.push_back(text.data());
    }
    arguments_.push_back(nullptr);
    argumentCount_ = static_cast<int>(argumentTexts_.size());

    std::vector<StartMessage> messages;
    startMessages = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(startHandler);
    application_ = std::make_unique<QApplication>(argumentCount_, arguments_.data());
    qInstallMessageHandler(previous);
    if (headless) {
        beforeHeadless = qInstallMessageHandler(headlessHandler);
    }
    startMessages = nullptr;
    for (const StartMessage& message : messages) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
}

}  // namespace quarn::platform
