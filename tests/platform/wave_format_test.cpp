// SPDX-License-Identifier: GPL-3.0-or-later
// The formats every sound back end takes (the simulated one too): the rates a
// sound card plays, at the edges of the range, for plain and extensible files.
#include <gtest/gtest.h>

#include "platform/wave_output.h"

namespace quarn::platform {
namespace {

WaveFormatExtensible pcm16(std::uint32_t rate, bool extensible) {
    WaveFormatExtensible f;
    f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    f.Format.nChannels = 1;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = 2;
    f.Format.nAvgBytesPerSec = rate * 2;  // below 2^32 for every rate here
    if (extensible) {
        f.Format.cbSize = EXTENSIBLE_EXTRA_BYTES;
        f.wValidBitsPerSample = 16;
        f.dwChannelMask = 0x4;
        f.SubFormat = subFormatGuid(WAVE_FORMAT_PCM);
    }
    return f;
}

TEST(PlayableFormat, TakesTheRatesASoundCardPlaysAndNoOthers) {
    const struct {
        std::uint32_t rate;
        bool playable;
    } cases[] = {
        {0, false},    {1, false},     {999, false},    {1000, true},    {8000, true},
        {44100, true}, {384000, true}, {384001, false}, {768000, false},
    };
    for (const bool extensible : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.rate) + (extensible ? " extensible" : " plain"));
            const WaveFormatExtensible f = pcm16(c.rate, extensible);
            EXPECT_EQ(isPlayableFormat(f), c.playable);
            EXPECT_EQ(playableLayout(f).has_value(), c.playable);
        }
    }
}

}  // namespace
}  // namespace quarn::platform
