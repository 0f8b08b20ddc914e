// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/pulse/pulse_sample_format.h"

#include <array>
#include <cstring>
#include <limits>

namespace quarn::platform {

namespace {

// The server's position for each speaker bit of a channel mask, from bit 0 up.
constexpr std::array<pa_channel_position_t, SPEAKER_POSITIONS> SPEAKER_POSITION = {
    PA_CHANNEL_POSITION_FRONT_LEFT,
    PA_CHANNEL_POSITION_FRONT_RIGHT,
    PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE,
    PA_CHANNEL_POSITION_REAR_LEFT,
    PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER,
    PA_CHANNEL_POSITION_SIDE_LEFT,
    PA_CHANNEL_POSITION_SIDE_RIGHT,
    PA_CHANNEL_POSITION_TOP_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
    PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,
    PA_CHANNEL_POSITION_TOP_REAR_LEFT,
    PA_CHANNEL_POSITION_TOP_REAR_CENTER,
    PA_CHANNEL_POSITION_TOP_REAR_RIGHT};

pa_sample_format_t sampleFormat(const SampleLayout& layout) {
    switch (layout.encoding) {
        case WAVE_FORMAT_PCM:
            // Fewer valid bits sit at the top of the container, the rest
            // zero: the container's format plays them as they are.
            switch (layout.containerBits) {
                case 8:
                    return PA_SAMPLE_U8;
                case 16:
                    return PA_SAMPLE_S16LE;
                case 24:
                    return PA_SAMPLE_S24LE;
                default:
                    return PA_SAMPLE_S32LE;
            }
        case WAVE_FORMAT_IEEE_FLOAT:
            return PA_SAMPLE_FLOAT32LE;
        case WAVE_FORMAT_ALAW:
            return PA_SAMPLE_ALAW;
        default:
            return PA_SAMPLE_ULAW;
    }
}

// The speakers the mask names, in the order of their bits, for the first
// channels; auxiliary positions for channels beyond them. A file that names
// none has Microsoft's default order for its channel count, and one channel
// is the whole signal whatever speaker it names.
pa_channel_map channelMap(std::uint32_t mask, unsigned channels) {
    pa_channel_map map{};
    if (mask == 0 || channels < 2) {
        pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX);
        return map;
    }
    map.channels = static_cast<std::uint8_t>(channels);
    unsigned next = 0;
    for (std::size_t bit = 0; bit < SPEAKER_POSITION.size() && next < channels; ++bit) {
        if ((mask & (1u << bit)) != 0) {
            map.map[next++] = SPEAKER_POSITION[bit];
        }
    }
    for (unsigned aux = 0; next < channels; ++aux) {
        map.map[next++] = static_cast<pa_channel_position_t>(PA_CHANNEL_POSITION_AUX0 + aux);
    }
    return map;
}

}  // namespace

std::optional<PulseSampleFormat> pulseSampleFormat(const WaveFormatExtensible& format) {
    const std::optional<SampleLayout> layout = playableLayout(format);
    if (!layout || format.Format.nChannels > PA_CHANNELS_MAX) {
        return std::nullopt;
    }
    PulseSampleFormat result;
    result.sampleLayout.format = sampleFormat(*layout);
    result.sampleLayout.rate = format.Format.nSamplesPerSec;
    result.sampleLayout.channels = static_cast<std::uint8_t>(format.Format.nChannels);
    result.map = channelMap(layout->channelMask, format.Format.nChannels);
    result.narrowFloat64 =
        layout->encoding == WAVE_FORMAT_IEEE_FLOAT && layout->containerBits == 64;
    if (pa_sample_spec_valid(&result.sampleLayout) == 0 ||
        pa_channel_map_compatible(&result.map, &result.sampleLayout) == 0) {
        return std::nullopt;
    }
    result.fileFrameBytes = format.Format.nBlockAlign;
    result.streamFrameBytes = pa_frame_size(&result.sampleLayout);
    return result;
}

void appendStreamBytes(const PulseSampleFormat& format, const std::uint8_t* data, std::size_t bytes,
                       std::uint8_t* out) {
    if (!format.narrowFloat64) {
        std::memcpy(out, data, bytes);
        return;
    }
    // The file's samples are little-endian, as this machine's are.
    static_assert(sizeof(double) == 8 && sizeof(float) == 4);
    constexpr double FLT_MAX_AS_DOUBLE = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
        double wide = 0;
        std::memcpy(&wide, data + i, sizeof wide);
        // Beyond float's range the cast is undefined; such a sample is
        // clipped anyway. NaN passes through.
        if (wide > FLT_MAX_AS_DOUBLE) {
            wide = FLT_MAX_AS_DOUBLE;
        } else if (wide < -FLT_MAX_AS_DOUBLE) {
            wide = -FLT_MAX_AS_DOUBLE;
        }
        const auto narrow = static_cast<float>(wide);
        std::memcpy(out + i / 2, &narrow, sizeof narrow);
    }
}

}  // namespace quarn::platform
