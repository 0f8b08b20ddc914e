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

#include "devices/wave_header.h"
#include "platform/serial_ports.h"
#include "platform/wave_output.h"

namespace quarn {

constexpr std::size_t BLOCK_BYTES = 8192;
constexpr std::size_t BLOCK_COUNT = 2;
// The shortest interval accepted is the file's duration plus this.
constexpr std::int32_t INTERVAL_MARGIN_SEC = 2;

// The running transmission: its device, file and blocks. Written by
// handlers/block_streamer.cpp.
struct TransmissionState {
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
};

struct SenderState {
    TransmissionState transmission;
    KeyingState keying;
    ScheduleState schedule;

    SenderState() = default;
    SenderState(const SenderState&) = delete;
    SenderState& operator=(const SenderState&) = delete;
};

}  // namespace quarn
