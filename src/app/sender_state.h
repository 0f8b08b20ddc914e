// The program-wide values, one record for the whole run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/serial_ports.h"
#include "platform/wave_output.h"
#include "wave/wave_header.h"

namespace quarn {

constexpr std::size_t BLOCK_BYTES = 8192;
constexpr std::size_t BLOCK_COUNT = 2;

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

    SenderState() = default;
    SenderState(const SenderState&) = delete;
    SenderState& operator=(const SenderState&) = delete;
};

}  // namespace quarn
