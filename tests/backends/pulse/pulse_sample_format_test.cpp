// SPDX-License-Identifier: GPL-3.0-or-later
// How each playable format reaches the sound server, and which it refuses.
#include "backends/pulse/pulse_sample_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quarn::platform {
namespace {

// Builds a bare header whose frame size and byte rate are derived from the other fields, so a
// caller cannot give figures that disagree. 2 channels of 16 bits at 8000 Hz give 2 * 16 / 8 = 4
// bytes a frame and 32000 bytes a second.
WaveFormatExtensible plain(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits,
                           std::uint32_t rate = 8000) {
    WaveFormat f;
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // Multiplied before dividing, with the fraction dropped: one channel of 12 bits gives 1 and
    // one of 4 bits gives 0. Set before the byte rate, which is computed from it.
    f.nBlockAlign = static_cast<std::uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// Starts from plain() with the container size, then adds the extension. validBits does not touch
// the frame size: 20 valid bits in 24-bit stereo still make 2 * 24 / 8 = 6 bytes a frame.
WaveFormatExtensible extensible(std::uint16_t subFormat, std::uint16_t channels, std::uint16_t bits,
                                std::uint16_t validBits, std::uint32_t mask) {
    WaveFormatExtensible f = plain(WAVE_FORMAT_EXTENSIBLE, channels, bits);
    f.Format.cbSize = EXTENSIBLE_EXTRA_BYTES;
    f.wValidBitsPerSample = validBits;
    f.dwChannelMask = mask;
    f.SubFormat = subFormatGuid(subFormat);
    return f;
}

TEST(PulseSampleFormat, EveryPlayableFormatHasTheServersFormAndFrame) {
    const struct {
        const char* name;
        WaveFormatExtensible format;
        pa_sample_format_t sample;
        // Bytes of one frame as sent to the server. It differs from the file's nBlockAlign only in
        // the 64-bit float rows: stereo is 16 bytes in the file and 8 in the stream.
        std::size_t streamFrame;
    } cases[] = {
        {"8-bit PCM", plain(WAVE_FORMAT_PCM, 1, 8), PA_SAMPLE_U8, 1},
        {"16-bit PCM stereo", plain(WAVE_FORMAT_PCM, 2, 16), PA_SAMPLE_S16LE, 4},
        {"24-bit PCM", plain(WAVE_FORMAT_PCM, 1, 24), PA_SAMPLE_S24LE, 3},
        {"32-bit PCM", plain(WAVE_FORMAT_PCM, 1, 32), PA_SAMPLE_S32LE, 4},
        {"32-bit float", plain(WAVE_FORMAT_IEEE_FLOAT, 2, 32), PA_SAMPLE_FLOAT32LE, 8},
        {"64-bit float, narrowed", plain(WAVE_FORMAT_IEEE_FLOAT, 2, 64), PA_SAMPLE_FLOAT32LE, 8},
        {"A-law", plain(WAVE_FORMAT_ALAW, 1, 8), PA_SAMPLE_ALAW, 1},
        {"mu-law", plain(WAVE_FORMAT_MULAW, 1, 8), PA_SAMPLE_ULAW, 1},
        {"extensible 20 of 24 bits", extensible(WAVE_FORMAT_PCM, 2, 24, 20, 0x3), PA_SAMPLE_S24LE,
         6},
        {"extensible float 64", extensible(WAVE_FORMAT_IEEE_FLOAT, 1, 64, 64, 0x4),
         PA_SAMPLE_FLOAT32LE, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = pulseSampleFormat(c.format);
        // Ends the test at the first refused row, since the checks below dereference the optional.
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->sampleLayout.format, c.sample);
        EXPECT_EQ(f->sampleLayout.rate, 8000u);
        EXPECT_EQ(f->sampleLayout.channels, c.format.Format.nChannels);
        EXPECT_EQ(f->fileFrameBytes, c.format.Format.nBlockAlign);
        EXPECT_EQ(f->streamFrameBytes, c.streamFrame);
        EXPECT_EQ(f->narrowFloat64, c.format.Format.wBitsPerSample == 64);
    }
}

// Set mask bits are given to channels from the lowest up, so bits 0, 9 and 17 become channels 0, 1
// and 2. A channel left over when the bits run out gets an auxiliary position, and a single
// channel is mono even when its mask names a speaker.
TEST(PulseSampleFormat, ChannelMasksNameTheSpeakers) {
    using P = pa_channel_position_t;
    const struct {
        const char* name;
        WaveFormatExtensible format;
        std::vector<P> positions;
    } cases[] = {
        {"mono, whatever speaker it names",
         extensible(WAVE_FORMAT_PCM, 1, 16, 16, 0x4),
         {PA_CHANNEL_POSITION_MONO}},
        {"stereo without a mask",
         plain(WAVE_FORMAT_PCM, 2, 16),
         {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT}},
        {"5.1 of the mask's bits",
         extensible(WAVE_FORMAT_PCM, 6, 16, 16, 0x3F),
         {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT,
          PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT,
          PA_CHANNEL_POSITION_REAR_RIGHT}},
        {"side and top speakers",
         extensible(WAVE_FORMAT_PCM, 3, 16, 16, (1u << 9) | (1u << 17) | 1u),
         {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_SIDE_LEFT,
          PA_CHANNEL_POSITION_TOP_REAR_RIGHT}},
        {"more channels than the mask names",
         extensible(WAVE_FORMAT_PCM, 3, 16, 16, 0x3),
         {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT,
          PA_CHANNEL_POSITION_AUX0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = pulseSampleFormat(c.format);
        ASSERT_TRUE(f.has_value());
        // Checked before the loop, so that only positions within the map's channel count are
        // compared.
        ASSERT_EQ(f->map.channels, c.positions.size());
        for (std::size_t i = 0; i < c.positions.size(); ++i) {
            EXPECT_EQ(f->map.map[i], c.positions[i]) << "channel " << i;
        }
    }
}

// Each format breaks one thing: the first is ordinary 16-bit PCM with one channel above the
// server's limit, the second has a tag that is not played, the third a PCM sample size that is
// not.
TEST(PulseSampleFormat, RefusesWhatNeitherTheMapperNorTheServerPlays) {
    WaveFormatExtensible tooManyChannels = plain(WAVE_FORMAT_PCM, PA_CHANNELS_MAX + 1, 16);
    WaveFormatExtensible adpcm = plain(2, 1, 4);
    WaveFormatExtensible twelveBit = plain(WAVE_FORMAT_PCM, 1, 12);
    for (const WaveFormatExtensible& f : {tooManyChannels, adpcm, twelveBit}) {
        EXPECT_FALSE(pulseSampleFormat(f).has_value())
            << f.Format.wFormatTag << " " << f.Format.nChannels << " " << f.Format.wBitsPerSample;
    }
}

// Values beyond the range of a float must come out as the largest finite one with their sign kept,
// not as infinity: 1e300 becomes 3.4028235e38.
TEST(PulseSampleFormat, SixtyFourBitFloatsReachTheStreamAsThirtyTwo) {
    const auto f = pulseSampleFormat(plain(WAVE_FORMAT_IEEE_FLOAT, 1, 64));
    ASSERT_TRUE(f.has_value());
    const std::vector<double> wide = {0.0, 0.5, -1.0, 0.1, 1e300, -1e300};
    // Sized beforehand because the conversion writes through a bare pointer: six doubles, 48 bytes
    // in, become six floats, 24 bytes out. The length passed is that of the input.
    std::vector<float> narrow(wide.size());
    appendStreamBytes(*f, reinterpret_cast<const std::uint8_t*>(wide.data()), wide.size() * 8,
                      reinterpret_cast<std::uint8_t*>(narrow.data()));
    // Exact comparison works here: 0.1f is the float nearest to 0.1, which is what narrowing the
    // double gives.
    const std::vector<float> expected = {0.0f, 0.5f, -1.0f, 0.1f, 3.4028235e38f, -3.4028235e38f};
    EXPECT_EQ(narrow, expected);
}

}  // namespace
}  // namespace quarn::platform
