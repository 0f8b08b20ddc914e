// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wave_output.h"

namespace quarn::platform {

namespace {

// Decides whether a wave format can be played and, if so, how its samples are laid out. Plain
// formats are described from their own tag and sample size, extensible ones through
// extensibleLayout, and both then pass the same checks of size, channels, rate and byte counts in
// playableLayout. No state is kept between calls.
bool knownSize(std::uint16_t encoding, std::uint16_t bits) {
    switch (encoding) {
        case WAVE_FORMAT_PCM:
            return bits == 8 || bits == 16 || bits == 24 || bits == 32;
        case WAVE_FORMAT_IEEE_FLOAT:
            return bits == 32 || bits == 64;
        case WAVE_FORMAT_ALAW:
        case WAVE_FORMAT_MULAW:
            return bits == 8;
        default:
            return false;
    }
}

// The sample layout that an extensible format's extension describes.
std::optional<SampleLayout> extensibleLayout(const WaveFormatExtensible& f) {
    // With 18 positions this is 0x3FFFF: a mask with bit 18 or higher set is refused below, while
    // a mask of 0, which names no speaker, passes.
    constexpr std::uint32_t KNOWN_SPEAKERS = (1u << SPEAKER_POSITIONS) - 1;
    if (f.Format.cbSize != EXTENSIBLE_EXTRA_BYTES) {
        return std::nullopt;
    }
    SampleLayout layout;
    if (f.SubFormat == subFormatGuid(WAVE_FORMAT_PCM)) {
        layout.encoding = WAVE_FORMAT_PCM;
    } else if (f.SubFormat == subFormatGuid(WAVE_FORMAT_IEEE_FLOAT)) {
        layout.encoding = WAVE_FORMAT_IEEE_FLOAT;
    } else {
        return std::nullopt;
    }
    layout.containerBits = f.Format.wBitsPerSample;
    layout.validBits = f.wValidBitsPerSample;
    layout.channelMask = f.dwChannelMask;
    // PCM's valid bits are the container's highest, so the container's own
    // format plays them exactly; a float has no fewer.
    const bool bitsFit = layout.encoding == WAVE_FORMAT_PCM
                             ? layout.validBits >= 1 && layout.validBits <= layout.containerBits
                             : layout.validBits == layout.containerBits;
    if (!bitsFit || (layout.channelMask & ~KNOWN_SPEAKERS) != 0) {
        return std::nullopt;  // no sample format or speaker says that
    }
    return layout;
}

}  // namespace

std::optional<SampleLayout> playableLayout(const WaveFormatExtensible& format) {
    const WaveFormat& f = format.Format;
    std::optional<SampleLayout> layout;
    if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        layout = extensibleLayout(format);
    } else {
        // A plain format fills its container and names no speakers. Its tag is copied unexamined;
        // knownSize refuses the ones it does not list.
        layout = SampleLayout{f.wFormatTag, f.wBitsPerSample, f.wBitsPerSample, 0};
    }
    if (!layout || !knownSize(layout->encoding, layout->containerBits) || f.nChannels == 0 ||
        f.nSamplesPerSec < LOWEST_SAMPLE_RATE || f.nSamplesPerSec > HIGHEST_SAMPLE_RATE) {
        return std::nullopt;
    }
    // knownSize has passed the bits by now, so the division is exact: 2 channels of 16 bits give
    // 4, and 48000 a second then needs a byte rate of 192000. The 64-bit products keep a huge
    // channel count from wrapping round to a matching rate.
    const std::uint64_t align = static_cast<std::uint64_t>(f.nChannels) * f.wBitsPerSample / 8;
    if (f.nBlockAlign != align || static_cast<std::uint64_t>(f.nAvgBytesPerSec) !=
                                      static_cast<std::uint64_t>(f.nSamplesPerSec) * align) {
        return std::nullopt;
    }
    return layout;
}

bool isPlayableFormat(const WaveFormatExtensible& format) {
    return playableLayout(format).has_value();
}

}  // namespace quarn::platform
