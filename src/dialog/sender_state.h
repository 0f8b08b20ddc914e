// The program-wide values, one record for the whole run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/serial_ports.h"
#include "platform/wave_output.h"
#include "devices/wave_header.h"

namespace quarn {

constexpr std::size_t BLOCK_BYTES = 8192;
constexpr std::size_t BLOCK_COUNT = 2;
// The shortest interval accepted is the file's duration plus this.
constexpr std::int32_t INTERVAL_MARGIN_SEC = 2;

struct SenderState {
    std::string portText;
    platform::SerialHandle keyingPort = platform::NO_PORT;
    std::optional<WaveFile> waveFile;
    std::int32_t durationSec = 0;
    std::int32_t intervalSec = 0;
    std::int32_t countdownSec = 0;
    platform::WaveOutHandle device = platform::NO_DEVICE;
    std::uint32_t stopRequested = 0;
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
    // The longest the running transmission may keep the transmitter keyed,
    // in ms; the port's guard gets it with the keying.
    std::uint64_t keyedLimitMs = 0;
    // Texts of the failure boxes of Start that are open now: a Start that
    // fails the same way again while one is open shows no second box.
    std::set<std::string> openStartReports;

    SenderState() = default;
    SenderState(const SenderState&) = delete;
    SenderState& operator=(const SenderState&) = delete;
};

}  // namespace quarn
