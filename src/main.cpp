// Wires the real back ends and runs the program.
#include <QApplication>
#include <memory>

#include "app/control_ids.h"
#include "app/program.h"
#include "platform/alsa/alsa_wave_output.h"
#include "platform/alsa/sound_stream_name.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_serial_ports.h"
#include "platform/qt/qt_file_chooser.h"
#include "platform/qt/qt_window_system.h"
#include "platform/qt/signal_watcher.h"
#include "screen_reader_names.h"

int main(int argc, char** argv) {
    // Before Qt starts its threads: the desktop's sound settings list the
    // stream as "QUARN sender" and remember the sound card it plays to.
    quarn::platform::nameSoundStreams(quarn::platform::programStreamName());
    // The program takes nothing from its command line: Qt sees only its name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    // Lets a desktop match the window to the installed entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quarn.sender"));
    quarn::platform::QtWindowSystem windows;
    quarn::platform::PosixSerialPorts serial;
    quarn::platform::PosixFiles files;
    quarn::platform::QtFileChooser chooser(windows);
    quarn::platform::AlsaWaveOutput waveOutput(windows,
                                               std::make_unique<quarn::platform::AlsaApi>());
    quarn::platform::Platform platform{windows, serial, files, chooser, waveOutput};
    // The port box tells which device the typed number reaches.
    windows.describeTextBox(quarn::IDC_PORT, [&serial](const std::string& text) {
        return serial.describe("COM" + text);
    });
    quarn::giveScreenReaderNames(windows);
    // A termination signal ends the program as the close box does: the port
    // is closed with both lines deasserted, and the exit code is 0.
    quarn::platform::SignalWatcher terminationSignals({SIGTERM, SIGINT, SIGHUP},
                                                      [&windows](int) { windows.endOnRequest(); });
    return quarn::runProgram(platform);
}
