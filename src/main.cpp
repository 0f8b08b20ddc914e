// Wires the real back ends and runs the program.
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "program/command_line.h"
#include "dialog/control_ids.h"
#include "program/program.h"
#include "program/station_log.h"
#include "program/unattended_start.h"
#include "backends/alsa/alsa_wave_output.h"
#include "backends/alsa/sound_stream_name.h"
#include "platform/log.h"
#include "backends/posix/posix_files.h"
#include "backends/posix/posix_serial_ports.h"
#include "backends/qt/qt_file_chooser.h"
#include "backends/qt/qt_start.h"
#include "backends/qt/qt_window_system.h"
#include "backends/qt/signal_watcher.h"
#include "screen_reader_names.h"

namespace {

constexpr int EXIT_BAD_USAGE = 2;

int badUsage(const std::string& error) {
    quarn::platform::logLine(error);
    std::fputs(quarn::usageText().c_str(), stderr);
    return EXIT_BAD_USAGE;
}

// The version and the command line as given, for the log's first line.
std::string startDescription(int argc, char** argv) {
    std::string text =
        std::string("QUARN sender ") + QUARN_VERSION + ", pid " + std::to_string(::getpid());
    for (int i = 0; i < argc; ++i) {
        text += i == 0 ? ", as \"" : " ";
        text += argv[i];
    }
    return argc > 0 ? text + "\"" : text;
}

}  // namespace

int main(int argc, char** argv) {
    // Everything is checked before a window or a port is opened.
    const quarn::ParsedCommandLine parsed =
        quarn::parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!parsed.error.empty()) {
        return badUsage(parsed.error);
    }
    const quarn::CommandLine& options = parsed.options;
    if (options.help) {
        std::fputs(quarn::usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("quarn-sender %s\n", QUARN_VERSION);
        return 0;
    }
    if (options.headless && options.file) {
        // The file's box would wait for an answer that never comes.
        quarn::platform::PosixFiles examined;
        if (const auto problem = quarn::fileChoiceProblem(examined, *options.file)) {
            return badUsage(*problem + ": with --headless no one could answer that box");
        }
    }

    // Before Qt starts its threads: the desktop's sound settings list the
    // stream as "QUARN sender" and remember the sound card it plays to.
    quarn::platform::nameSoundStreams(quarn::platform::programStreamName());
    // Without a display this ends the program with its one line and exit code 1.
    const quarn::platform::QtStart qt(argc > 0 ? argv[0] : nullptr, options.headless);
    // Lets a desktop match the window to the installed entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quarn.sender"));
    // The operator's log outlives the back ends, which report to it.
    quarn::StationLog log;
    // The back ends are ended below in the one safe order, whatever the order
    // they are made in here.
    std::optional<quarn::platform::QtWindowSystem> windows(std::in_place);
    // COMn pinned by the user's links comN, else in the machine's fixed order.
    std::optional<quarn::platform::PosixSerialPorts> serial(
        std::in_place, std::make_unique<quarn::platform::SerialApi>(), "/",
        std::vector<std::filesystem::path>{"/run/lock", "/var/lock"},
        quarn::platform::PosixSerialPorts::userLinkFolder());
    std::optional<quarn::platform::PosixFiles> files(std::in_place);
    std::optional<quarn::platform::QtFileChooser> chooser(std::in_place, *windows);
    std::optional<quarn::platform::AlsaWaveOutput> waveOutput(
        std::in_place, *windows, std::make_unique<quarn::platform::AlsaApi>());
    quarn::platform::Platform platform{*windows, *serial, *files, *chooser, *waveOutput};
    // The port box tells which device the typed number reaches.
    windows->describeTextBox(quarn::IDC_PORT, [&serial](const std::string& text) {
        return serial->describe("COM" + text);
    });
    quarn::giveScreenReaderNames(*windows);
    // Every box goes to the log as well; with no window, no one answers it.
    windows->reportBoxes([&log](const std::string& text, const std::string& caption) {
        log.boxShown(text, caption);
    });
    if (options.headless) {
        windows->answerBoxesUnseen();
    }
    // A termination signal ends the program as the close box does: the port
    // is closed with both lines deasserted, and the exit code is 0.
    std::optional<quarn::platform::SignalWatcher> terminationSignals(
        std::in_place, std::vector<int>{SIGTERM, SIGINT, SIGHUP},
        [&windows](int) { windows->endOnRequest(); });
    // Once the window is shown: the first Start then opens the sound device
    // as quickly as the later ones.
    QTimer::singleShot(0, [&waveOutput] { waveOutput->warmUp(); });
    log.programStarted(startDescription(argc, argv));
    const int exitCode = quarn::runProgram(platform, options, &log);
    // No request comes in any more; the wave output's workers, which post to
    // the window system, are gone before it; the serial ports let go of
    // their lines (both down) and their guards; the window system, whose
    // widgets Qt deletes, goes last, before the application.
    terminationSignals.reset();
    waveOutput.reset();
    chooser.reset();
    serial.reset();
    files.reset();
    windows.reset();
    // Last, after whatever the closes had to say.
    log.programEnded(exitCode);
    return exitCode;
}
