// SPDX-License-Identifier: GPL-3.0-or-later
// The program-wide values, one record for the whole run, in three groups.
// Each group is written by one handler file only and read by the others
// through what that file offers; nothing else writes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devices/morse_identification.h"
#include "devices/wave_header.h"
#include "platform/log.h"
#include "platform/serial_ports.h"
#include "platform/wall_clock.h"
#include "platform/wave_output.h"

namespace quarn {

constexpr std::size_t BLOCK_BYTES = 8192;
constexpr std::size_t BLOCK_COUNT = 2;
// The shortest interval accepted is the file's duration plus this.
constexpr std::int32_t INTERVAL_MARGIN_SEC = 2;

// What the keyed span carries besides the file, as the station keys: the
// transmitter's delay before the first sample (its relay and synthesizer),
// its tail after the last, and the call sign in Morse after the message.
struct KeyedExtras {
    std::uint32_t txDelayMs = 0;
    std::uint32_t txTailMs = 0;
    std::optional<MorseIdentification> cwId;
    // 0: the identification goes with every transmission; else only with one
    // that begins at least this long after the last one that carried it.
    std::uint32_t cwIdEverySec = 0;
};

// The running transmission: its device, file and blocks. Written by
// handlers/block_streamer.cpp.
struct TransmissionState {
    KeyedExtras extras;
    // Of the keyed span's audio in the file's format (whole frames): the
    // silence before the samples still to hand over, all of it, and what
    // follows the samples (the identification, the tail's silence).
    std::uint64_t leadLeft = 0;
    std::uint64_t leadBytes = 0;
    std::vector<std::uint8_t> trailer;
    std::size_t trailerSent = 0;
    bool samplesDone = false;
    std::uint8_t silence = 0;  // the format's silent byte
    bool carriesId = false;    // the trailer holds the identification
    // When the transmission began, and when the last one that carried the
    // identification whole began, on the monotonic clock.
    std::int64_t beganAtMs = 0;
    std::optional<std::int64_t> idSentAtMs;
    platform::WaveOutHandle device = platform::NO_DEVICE;
    std::optional<WaveFile> waveFile;
    // No block is refilled any more: the file's end, a device that takes no
    // more, or Stop.
    bool stopRequested = false;
    // The device reported ready and the transmitter was keyed for it.
    bool keyed = false;
    // The device reported ready but the port's lines could not be set: the
    // transmission ended there, unplayed.
    bool keyingFailed = false;
    // The device holds the addresses of the blocks and their headers while
    // they are queued, so they live here, zero-filled, for the whole run.
    std::array<std::array<char, BLOCK_BYTES>, BLOCK_COUNT> blocks{};
    std::array<platform::WAVEHDR, BLOCK_COUNT> blockHeaders{};
    // Which blocks the device holds now; it is closed once it holds none.
    std::array<bool, BLOCK_COUNT> blockQueued{};
    // Of those handed over, the bytes the device says were heard, as it
    // closed or was let go of; nothing when it cannot tell.
    std::optional<std::uint64_t> heardBytes;
    // Bytes of the file handed to the device in this transmission, and the
    // size of one sample frame: the last block ends on a whole frame.
    std::uint64_t streamedBytes = 0;
    std::uint32_t frameBytes = 1;
    // The bytes of samples the file held when the transmission began: what
    // a whole transmission plays.
    std::uint64_t sampleBytes = 0;
    // The keyed-time limit ended it.
    bool limitReached = false;
    // The port's guard lowered the lines (the program had not shown life).
    bool guardCut = false;
    // Stop (or the program's end) cut it short.
    bool stopPressed = false;
    // The file gave fewer samples than it held when the transmission began:
    // it ended early (another program cut it meanwhile), or a read failed.
    enum class FileCut { None, EndedEarly, ReadFailed };
    FileCut fileCut = FileCut::None;
};

// The port that keys the transmitter. Written by handlers/port_selection.cpp.
struct KeyingState {
    // The port box's text as "Set comport" (or the dialog's start) read it.
    std::string portText;
    platform::SerialHandle port = platform::NO_PORT;
    // The longest the running transmission may keep the transmitter keyed,
    // in ms; the port's guard gets it with the keying.
    std::uint64_t keyedLimitMs = 0;
    // The command line asked for this port (the port box's text): no
    // transmission is sent without it, and it is tried again before each.
    std::string requiredPortText;
    // Transmissions not sent since the required port was last open.
    std::uint64_t transmissionsWithoutPort = 0;
};

// The Start/Stop cycle. Written by handlers/scheduler.cpp.
struct ScheduleState {
    // The chosen file's length in whole seconds.
    std::int32_t durationSec = 0;
    std::int32_t intervalSec = 0;
    std::int32_t countdownSec = 0;
    // Texts of the failure boxes of Start that are open now: a Start that
    // fails the same way again while one is open shows no second box.
    std::set<std::string> openStartReports;
    // The path that Start last passed over for not naming a wave file: the
    // log says so once, not at every interval.
    std::string skippedPath;
    // The most the keying adds to one transmission beyond its audio (delay,
    // tail, identification), in ms: the shortest interval and the keyed-time
    // limit allow for it.
    std::uint64_t extraKeyedMs = 0;
    // The longest keyed span whatever the file says (the transmit time-out),
    // in ms; none: the file's own length bounds it.
    std::optional<std::uint64_t> txTimeoutMs;
    // The running (or last) transmission's keyed-time limit is the time-out.
    bool limitIsTxTimeout = false;
    // What Start and the interval timer tell of transmissions not sent that
    // repeats at every interval: said once, and how often when it is over.
    platform::FoldedLines notSent;

    // Transmissions on the clock: each starts on a whole multiple of the
    // interval counted from local midnight. Asked for, it applies from the
    // next Start; the running cycle keeps the way it was started.
    bool alignToClock = false;
    bool cycleOnClock = false;
    platform::WallClock* wallClock = &platform::systemWallClock();
    // The slot (local ms) the interval timer is armed for.
    std::int64_t armedSlotMs = 0;
    // Both clocks as last read: a jump of the local clock is its difference
    // from the monotonic time passed since.
    std::int64_t lastLocalMs = 0;
    std::int64_t lastMonotonicMs = 0;
    // The interval timer's click on Start: only the transmission follows,
    // for the slot given (local ms, and the monotonic time it was due at).
    bool clockClick = false;
    std::int64_t clickSlotMs = 0;
    std::int64_t clickSlotMonotonicMs = 0;
    // The last slot sent in this cycle, and the monotonic time it was due
    // at: after the clock is set back, that slot and those before it come
    // again, and none is sent within an interval of it.
    std::optional<std::int64_t> sentSlotMs;
    std::int64_t sentSlotMonotonicMs = 0;
};

// What the panels' last setting of the keying lines came to. Written by
// dialog/panels.cpp, which sets them.
struct PanelState {
    // The idle panel's unkey failed: the port (a rigctld that does not
    // answer, an adapter pulled out) may still hold the transmitter keyed.
    bool unkeyFailed = false;
};

struct SenderState {
    TransmissionState transmission;
    KeyingState keying;
    ScheduleState schedule;
    PanelState panels;

    SenderState() = default;
    SenderState(const SenderState&) = delete;
    SenderState& operator=(const SenderState&) = delete;
};

}  // namespace quarn
