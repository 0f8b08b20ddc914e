// SPDX-License-Identifier: GPL-3.0-or-later
#include "handlers/block_streamer.h"

#include <algorithm>
#include <cstring>

#include "devices/wave_header.h"
#include "dialog/control_ids.h"
#include "dialog/panels.h"
#include "dialog/sender.h"
#include "handlers/port_selection.h"
#include "handlers/scheduler.h"
#include "platform/log.h"

namespace quarn {

using namespace platform;

namespace {

bool isCurrent(const TransmissionState& state, WParam device) {
    return state.device != NO_DEVICE && device == state.device;
}

bool anyQueued(const TransmissionState& state) {
    return std::any_of(state.blockQueued.begin(), state.blockQueued.end(),
                       [](bool queued) { return queued; });
}

// Refills the block and hands it to the device; false when the file had
// nothing more for it.
bool queueBlock(Sender& sender, std::size_t i) {
    TransmissionState& state = sender.state.transmission;
    const std::size_t bytes = readBlock(sender, i);
    if (bytes < BLOCK_BYTES) {
        state.stopRequested = true;  // the end of the file: no refill after this one
    }
    if (bytes == 0) {
        return false;
    }
    WAVEHDR& header = state.blockHeaders[i];
    header.dwBufferLength = static_cast<std::uint32_t>(bytes);
    if (sender.platform.waveOutput.write(state.device, &header) != MMSYSERR_NOERROR) {
        state.stopRequested = true;  // a device that takes no more closes by itself
        return false;
    }
    state.blockQueued[i] = true;
    return true;
}

// What the device says it played of the file's samples, while it can still
// tell: the silence before them is not the file's.
void noteHeardBytes(Sender& sender) {
    TransmissionState& state = sender.state.transmission;
    std::uint64_t bytes = 0;
    if (sender.platform.waveOutput.getPosition(state.device, bytes) == MMSYSERR_NOERROR) {
        const std::uint64_t ofFile = bytes > state.leadBytes ? bytes - state.leadBytes : 0;
        state.heardBytes = std::min(ofFile, state.streamedBytes);
    }
}

// The byte that is silence in this format: PCM of 8 bits is unsigned, and
// A-law and mu-law code their zero as neither 0 nor 128.
std::uint8_t silentByte(const WaveFormatExtensible& format) {
    const std::optional<SampleLayout> layout = playableLayout(format);
    if (!layout) {
        return 0;
    }
    switch (layout->encoding) {
        case WAVE_FORMAT_PCM:
            return layout->containerBits == 8 ? 0x80 : 0x00;
        case WAVE_FORMAT_ALAW:
            return 0xd5;
        case WAVE_FORMAT_MULAW:
            return 0xff;
        default:
            return 0x00;
    }
}

// Whole frames of this format lasting at least `ms`.
std::uint64_t bytesForMs(std::uint32_t ms, const WaveFormat& format) {
    const std::uint64_t frame = format.nBlockAlign != 0 ? format.nBlockAlign : 1;
    const std::uint64_t frames =
        (static_cast<std::uint64_t>(ms) * format.nSamplesPerSec + 999) / 1000;
    return frames * frame;
}

// Whether this transmission carries the identification: every one, or the
// first one at least cwIdEverySec after the last that carried it.
bool identificationDue(const Sender& sender) {
    const TransmissionState& state = sender.state.transmission;
    if (!state.extras.cwId) {
        return false;
    }
    if (state.extras.cwIdEverySec == 0 || !state.idSentAtMs) {
        return true;
    }
    // Counted between the transmissions' beginnings, which the interval
    // sets, with a little grace for a late timer: --cw-id-every 600 on a
    // 120 s interval identifies every 10 minutes, not every 12.
    constexpr std::int64_t GRACE_MS = 250;
    const std::int64_t now = sender.state.schedule.wallClock->monotonicMs();
    return now - *state.idSentAtMs + GRACE_MS >=
           static_cast<std::int64_t>(state.extras.cwIdEverySec) * 1000;
}

// The keyed span's audio around the file's samples, in the file's format.
void prepareExtras(Sender& sender, const WaveFormatExtensible& format) {
    TransmissionState& state = sender.state.transmission;
    state.silence = silentByte(format);
    state.trailer.clear();
    state.trailerSent = 0;
    state.samplesDone = false;
    state.carriesId = false;
    state.leadBytes = 0;
    state.leadLeft = 0;
    if (state.sampleBytes == 0) {
        return;  // nothing to send: no key, and nothing around it either
    }
    state.leadBytes = bytesForMs(state.extras.txDelayMs, format.Format);
    state.leadLeft = state.leadBytes;
    state.carriesId = identificationDue(sender);
    state.beganAtMs = sender.state.schedule.wallClock->monotonicMs();
    if (state.carriesId) {
        state.trailer = morseIdentificationBytes(*state.extras.cwId, format);
        if (state.trailer.empty()) {
            // The call was checked at the start: only the file's rate can refuse it.
            state.carriesId = false;
            platform::logLine(platform::Severity::Error,
                              "identification not sent: a tone of " +
                                  std::to_string(state.extras.cwId->toneHz) +
                                  " Hz needs a file of more than " +
                                  std::to_string(2 * state.extras.cwId->toneHz) +
                                  " samples a second; this one has " +
                                  std::to_string(format.Format.nSamplesPerSec));
        }
    }
    state.trailer.resize(state.trailer.size() + bytesForMs(state.extras.txTailMs, format.Format),
                         state.silence);
}

void closeDevice(Sender& sender) {
    TransmissionState& state = sender.state.transmission;
    WaveOutput& output = sender.platform.waveOutput;
    for (WAVEHDR& header : state.blockHeaders) {
        output.unprepareHeader(state.device, &header);
    }
    output.close(state.device);
}

}  // namespace

OpenedTransmission openTransmission(Sender& sender, WindowHandle window, const std::string& path) {
    TransmissionState& state = sender.state.transmission;
    OpenedTransmission result;
    state.stopRequested = false;
    state.keyed = false;
    state.keyingFailed = false;
    state.limitReached = false;
    state.guardCut = false;
    state.stopPressed = false;
    state.fileCut = TransmissionState::FileCut::None;
    state.heardBytes.reset();
    state.sampleBytes = 0;
    std::optional<OpenWaveFile> opened = openWaveFile(sender.platform.files, path);
    if (!opened) {
        return result;
    }
    state.waveFile = opened->file;
    result.sampleBytes = samplesLeft(sender.platform.files, opened->file);
    state.sampleBytes = result.sampleBytes;
    const WaveFormatExtensible playback = makeWaveFormat(opened->header);
    result.format = playback.Format;
    // A format no device plays is for the device's open to refuse, as for
    // any other file; one it would play with no whole frame to play keys
    // nothing.
    if (playableLayout(playback) && result.sampleBytes < playback.Format.nBlockAlign) {
        closeWaveFile(sender.platform.files, state.waveFile);
        state.sampleBytes = 0;
        result.result = OpenedTransmission::Result::NothingToPlay;
        return result;
    }
    prepareExtras(sender, playback);
    if (sender.platform.waveOutput.open(&state.device, playback, window) != MMSYSERR_NOERROR) {
        state.device = NO_DEVICE;
        closeWaveFile(sender.platform.files, state.waveFile);
        result.result = OpenedTransmission::Result::DeviceFailed;
        return result;
    }
    prepareBlocks(sender, result.format);
    result.result = OpenedTransmission::Result::Opened;
    return result;
}

bool transmissionHeld(const Sender& sender) {
    const TransmissionState& state = sender.state.transmission;
    return state.device != NO_DEVICE || state.waveFile.has_value();
}

void closeTransmissionFile(Sender& sender) {
    closeWaveFile(sender.platform.files, sender.state.transmission.waveFile);
}

std::uint64_t transmissionRestMs(const Sender& sender) {
    const TransmissionState& state = sender.state.transmission;
    if (state.device == NO_DEVICE) {
        return 0;
    }
    const std::int64_t since = sender.state.schedule.wallClock->monotonicMs() - state.beganAtMs;
    const std::uint64_t limit = sender.state.keying.keyedLimitMs;
    return since <= 0 ? limit : limit - std::min(limit, static_cast<std::uint64_t>(since));
}

void stopTransmission(Sender& sender) {
    TransmissionState& state = sender.state.transmission;
    state.stopRequested = true;
    state.stopPressed = state.device != NO_DEVICE;
    sender.platform.waveOutput.reset(state.device);
}

void prepareBlocks(Sender& sender, const WaveFormat& format) {
    TransmissionState& state = sender.state.transmission;
    state.frameBytes = format.nBlockAlign != 0 ? format.nBlockAlign : 1;
    state.streamedBytes = 0;
    for (std::size_t i = 0; i < BLOCK_COUNT; ++i) {
        WAVEHDR& header = state.blockHeaders[i];
        header.lpData = state.blocks[i].data();
        header.dwBufferLength = static_cast<std::uint32_t>(BLOCK_BYTES);
        state.blockQueued[i] = false;
        sender.platform.waveOutput.prepareHeader(state.device, &header);
    }
}

std::size_t readBlock(Sender& sender, std::size_t block) {
    TransmissionState& state = sender.state.transmission;
    if (!state.waveFile) {
        return 0;
    }
    char* data = state.blocks[block].data();
    std::size_t filled = 0;
    if (state.leadLeft > 0) {
        filled = static_cast<std::size_t>(std::min<std::uint64_t>(state.leadLeft, BLOCK_BYTES));
        std::memset(data, state.silence, filled);
        state.leadLeft -= filled;
    }
    if (filled < BLOCK_BYTES && !state.samplesDone) {
        const std::size_t room = BLOCK_BYTES - filled;
        std::size_t bytes =
            readSamples(sender.platform.files, *state.waveFile, data + filled, room);
        if (bytes < room) {
            // The end of the samples, or a failed read: play up to the last whole frame.
            const std::uint64_t total = state.streamedBytes + bytes;
            if (total < state.sampleBytes) {
                // Short of what the file held at the start: a file that still
                // has bytes after the position could not be read there.
                state.fileCut = sender.platform.files.remaining(state.waveFile->handle) > 0
                                    ? TransmissionState::FileCut::ReadFailed
                                    : TransmissionState::FileCut::EndedEarly;
            }
            bytes -=
                static_cast<std::size_t>(std::min<std::uint64_t>(total % state.frameBytes, bytes));
            state.samplesDone = true;
        }
        state.streamedBytes += bytes;
        filled += bytes;
    }
    if (filled < BLOCK_BYTES && state.samplesDone) {
        const std::size_t bytes =
            std::min(BLOCK_BYTES - filled, state.trailer.size() - state.trailerSent);
        if (bytes > 0) {  // an empty trailer has no storage to copy from
            std::memcpy(data + filled, state.trailer.data() + state.trailerSent, bytes);
            state.trailerSent += bytes;
            filled += bytes;
        }
    }
    return filled;
}

void setKeyedExtras(Sender& sender, const KeyedExtras& extras) {
    sender.state.transmission.extras = extras;
}

std::uint64_t keyedExtrasMs(const KeyedExtras& extras) {
    std::uint64_t ms = std::uint64_t{extras.txDelayMs} + extras.txTailMs;
    if (extras.cwId) {
        // At the file's own rate each element may round to a frame more or
        // less; the limit's own margin of seconds covers that.
        ms += morseIdentificationMs(*extras.cwId, 1000);
    }
    return ms;
}

void abandonTransmission(Sender& sender, bool atKeyedLimit) {
    TransmissionState& state = sender.state.transmission;
    // A Stop that came first is what cut it: the limit only lets go of a
    // device that is slow to close after it.
    state.limitReached = atKeyedLimit && state.device != NO_DEVICE && !state.stopPressed;
    if (state.device != NO_DEVICE) {
        state.stopRequested = true;
        noteHeardBytes(sender);                          // before the reset cuts it
        sender.platform.waveOutput.reset(state.device);  // every block back at once
        state.blockQueued.fill(false);
        closeDevice(sender);
        state.device = NO_DEVICE;
    }
    closeWaveFile(sender.platform.files, state.waveFile);
}

void onDeviceOpen(Sender& sender, WindowHandle window, WParam device) {
    TransmissionState& state = sender.state.transmission;
    if (!isCurrent(state, device)) {
        return;
    }
    if (!state.stopRequested) {
        // Ready to play: the keyed span, and its limit, run from here.
        sender.platform.windows.setTimer(window, TIMER_KEYED_LIMIT,
                                         sender.state.keying.keyedLimitMs);
        if (keyTransmitter(sender)) {
            state.keyed = true;
            sender.platform.windows.setTimer(window, TIMER_ALIVE, ALIVE_PERIOD_MS);
        } else {
            // Never played unkeyed, and never logged as keyed. A port the
            // command line asked for is opened afresh (with a guard of its
            // own) before the next transmission.
            state.keyingFailed = true;
            state.stopRequested = true;
            sender.platform.waveOutput.reset(state.device);
            if (!sender.state.keying.requiredPortText.empty()) {
                closeKeyingPort(sender);
            }
        }
    }
    for (std::size_t i = 0; i < BLOCK_COUNT && !state.stopRequested; ++i) {
        queueBlock(sender, i);
    }
    if (!anyQueued(state)) {
        closeDevice(sender);  // no sample data at all, or Stop came first
    }
}

void onBlockDone(Sender& sender, WindowHandle /*window*/, WParam device, LParam header) {
    TransmissionState& state = sender.state.transmission;
    if (!isCurrent(state, device)) {
        return;  // the blocks may be another device's by now
    }
    // Only the program's own two blocks count; the address is compared, never followed.
    std::size_t i = 0;
    while (i < BLOCK_COUNT && reinterpret_cast<LParam>(&state.blockHeaders[i]) != header) {
        ++i;
    }
    if (i == BLOCK_COUNT || !state.blockQueued[i]) {
        return;
    }
    state.blockQueued[i] = false;
    if (!state.stopRequested) {
        queueBlock(sender, i);
    }
    if (!anyQueued(state)) {
        closeDevice(sender);
    }
}

// Whether the port's guard has lowered the lines of the keyed transmission
// (the program was stopped or hung for a while); said in the log once.
bool guardHasCut(Sender& sender) {
    TransmissionState& state = sender.state.transmission;
    if (state.guardCut) {
        return true;
    }
    if (!state.keyed || sender.platform.serial.stillKeyed(sender.state.keying.port)) {
        return false;
    }
    state.guardCut = true;
    // The port has said why (its guard, its daemon).
    platform::logLine(platform::Severity::Error,
                      "the transmitter is no longer keyed; the transmission ended");
    return true;
}

void onAliveTimer(Sender& sender, WindowHandle window) {
    TransmissionState& state = sender.state.transmission;
    if (state.device == NO_DEVICE || !state.keyed) {
        sender.platform.windows.killTimer(window, TIMER_ALIVE);
        return;
    }
    if (!guardHasCut(sender)) {
        return;
    }
    // No more audio goes out unkeyed.
    sender.platform.windows.killTimer(window, TIMER_KEYED_LIMIT);
    showIdlePanel(sender, window);
    abandonTransmission(sender);
}

void onDeviceClose(Sender& sender, WindowHandle window, WParam device) {
    TransmissionState& state = sender.state.transmission;
    if (!isCurrent(state, device)) {
        return;  // a device let go of at the keyed limit, closing late
    }
    sender.platform.windows.killTimer(window, TIMER_ALIVE);
    noteHeardBytes(sender);
    guardHasCut(sender);  // before the lines are lowered here
    sender.platform.windows.killTimer(window, TIMER_KEYED_LIMIT);
    showIdlePanel(sender, window);
    closeWaveFile(sender.platform.files, state.waveFile);
    if (state.carriesId && state.keyed && !state.stopPressed && !state.guardCut &&
        state.trailerSent == state.trailer.size() &&
        (!state.heardBytes || *state.heardBytes == state.streamedBytes)) {
        state.idSentAtMs = state.beganAtMs;
    }
    state.device = NO_DEVICE;
    state.blockQueued.fill(false);
    if (!state.keyed && !state.stopRequested) {
        // It closed without ever being ready: for the operator, the device
        // could not be opened, as when the open itself fails.
        reportDeviceFailure(sender);
    }
}

}  // namespace quarn
