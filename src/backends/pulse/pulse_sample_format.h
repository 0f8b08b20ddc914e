// SPDX-License-Identifier: GPL-3.0-or-later
// How a playable wave format reaches the sound server: libpulse's sample
// format and channel map, and the one conversion the server needs from us
// (it has no 64-bit float, so those samples go to it as 32-bit float).
#pragma once

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/wave_output.h"

namespace quarn::platform {

struct PulseSampleFormat {
    pa_sample_spec sampleLayout{};
    pa_channel_map map{};
    // The file's 64-bit floats are played as 32-bit floats.
    bool narrowFloat64 = false;
    // One frame as the program hands it over, and as the stream takes it.
    std::size_t fileFrameBytes = 0;
    std::size_t streamFrameBytes = 0;
};

// The server's form of a format that platform::playableLayout accepts; none
// for any other, nor for one libpulse cannot describe (more channels than
// it carries).
std::optional<PulseSampleFormat> pulseSampleFormat(const WaveFormatExtensible& format);

// Appends the stream's form of BYTES file bytes at DATA (whole samples) to OUT.
void appendStreamBytes(const PulseSampleFormat& format, const std::uint8_t* data, std::size_t bytes,
                       std::uint8_t* out);

}  // namespace quarn::platform
