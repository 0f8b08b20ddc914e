// The wave output device as the program holds it, and the block record that
// the device reads the program's sample blocks through.
#pragma once

#include <cstdint>

namespace quarn::platform {

using WaveOutHandle = std::uint32_t;
constexpr WaveOutHandle NO_DEVICE = 0;

// The device's description of one block of samples. The program sets only
// lpData and dwBufferLength; the device owns the rest while the block is queued.
struct WAVEHDR {
    char* lpData = nullptr;
    std::uint32_t dwBufferLength = 0;
    std::uint32_t dwBytesRecorded = 0;
    std::uintptr_t dwUser = 0;
    std::uint32_t dwFlags = 0;
    std::uint32_t dwLoops = 0;
    WAVEHDR* lpNext = nullptr;
    std::uintptr_t reserved = 0;
};

}  // namespace quarn::platform
