// Wires the real back ends and runs the program.
#include <QApplication>
#include <memory>

#include "app/program.h"
#include "platform/alsa/alsa_wave_output.h"
#include "platform/posix/posix_files.h"
#include "platform/qt/qt_file_chooser.h"
#include "platform/qt/qt_window_system.h"

namespace {

// Until the serial back end lands no port can be opened, so no line call
// ever reaches a port.
class NoSerialPorts final : public quarn::platform::SerialPorts {
public:
    quarn::platform::SerialHandle open(const std::string&) override {
        return quarn::platform::NO_PORT;
    }
    quarn::platform::FileType fileType(quarn::platform::SerialHandle) override {
        return quarn::platform::FileType::Unknown;
    }
    bool getCommState(quarn::platform::SerialHandle, quarn::platform::Dcb&) override {
        return false;
    }
    bool setCommState(quarn::platform::SerialHandle, const quarn::platform::Dcb&) override {
        return false;
    }
    void close(quarn::platform::SerialHandle) override {}
};

}  // namespace

int main(int argc, char** argv) {
    // The program takes nothing from its command line: Qt sees only its name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    quarn::platform::QtWindowSystem windows;
    NoSerialPorts serial;
    quarn::platform::PosixFiles files;
    quarn::platform::QtFileChooser chooser(windows);
    quarn::platform::AlsaWaveOutput waveOutput(windows,
                                               std::make_unique<quarn::platform::AlsaApi>());
    quarn::platform::Platform platform{windows, serial, files, chooser, waveOutput};
    return quarn::runProgram(platform);
}
