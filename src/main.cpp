// SPDX-License-Identifier: GPL-3.0-or-later
// Wires the real back ends and runs the program.
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "backends/alsa/alsa_wave_output.h"
#include "backends/alsa/sound_stream_name.h"
#include "backends/posix/journal_stream.h"
#include "backends/posix/key_release.h"
#include "backends/posix/keying_ports.h"
#include "backends/posix/posix_files.h"
#include "backends/posix/posix_serial_ports.h"
#include "backends/posix/ptt_lines.h"
#include "backends/posix/service_notifier.h"
#include "backends/pulse/pulse_log_route.h"
#include "backends/pulse/pulse_wave_output.h"
#include "backends/qt/qt_file_chooser.h"
#include "backends/qt/qt_message_route.h"
#include "backends/qt/qt_start.h"
#include "backends/qt/qt_window_system.h"
#include "backends/qt/signal_watcher.h"
#include "devices/keying_port.h"
#include "dialog/control_ids.h"
#include "platform/log.h"
#include "program/command_line.h"
#include "program/program.h"
#include "program/station_log.h"
#include "screen_reader_names.h"

namespace {

using namespace quarn::platform;

constexpr int EXIT_BAD_USAGE = 2;

int badUsage(const std::string& error) {
    badUsageLines(error);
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

// An exit code when the command line ends the program before anything is
// opened: bad usage, --help or --version. A file that cannot be opened or is
// not a wave file is not bad usage: its box goes to the log and Start tries
// it again at every interval (a mount that comes late, a file replaced).
std::optional<int> endsBeforeStart(const quarn::ParsedCommandLine& parsed) {
    const quarn::CommandLine& options = parsed.options;
    const std::string error = !parsed.error.empty() ? parsed.error
                              : options.pttLines    ? parsePttLines(*options.pttLines).error
                                                    : std::string();
    if (!error.empty() && options.releaseKey) {
        // After a program that ended with the same words: once is enough.
        logLine(Severity::Error, "release of the key: " + error);
        return EXIT_BAD_USAGE;
    }
    if (!error.empty()) {
        return badUsage(error);
    }
    if (options.help) {
        std::fputs(quarn::usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf(
            "quarn-sender %s\n"
            "Copyright (C) 2026-2027 the QUARN sender developers\n"
            "License GPL-3.0-or-later: GNU GPL version 3 or later "
            "<https://gnu.org/licenses/gpl.html>.\n"
            "This is free software: you are free to change and redistribute it.\n"
            "There is NO WARRANTY, to the extent permitted by law.\n",
            QUARN_VERSION);
        return 0;
    }
    return std::nullopt;
}

// --release-key: the key the options name brought to idle, as after the
// program (the unit's ExecStopPost), with no window and no sound. Exit code
// 0 when the key is down, 1 when it could not be brought down.
int releaseKeyAfterProgram(const quarn::CommandLine& options) {
    const std::optional<std::string> port = options.keyingPort();
    if (!port) {
        logLine(Severity::Info, "release of the key: no keying port is named; nothing to release");
        return 0;
    }
    const PttLines lines = options.pttLines ? parsePttLines(*options.pttLines).lines : PttLines{};
    return releaseKey(quarn::portNameFor(*port, true), lines) ? 0 : 1;
}

// Where the audio goes: the sound server's own protocol when a server
// answers it (PulseAudio, or PipeWire's pulse server), so that the device
// follows the sink's own clock and state; ALSA's default PCM otherwise (a
// machine with no sound server). --sound forces either. Said in the log.
enum class SoundBackEnd { Pulse, Alsa };

SoundBackEnd chooseSoundBackEnd(const quarn::CommandLine& options) {
    if (options.sound) {
        const bool pulse = *options.sound == "pulse";
        logLine(Severity::Info, pulse ? "sound: the sound server's own protocol, as --sound asks"
                                      : "sound: ALSA's default output, as --sound asks");
        return pulse ? SoundBackEnd::Pulse : SoundBackEnd::Alsa;
    }
    if (PulseWaveOutput::serverAnswers()) {
        logLine(Severity::Info, "sound: the sound server's own protocol (a sound server answers)");
        return SoundBackEnd::Pulse;
    }
    logLine(Severity::Info, "sound: ALSA's default output (no sound server answers)");
    return SoundBackEnd::Alsa;
}

// The service manager's one line on the station (systemctl --user status
// quarn-sender): the last transmission, as its log line tells it.
std::string serviceStatus(const quarn::TransmissionSummary& transmission) {
    const std::time_t began = std::chrono::system_clock::to_time_t(transmission.began);
    std::tm local{};
    localtime_r(&began, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    if (transmission.soundFailed) {
        return std::string("last: ") + clock + " nothing sent: the sound device failed (" +
               std::string(quarn::SOUND_FAILED_BOX) + ")";
    }
    std::string text = std::string("last: ") + clock + " " +
                       loggableText(std::filesystem::path(transmission.path).filename().string()) +
                       ", " + std::to_string(transmission.bytesPlayed) + " bytes played, ";
    return text + (transmission.keyed ? std::string("keyed")
                                      : "not keyed (" + transmission.notKeyedReason + ")");
}

// Fed from Qt's loop on the program's thread, nested loops of boxes
// included: a program that hangs feeds it no more, and the manager restarts it.
void feedWatchdog(QTimer& timer, ServiceNotifier& serviceManager) {
    if (const std::optional<std::chrono::milliseconds> period = serviceManager.watchdogPeriod()) {
        QObject::connect(&timer, &QTimer::timeout,
                         [&serviceManager] { serviceManager.watchdog(); });
        timer.start(*period);
    }
}

// The real back ends, wired together. C++ makes the members in the order
// they are declared and ends them in the reverse order, which is the one
// safe order: no request comes in any more; the wave output's workers, which
// post to the window system, are gone before it; the serial ports let go of
// their lines (both down) and their guards; the window system, whose widgets
// Qt deletes, goes last, before the application.
struct BackEnds {
    BackEnds(quarn::StationLog& log, const quarn::CommandLine& options, SoundBackEnd sound,
             ServiceNotifier& serviceManager, quarn::ProgramControl& control)
        // COMn pinned by the user's links comN, else in the machine's fixed
        // order; the lines that key as --ptt-lines names them.
        : serial(std::make_unique<SerialApi>(), "/",
                 std::vector<std::filesystem::path>{"/run/lock", "/var/lock"},
                 PosixSerialPorts::userLinkFolder(),
                 options.pttLines ? parsePttLines(*options.pttLines).lines : PttLines{}),
          chooser(windows),
          waveOutput(makeWaveOutput(sound, options)),
          // A termination signal ends the program as the close box does: the
          // port is closed with both lines deasserted, and the exit code is 0.
          // During a transmission the message ends first (a restart of the
          // service must not cut the identification mid-word), for
          // --end-wait at most, and the service manager is told to wait
          // that long rather than kill the program, and its guard with it,
          // at its own stop time-out; a second signal ends it at once.
          terminationSignals({SIGTERM, SIGINT, SIGHUP},
                             [this, &log, &serviceManager, &control, &options](int) {
                                 if (!endPending && log.transmitting()) {
                                     endPending = true;
                                     logLine(Severity::Info,
                                             "ending once this transmission has ended; a second "
                                             "signal ends it now");
                                     waitForTheEnd(log, serviceManager, control, options);
                                     return;
                                 }
                                 windows.endOnRequest();
                             }) {
        // The port box tells which device the typed number (or path) reaches.
        windows.describeTextBox(quarn::IDC_PORT, [this, &options](const std::string& text) {
            return serial.describe(quarn::portNameFor(text, text == options.keyingPort()));
        });
        quarn::giveScreenReaderNames(windows);
        // Every box goes to the log as well; with no window, no one answers it.
        windows.reportBoxes([&log](const std::string& text, const std::string& caption) {
            log.boxShown(text, caption);
        });
        if (options.headless) {
            windows.answerBoxesUnseen();
        }
    }
    BackEnds(const BackEnds&) = delete;
    BackEnds& operator=(const BackEnds&) = delete;

    Platform platform() { return Platform{windows, keying, files, chooser, *waveOutput}; }
    // Once the window is shown: ALSA's first Start then opens the sound
    // device as quickly as the later ones. The server's back end needs none.
    void warmUp() {
        if (auto* alsa = dynamic_cast<AlsaWaveOutput*>(waveOutput.get())) {
            alsa->warmUp();
        }
    }

    QtWindowSystem windows;
    PosixFiles files;
    PosixSerialPorts serial;
    // The serial ports, rigctld and CM108 GPIOs behind one name each: a
    // method's name reaches it only as --ptt gives it.
    KeyingPorts keying{serial};
    QtFileChooser chooser;
    std::unique_ptr<WaveOutput> waveOutput;
    // Cuts, at --end-wait, a transmission that a signal is waiting for.
    QTimer endWait;
    SignalWatcher terminationSignals;
    // A termination signal came during a transmission: the program ends with it.
    bool endPending = false;

private:
    // What is left of the transmission, up to --end-wait, and then the
    // closes (the sink's drain, the port's guard's goodbye): the manager
    // waits that long. At --end-wait a transmission still running is cut,
    // unkeyed and logged as cut.
    void waitForTheEnd(quarn::StationLog& log, ServiceNotifier& serviceManager,
                       quarn::ProgramControl& control, const quarn::CommandLine& options) {
        constexpr std::uint64_t CLOSING_MS = 5000;
        const std::uint64_t boundMs = std::uint64_t{options.endWaitSec} * 1000;
        const std::uint64_t restMs =
            control.transmissionRestMs ? control.transmissionRestMs() : boundMs;
        serviceManager.extendTimeout(
            std::chrono::milliseconds(std::min(restMs, boundMs) + CLOSING_MS));
        endWait.setSingleShot(true);
        endWait.setTimerType(Qt::PreciseTimer);
        QObject::connect(&endWait, &QTimer::timeout, [this, &log, &control, &options] {
            if (!log.transmitting()) {
                return;
            }
            const std::string bound = std::to_string(options.endWaitSec) + " s";
            logLine(Severity::Warning,
                    "the transmission has not ended within the signal's wait of " + bound +
                        " (--end-wait): it is cut now");
            control.endReason = "the signal's wait of " + bound;
            windows.endOnRequest();
        });
        endWait.start(static_cast<int>(boundMs));
    }

    std::unique_ptr<WaveOutput> makeWaveOutput(SoundBackEnd sound,
                                               const quarn::CommandLine& options) {
        if (sound == SoundBackEnd::Pulse) {
            return std::make_unique<PulseWaveOutput>(windows, options.sink.value_or(""));
        }
        return std::make_unique<AlsaWaveOutput>(windows, std::make_unique<AlsaApi>());
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Under systemd the lines carry the journal's priorities, elsewhere the time.
    setJournalCheck(stderrIsJournal);
    // Everything is checked before a window or a port is opened.
    const quarn::ParsedCommandLine parsed =
        quarn::parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (const std::optional<int> exitCode = endsBeforeStart(parsed)) {
        return *exitCode;
    }
    const quarn::CommandLine& options = parsed.options;
    if (options.releaseKey) {
        return releaseKeyAfterProgram(options);
    }

    // Before Qt starts its threads: the desktop's sound settings list the
    // stream as "QUARN sender" and remember the sound card it plays to.
    nameSoundStreams(programStreamName());
    if (options.sink) {
        // Also for ALSA's pulse plugin, which reads it from the environment.
        ::setenv("PULSE_SINK", options.sink->c_str(), 1);
    }
    // What Qt and libpulse have to say goes to the log, not bare to stderr.
    routeQtMessages();
    routePulseLog();
    // Without a display this ends the program with its one line and exit code 1.
    const QtStart qt(argc > 0 ? argv[0] : nullptr, options.headless);
    // Lets a desktop match the window to the installed entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quarn.sender"));
    // The service manager, where one started the program (the user unit):
    // told when the window is up, that the event loop still turns, each
    // transmission and the end. Started otherwise, it does nothing.
    ServiceNotifier serviceManager;
    // The operator's log outlives the back ends, which report to it.
    quarn::StationLog log;
    log.programStarted(startDescription(argc, argv));
    log.onTransmission([&serviceManager](const quarn::TransmissionSummary& transmission) {
        serviceManager.status(serviceStatus(transmission));
    });
    const SoundBackEnd sound = chooseSoundBackEnd(options);
    QTimer watchdog;
    feedWatchdog(watchdog, serviceManager);
    int exitCode = 0;
    quarn::ProgramControl control;
    {
        BackEnds backEnds(log, options, sound, serviceManager, control);
        log.onTransmission([&serviceManager, &backEnds](const quarn::TransmissionSummary& t) {
            serviceManager.status(serviceStatus(t));
            if (backEnds.endPending) {
                backEnds.windows.endOnRequest();
            }
        });
        QTimer::singleShot(0, [&backEnds, &serviceManager] {
            backEnds.warmUp();
            serviceManager.ready();
            serviceManager.status("running, no transmission yet");
        });
        Platform platform = backEnds.platform();
        exitCode = quarn::runProgram(platform, options, &log, nullptr, &control);
        // Before the port and the sound device are let go of, which may take a while.
        serviceManager.stopping();
        log.onTransmission([&serviceManager](const quarn::TransmissionSummary& t) {
            serviceManager.status(serviceStatus(t));
        });
    }
    // Last, after whatever the closes had to say.
    log.programEnded(exitCode);
    return exitCode;
}
