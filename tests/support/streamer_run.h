// SPDX-License-Identifier: GPL-3.0-or-later
// Plays one wave file as a Start would (open the file, open the device with
// its format, prepare the blocks) and runs the program's block streamer on the
// device's messages until the device reports its close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "devices/wave_header.h"
#include "dialog/sender.h"
#include "handlers/block_streamer.h"
#include "support/posted_messages.h"

namespace quarn::testing {

struct StreamerRun {
    bool fileOpened = false;
    std::uint32_t openResult = platform::MMSYSERR_ERROR;
    double seconds = 0;  // the audio's length by its header
    int dones = 0;
    bool closed = false;
    bool fileClosed = false;
    std::chrono::steady_clock::time_point openedAt;
    std::chrono::steady_clock::time_point closedAt;
};

// `posted` must be the platform's window system. `onDeviceOpened` runs once
// the streamer has queued the first blocks.
inline StreamerRun runStreamer(PostedMessages& posted, platform::Platform& platform,
                               const std::string& path,
                               const std::function<void(Sender&)>& onDeviceOpened = {}) {
    constexpr platform::WindowHandle WINDOW = 1;
    StreamerRun run;
    auto sender = std::make_unique<Sender>(platform);
    TransmissionState& state = sender->state.transmission;
    std::optional<OpenWaveFile> opened = openWaveFile(platform.files, path);
    if (!opened) {
        return run;
    }
    run.fileOpened = true;
    run.seconds = static_cast<double>(opened->header.dataSize) / opened->header.byteRate;
    state.waveFile = opened->file;
    const platform::WaveFormatExtensible playback = makeWaveFormat(opened->header);
    const WaveFormat& format = playback.Format;
    run.openedAt = std::chrono::steady_clock::now();
    run.openResult = platform.waveOutput.open(&state.device, playback, WINDOW);
    if (run.openResult != platform::MMSYSERR_NOERROR) {
        closeWaveFile(platform.files, state.waveFile);
        return run;
    }
    prepareBlocks(*sender, format);
    while (std::optional<Posted> m = posted.next(std::chrono::seconds(10))) {
        if (m->message == platform::MM_WOM_OPEN) {
            onDeviceOpen(*sender, WINDOW, m->wParam);
            if (onDeviceOpened) {
                onDeviceOpened(*sender);
            }
        } else if (m->message == platform::MM_WOM_DONE) {
            ++run.dones;
            onBlockDone(*sender, WINDOW, m->wParam, m->lParam);
        } else if (m->message == platform::MM_WOM_CLOSE) {
            run.closed = true;
            run.closedAt = m->at;
            onDeviceClose(*sender, WINDOW, m->wParam);
            break;
        }
    }
    run.fileClosed = !state.waveFile.has_value();
    return run;
}

}  // namespace quarn::testing
