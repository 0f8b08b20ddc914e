// SPDX-License-Identifier: GPL-3.0-or-later
#include "program/program.h"

#include <memory>

#include "dialog/control_ids.h"
#include "dialog/sender.h"
#include "handlers/block_streamer.h"
#include "handlers/port_selection.h"
#include "handlers/scheduler.h"
#include "program/event_router.h"
#include "program/unattended_start.h"

namespace quarn {

namespace {

// The program entry's own message, posted to the window at its
// initialisation: it arrives once the window is shown and the loop runs.
constexpr std::uint32_t WM_APPLY_COMMAND_LINE = 0x8000;  // the first of WM_APP's range

// The bytes a whole transmission hands over: whole frames only.
std::uint64_t playable(const TransmissionState& transmission) {
    const std::uint64_t frame = transmission.frameBytes != 0 ? transmission.frameBytes : 1;
    return transmission.sampleBytes - transmission.sampleBytes % frame;
}

// What the log calls played: what the device says was heard, where it can
// tell, else what was handed over.
std::uint64_t played(const TransmissionState& transmission) {
    return transmission.heardBytes.value_or(transmission.streamedBytes);
}

// What the file itself did to a transmission that played all it was given,
// or null: the sound device took every byte the file gave.
const char* fileCutWhy(const TransmissionState& transmission) {
    if (played(transmission) < transmission.streamedBytes) {
        return nullptr;
    }
    switch (transmission.fileCut) {
        case TransmissionState::FileCut::EndedEarly:
            return "the file ended early";
        case TransmissionState::FileCut::ReadFailed:
            return "the file could not be read";
        case TransmissionState::FileCut::None:
            break;
    }
    return nullptr;
}

// Which limit on the keyed span cut a transmission that reached one.
const char* limitThatCut(const Sender& s) {
    return limitIsTransmitTimeout(s) ? "the transmit time-out" : "the keyed-time limit";
}

// Tells the log what the last message did to the transmission: seen from the
// outcome of the handlers (the device taken and let go of, the panel shown),
// so that no handler has to know of the log.
void observeTransmission(Sender& s, StationLog& log, platform::WindowHandle window) {
    const TransmissionState& transmission = s.state.transmission;
    const bool running = transmission.device != platform::NO_DEVICE;
    if (running && !log.transmitting()) {
        log.transmissionBegan(controlText(s, window, IDC_WAV_PATH),
                              s.state.keying.port != platform::NO_PORT);
    }
    if (running && transmission.keyed && !log.keyed()) {
        log.transmissionKeyed();
    }
    if (running && transmission.keyingFailed && !log.keyingFailed()) {
        log.transmissionKeyingFailed();
    }
    if (log.transmitting() && controlText(s, window, IDC_STATE) != "TRANSMITTING") {
        log.transmissionUnkeyed(!s.state.panels.unkeyFailed);
    }
    if (!running && log.transmitting()) {
        log.transmissionEnded(played(transmission), playable(transmission),
                              transmission.guardCut       ? "the key went down"
                              : transmission.limitReached ? limitThatCut(s)
                              : transmission.stopPressed  ? "stopped"
                              : fileCutWhy(transmission)  ? fileCutWhy(transmission)
                                                          : "the sound device ended it");
    }
}

// What the command line adds to each keyed span, and when it is sent.
void applyKeying(Sender& s, const CommandLine& commandLine) {
    KeyedExtras extras;
    extras.txDelayMs = commandLine.txDelayMs;
    extras.txTailMs = commandLine.txTailMs;
    if (commandLine.cwId) {
        extras.cwId =
            MorseIdentification{*commandLine.cwId, commandLine.cwWpm, commandLine.cwToneHz};
        extras.cwIdEverySec = commandLine.cwIdEverySec;
    }
    setKeyedExtras(s, extras);
    setExtraKeyedMs(s, keyedExtrasMs(extras));
    if (commandLine.txTimeoutSec) {
        setTransmitTimeout(s, std::uint64_t{*commandLine.txTimeoutSec} * 1000);
    }
    alignToClock(s, commandLine.align);
}

}  // namespace

int runProgram(platform::Platform& platform, const CommandLine& commandLine, StationLog* log,
               platform::WallClock* clock, ProgramControl* control) {
    // "..." pressed for the command line is answered with its path.
    PresetChooser chooser(platform.chooser);
    platform::Platform services{platform.windows, platform.serial, platform.files, chooser,
                                platform.waveOutput};
    // The state lives on the heap for the whole run: the wave device holds
    // the addresses of its blocks.
    auto sender = std::make_unique<Sender>(services);
    Sender& s = *sender;
    const bool apply = commandLine.actsOnWindow();
    if (const std::optional<std::string> port = commandLine.keyingPort()) {
        requirePort(s, *port);
    }
    if (clock != nullptr) {
        useWallClock(s, *clock);
    }
    applyKeying(s, commandLine);
    if (control != nullptr) {
        control->transmissionRestMs = [&s] { return transmissionRestMs(s); };
    }
    showOperatorDialog(s, platform::NO_WINDOW,
                       [&s, &chooser, &commandLine, apply, log](
                           platform::WindowHandle window, std::uint32_t message,
                           platform::WParam wParam, platform::LParam lParam) {
                           if (message == WM_APPLY_COMMAND_LINE) {
                               applyCommandLine(s.platform.windows, chooser, window, commandLine);
                               return 0;
                           }
                           const std::int32_t result =
                               onDialogEvent(s, window, message, wParam, lParam);
                           if (log != nullptr) {
                               observeTransmission(s, *log, window);
                           }
                           if (message == platform::WM_INITDIALOG && apply) {
                               s.platform.windows.postMessage(window, WM_APPLY_COMMAND_LINE, 0, 0);
                           }
                           return result;
                       });
    abandonTransmission(s);
    endRepeatedReports(s);
    if (log != nullptr) {  // one cut off by the window's end
        log->transmissionEnded(played(s.state.transmission), playable(s.state.transmission),
                               control != nullptr ? control->endReason : "the program ended");
    }
    if (control != nullptr) {
        control->transmissionRestMs = [] { return std::uint64_t{0}; };
    }
    return 0;
}

}  // namespace quarn
