// SPDX-License-Identifier: GPL-3.0-or-later
// The Morse identification as a listener hears it: the samples are read back
// as a player reads the format (and as sox reads the same bytes in a wave
// file), the keying is recovered from the tone's envelope and decoded to
// text, and its timing, pitch, level and shaping are measured.
#include "devices/morse_identification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace quarn {
namespace {

using platform::WaveFormatExtensible;

// One sample format under test: makeFormat builds the header from it and readSample reads bytes by
// it. `encoding` names the real encoding even when `extensible` is set; it then goes into the
// sub-format, and the tag says extensible.
struct FormatCase {
    const char* name;
    std::uint16_t encoding;  // WAVE_FORMAT_PCM, _IEEE_FLOAT, _ALAW or _MULAW
    std::uint16_t bits;
    bool extensible;
    std::uint16_t validBits;  // of an extensible format; 0: all of the container
};

// Tests pick entries by position: 1 is 16-bit PCM, 2 is 24-bit PCM, 5 is 64-bit float and 8 is 24
// valid bits in 32. New formats therefore belong at the end. The names, stripped to letters and
// digits, also become test names and must stay distinct.
constexpr FormatCase FORMATS[] = {
    {"8-bit PCM", platform::WAVE_FORMAT_PCM, 8, false, 0},
    {"16-bit PCM", platform::WAVE_FORMAT_PCM, 16, false, 0},
    {"24-bit PCM", platform::WAVE_FORMAT_PCM, 24, false, 0},
    {"32-bit PCM", platform::WAVE_FORMAT_PCM, 32, false, 0},
    {"32-bit float", platform::WAVE_FORMAT_IEEE_FLOAT, 32, false, 0},
    {"64-bit float", platform::WAVE_FORMAT_IEEE_FLOAT, 64, false, 0},
    {"A-law", platform::WAVE_FORMAT_ALAW, 8, false, 0},
    {"mu-law", platform::WAVE_FORMAT_MULAW, 8, false, 0},
    {"extensible 24 of 32-bit PCM", platform::WAVE_FORMAT_PCM, 32, true, 24},
    {"extensible 20 of 24-bit PCM", platform::WAVE_FORMAT_PCM, 24, true, 20},
    {"extensible 32-bit float", platform::WAVE_FORMAT_IEEE_FLOAT, 32, true, 0},
};

WaveFormatExtensible makeFormat(const FormatCase& f, std::uint16_t channels, std::uint32_t rate) {
    WaveFormatExtensible format;
    format.Format.wFormatTag = f.extensible ? platform::WAVE_FORMAT_EXTENSIBLE : f.encoding;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    // Bytes of one frame across its channels: two channels of 24 bits give 2 * 24 / 8 = 6. The
    // byte rate below is derived from it, so the two agree.
    format.Format.nBlockAlign = static_cast<std::uint16_t>(channels * f.bits / 8);
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    format.Format.wBitsPerSample = f.bits;
    if (f.extensible) {
        format.Format.cbSize = platform::EXTENSIBLE_EXTRA_BYTES;
        format.wValidBitsPerSample = f.validBits != 0 ? f.validBits : f.bits;
        format.dwChannelMask = channels == 2 ? 0x3 : 0x4;  // front left and right, or centre
        format.SubFormat = platform::subFormatGuid(f.encoding);
    }
    return format;
}

// Expands a G.711 A-law byte. The XOR undoes the inversion of every other bit, and the added 8
// (part of 0x108 in the higher segments) lands in the middle of the quantising step. Code 0xAA
// becomes 0xFF: segment 7, magnitude (240 + 264) << 6 = 32256, positive. Silence is not exactly
// zero here: code 0xD5 reads as 8 / 32768.
double fromALaw(std::uint8_t code) {
    const int a = code ^ 0x55;
    const int segment = (a & 0x70) >> 4;
    int magnitude = (a & 0x0F) << 4;
    magnitude = segment == 0 ? magnitude + 8 : (magnitude + 0x108) << (segment - 1);
    return ((a & 0x80) != 0 ? magnitude : -magnitude) / 32768.0;
}

// Expands a G.711 mu-law byte, which is stored complemented and carries a bias of 0x84 that is
// taken off again at the end. Code 0xFF gives 132 - 132 = 0; code 0x80 gives (252 << 7) - 132 =
// 32124, positive because the complemented sign bit is clear.
double fromMuLaw(std::uint8_t code) {
    const int u = ~code & 0xFF;
    const int magnitude = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return ((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84) / 32768.0;
}

// One sample as a player reads it, at full scale 1; counts a PCM sample
// whose bits below the valid ones are not zero in `looseBits`.
double readSample(const std::uint8_t* p, const FormatCase& f, int& looseBits) {
    // Gathers the sample little-endian, lowest byte first, into one integer that each encoding
    // below interprets in its own way.
    std::uint64_t raw = 0;
    for (int i = 0; i < f.bits / 8; ++i) {
        raw |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    switch (f.encoding) {
        case platform::WAVE_FORMAT_IEEE_FLOAT:
            return f.bits == 64 ? std::bit_cast<double>(raw)
                                : std::bit_cast<float>(static_cast<std::uint32_t>(raw));
        case platform::WAVE_FORMAT_ALAW:
            return fromALaw(p[0]);
        case platform::WAVE_FORMAT_MULAW:
            return fromMuLaw(p[0]);
        default: {
            const int valid = f.validBits != 0 ? f.validBits : f.bits;
            // With 20 valid bits in 24 the mask is (1 << 4) - 1 = 0xF, the four padding bits. When
            // every bit is valid the mask is 0 and nothing is counted.
            if ((raw & ((std::uint64_t{1} << (f.bits - valid)) - 1)) != 0) {
                ++looseBits;
            }
            const double scale = std::ldexp(1.0, f.bits - 1);
            // 8-bit PCM is unsigned with its middle at 128, so 128 reads as 0 and 0 as -1. The
            // wider widths are two's complement.
            if (f.bits == 8) {
                return (static_cast<double>(raw) - 128) / scale;
            }
            // Takes the sign bit's weight off by hand, since `raw` is wider than the sample. For
            // 16 bits, 0xFFFF gives 32767 - 32768 = -1, which is -1 / 32768 of full scale.
            const std::uint64_t sign = std::uint64_t{1} << (f.bits - 1);
            const double value = static_cast<double>(raw & (sign - 1)) - ((raw & sign) ? scale : 0);
            return value / scale;
        }
    }
}

// The first channel of every frame; every other channel must carry the same bytes.
std::vector<double> heardSamples(const std::vector<std::uint8_t>& bytes, const FormatCase& f,
                                 std::uint16_t channels) {
    const std::size_t sampleBytes = f.bits / 8;
    const std::size_t frameBytes = sampleBytes * channels;
    std::vector<double> samples;
    samples.reserve(bytes.size() / frameBytes);
    int unlikeFrames = 0;
    int looseBits = 0;
    for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        samples.push_back(readSample(&bytes[at], f, looseBits));
        for (std::size_t c = 1; c < channels; ++c) {
            // Raw bytes are compared, not decoded values, so even a difference in padding bits
            // shows. The break counts a frame once however many of its channels differ.
            if (!std::equal(&bytes[at], &bytes[at] + sampleBytes, &bytes[at + c * sampleBytes])) {
                ++unlikeFrames;
                break;
            }
        }
    }
    EXPECT_EQ(unlikeFrames, 0) << "frames whose channels differ";
    EXPECT_EQ(looseBits, 0) << "samples with bits set below the valid ones";
    return samples;
}

// The envelope's half-height crossings, in frames: key down, key up, key
// down... The tone is rectified, smoothed over the whole cycles that last at
// least 2 ms (silence before and after the samples), and cut at half its
// highest level.
std::vector<double> keyEdges(const std::vector<double>& samples, std::uint32_t rate,
                             std::int32_t toneHz) {
    // A window of whole cycles keeps the mean of the rectified tone nearly steady while the key is
    // down. At 800 Hz, 0.002 * 800 = 1.6 rounds up to 2 cycles, which at 8000 frames a second is
    // 20 frames, or 2.5 ms.
    const double cycles = std::ceil(0.002 * toneHz);
    const auto window = static_cast<std::size_t>(std::lround(cycles * rate / toneHz));
    // sums[i]: the rectified samples before frame i - window.
    std::vector<double> sums(samples.size() + 2 * window + 1);
    // Running sums over the samples with one window of silence on either side. The padding makes
    // the envelope start and end at zero, so the first edge is a key down and the last fall is
    // seen even though the samples stop right after it.
    for (std::size_t i = 0; i + 1 < sums.size(); ++i) {
        const bool inside = i >= window && i - window < samples.size();
        sums[i + 1] = sums[i] + (inside ? std::abs(samples[i - window]) : 0);
    }
    // envelope[i] covers frames i - window to i - 1: its centre is
    // i - window + (window - 1) / 2.
    const double centre = (static_cast<double>(window) - 1) / 2 - static_cast<double>(window);
    std::vector<double> envelope;
    for (std::size_t i = 0; i + window < sums.size(); ++i) {
        // The difference of two running sums is the total of one window, so each point costs the
        // same whatever the window's length.
        envelope.push_back((sums[i + window] - sums[i]) / static_cast<double>(window));
    }
    // Taking half of the measured peak makes the edges independent of the tone's level. For pure
    // silence the threshold is 0, each point counts as on, and no edges are returned.
    const double threshold = *std::max_element(envelope.begin(), envelope.end()) / 2;
    std::vector<double> edges;
    for (std::size_t i = 1; i < envelope.size(); ++i) {
        const bool wasOn = envelope[i - 1] >= threshold;
        if (wasOn != (envelope[i] >= threshold)) {
            // Interpolates between the two points around the crossing: levels 0.2 and 0.4 with a
            // threshold of 0.25 give a part of 0.25. The points lie on different sides of the
            // threshold, so the divisor is not zero. Adding `centre` turns the envelope index into
            // a frame position.
            const double part = (threshold - envelope[i - 1]) / (envelope[i] - envelope[i - 1]);
            edges.push_back(static_cast<double>(i - 1) + part + centre);
        }
    }
    return edges;
}

// International Morse code (ITU-R M.1677-1), as a listener reads it.
const std::map<std::string, char>& morseReading() {
    static const std::map<std::string, char> reading = {
        {".-", 'A'},     {"-...", 'B'},   {"-.-.", 'C'},   {"-..", 'D'},    {".", 'E'},
        {"..-.", 'F'},   {"--.", 'G'},    {"....", 'H'},   {"..", 'I'},     {".---", 'J'},
        {"-.-", 'K'},    {".-..", 'L'},   {"--", 'M'},     {"-.", 'N'},     {"---", 'O'},
        {".--.", 'P'},   {"--.-", 'Q'},   {".-.", 'R'},    {"...", 'S'},    {"-", 'T'},
        {"..-", 'U'},    {"...-", 'V'},   {".--", 'W'},    {"-..-", 'X'},   {"-.--", 'Y'},
        {"--..", 'Z'},   {".----", '1'},  {"..---", '2'},  {"...--", '3'},  {"....-", '4'},
        {".....", '5'},  {"-....", '6'},  {"--...", '7'},  {"---..", '8'},  {"----.", '9'},
        {"-----", '0'},  {"-..-.", '/'},  {"..--..", '?'}, {"-....-", '-'}, {"-...-", '='},
        {".-.-.-", '.'}, {"--..--", ','},
    };
    return reading;
}

// What the keying says, with the time unit taken from the leading word gap
// (7 units): every run must be 1 or 3 units on, 1, 3 or 7 off. Each run's
// length in ms, with the units it stands for, goes to `runs`.
struct Run {
    double ms;
    int units;
    bool on;
};

std::string decodeKeying(const std::vector<double>& edges, std::uint32_t rate,
                         std::vector<Run>& runs) {
    // Needs at least one edge. Edges count from the first frame, so edges[0] is the length of the
    // leading gap: at 20 WPM and 8000 Hz that is 3360 frames, making a unit of 480.
    const double unit = edges[0] / 7;
    std::string text;
    std::string sign;
    // Looks up the collected dots and dashes. A sign missing from the table becomes '#', which
    // none of the checked calls contains, so the comparison of texts fails visibly.
    auto endSign = [&] {
        const auto found = morseReading().find(sign);
        text += found == morseReading().end() ? '#' : found->second;
        sign.clear();
    };
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        const double length = edges[i + 1] - edges[i];
        // The edges alternate starting with a key down, so runs that begin at an even index are
        // sound.
        const bool on = i % 2 == 0;
        const int units = static_cast<int>(std::lround(length / unit));
        runs.push_back({length * 1000 / rate, units, on});
        if (on) {
            // A run of any other length puts '#' into the sign, here or in the last branch below.
            // The lookup then fails instead of quietly taking the nearest valid length.
            sign += units == 1 ? "." : units == 3 ? "-" : "#";
        } else if (units == 3) {
            endSign();
        } else if (units == 7) {
            endSign();
            text += ' ';
        } else if (units != 1) {
            sign += '#';
        }
    }
    // The loop stops at the last key up, with no gap after it to close the final sign.
    endSign();
    return text;
}

// The tone's frequency from the upward zero crossings inside the key-down runs.
double measuredTone(const std::vector<double>& samples, const std::vector<double>& edges,
                    std::uint32_t rate) {
    // Periods and frames are pooled over the key-down runs, so longer runs weigh more. The silence
    // between elements stays out, and no phase has to carry over from one element to the next.
    double periods = 0;
    double frames = 0;
    for (std::size_t e = 0; e + 1 < edges.size(); e += 2) {
        std::vector<double> crossings;
        const auto last = std::min(samples.size(), static_cast<std::size_t>(edges[e + 1]));
        for (auto i = static_cast<std::size_t>(edges[e]) + 1; i < last; ++i) {
            // Interpolates where the line between the two samples meets zero: from -0.1 to 0.3 it
            // is 0.25 of a frame after the first. Without this the result would be limited to
            // whole frames.
            if (samples[i - 1] < 0 && samples[i] >= 0) {
                crossings.push_back(static_cast<double>(i - 1) +
                                    samples[i - 1] / (samples[i - 1] - samples[i]));
            }
        }
        // One crossing marks no period. N crossings span N - 1 periods, measured from the first to
        // the last of them.
        if (crossings.size() >= 2) {
            periods += static_cast<double>(crossings.size() - 1);
            frames += crossings.back() - crossings.front();
        }
    }
    // Cycles per frame times frames per second: at 8000 Hz a period of 10 frames gives 0.1 * 8000
    // = 800 Hz.
    return periods / frames * rate;
}

// The bursts of sound between silences of at least 2 ms: first and last
// sample above -60 dB of full scale.
std::vector<std::pair<std::size_t, std::size_t>> bursts(const std::vector<double>& samples,
                                                        std::uint32_t rate) {
    constexpr double SILENT = 0.001;
    // 2 ms in frames, 16 at 8000 Hz. The quiet samples around a zero crossing of the tone are
    // fewer than that, so they do not split a burst.
    const std::size_t gap = rate / 500;
    std::vector<std::pair<std::size_t, std::size_t>> found;
    // Starting with a full gap makes the first loud sample open a burst, even at frame 0. That is
    // also what keeps found.back() below from being called on an empty vector.
    std::size_t quiet = gap;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) <= SILENT) {
            ++quiet;
            continue;
        }
        if (quiet >= gap) {
            found.emplace_back(i, i);
        }
        found.back().second = i;
        quiet = 0;
    }
    return found;
}

// The text that decoding should give for a call: ASCII letters in upper case, runs of spaces
// reduced to one, and none at either end. "  DL1ABC   qrp " becomes "DL1ABC QRP".
std::string sentText(const std::string& call) {
    std::string text;
    for (const char c : call) {
        if (c == ' ' && (text.empty() || text.back() == ' ')) {
            continue;
        }
        text += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Everything a listener checks of one identification.
void checkIdentification(const MorseIdentification& id, const FormatCase& f, std::uint16_t channels,
                         std::uint32_t rate) {
    SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(channels) + " channels, " +
                 std::to_string(rate) + " Hz, " + std::to_string(id.wpm) + " WPM, " +
                 std::to_string(id.toneHz) + " Hz tone, \"" + id.call + "\"");
    const WaveFormatExtensible format = makeFormat(f, channels, rate);
    // The assertions that follow end the check early, because the measurements below rely on a
    // non-empty buffer of whole frames.
    const std::vector<std::uint8_t> bytes = morseIdentificationBytes(id, format);
    ASSERT_FALSE(bytes.empty());
    const std::size_t frameBytes = format.Format.nBlockAlign;
    ASSERT_EQ(bytes.size() % frameBytes, 0u) << "not whole frames";
    const std::uint64_t frames = bytes.size() / frameBytes;
    EXPECT_EQ(morseIdentificationFrames(id, rate), frames);
    // The duration is rounded up to whole milliseconds: 24020 frames at 8000 Hz last 3002.5 ms and
    // must be reported as 3003.
    EXPECT_EQ(morseIdentificationMs(id, rate), (frames * 1000 + rate - 1) / rate);

    const std::vector<double> samples = heardSamples(bytes, f, channels);
    double peak = 0;
    for (const double s : samples) {
        peak = std::max(peak, std::abs(s));
    }
    // G.711 hands back the middle of its step, up to 1/32 above the value.
    const bool companded =
        f.encoding == platform::WAVE_FORMAT_ALAW || f.encoding == platform::WAVE_FORMAT_MULAW;
    EXPECT_LE(peak, CW_AMPLITUDE * (companded ? 1 + 1.0 / 32 : 1));
    // The samples need not fall on the crest of the tone, so the loudest one may lie up to a tenth
    // below the nominal level.
    EXPECT_GE(peak, CW_AMPLITUDE * 0.9);

    const std::vector<double> edges = keyEdges(samples, rate, id.toneHz);
    // decodeKeying reads edges[0], and the loops below take the edges in pairs of key down and key
    // up.
    ASSERT_GE(edges.size(), 2u);
    ASSERT_EQ(edges.size() % 2, 0u) << "the tone does not end keyed up";
    // PARIS with its word gap is 50 dots, so a dot lasts 60000 / (50 * WPM) ms: 60 ms at 20 WPM.
    const double dotMs = 1200.0 / id.wpm;
    const double msPerFrame = 1000.0 / rate;
    EXPECT_NEAR(edges[0] * msPerFrame, 7 * dotMs, 1.0) << "the silence before the call";
    std::vector<Run> runs;
    EXPECT_EQ(decodeKeying(edges, rate, runs), sentText(id.call));
    // decodeKeying takes its unit from the signal itself, so a call sent at the wrong speed would
    // still decode. Comparing each run with the dot computed from the requested speed catches
    // that.
    for (std::size_t r = 0; r < runs.size(); ++r) {
        EXPECT_NEAR(runs[r].ms, runs[r].units * dotMs, 1.0)
            << (runs[r].on ? "key down " : "key up ") << r << " of " << runs[r].units << " dots";
    }

    // Half a percent either way, which is 4 Hz for a tone of 800 Hz.
    EXPECT_NEAR(measuredTone(samples, edges, rate), id.toneHz, id.toneHz * 0.005);

    // Each element rises and falls over 5 ms, half of it before its edge:
    // its first and last samples are near silence.
    const auto sound = bursts(samples, rate);
    // One burst per key-down run. The count must hold before the loop, which pairs burst b with
    // edges 2b and 2b + 1.
    ASSERT_EQ(sound.size(), edges.size() / 2) << "bursts of sound for the elements";
    // The first sample above silence may wait half a cycle for the tone's peak.
    const double earliest = 2.5 - 0.3 - 500.0 / id.toneHz - 0.1;
    for (std::size_t b = 0; b < sound.size(); ++b) {
        const auto [first, last] = sound[b];
        // A tone switched on or off without a ramp could begin or end far above a tenth of the
        // amplitude, which is heard as a click.
        EXPECT_LE(std::abs(samples[first]), CW_AMPLITUDE * 0.1) << "element " << b;
        EXPECT_LE(std::abs(samples[last]), CW_AMPLITUDE * 0.1) << "element " << b;
        // How long the sound starts before its half-height edge. At 800 Hz `earliest` is 2.5 - 0.3
        // - 0.625 - 0.1 = 1.475 ms, so the rise has to measure between 1.475 and 2.6 ms; the fall
        // is held to the same limits after its edge.
        const double riseMs = (edges[2 * b] - static_cast<double>(first)) * msPerFrame;
        const double fallMs = (static_cast<double>(last) - edges[2 * b + 1]) * msPerFrame;
        EXPECT_GE(riseMs, earliest) << "element " << b;
        EXPECT_LE(riseMs, 2.6) << "element " << b;
        EXPECT_GE(fallMs, earliest) << "element " << b;
        EXPECT_LE(fallMs, 2.6) << "element " << b;
    }
    // Nothing after the last fall: the last frame is its end.
    EXPECT_LE(static_cast<double>(frames - 1 - sound.back().second) * msPerFrame, 0.5);
    // Half of the 5 ms fall comes after the edge, so the samples must run on for 2.5 ms past it
    // and then stop.
    EXPECT_NEAR((static_cast<double>(frames) - edges.back()) * msPerFrame, 2.5, 0.1);
}

// One format per case, at every rate, channel count and speed.
class MorseFormatTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MorseFormatTest, CallsDecodeBackAtEveryRateAndSpeed) {
    // The calls mix cases, word gaps and punctuation. "EISH5" is keyed in dots alone and "M0 0T"
    // in dashes alone, which would expose a wrong length of either.
    const char* const calls[] = {
        "N0CALL", "dl1abc/p", "VE3XYZ/QRP", "K1ABC = TEST", "G4? -.,", "M0 0T", "EISH5", "q",
    };
    const FormatCase& f = FORMATS[GetParam()];
    std::size_t next = GetParam();  // each format meets the calls in another order
    for (const std::uint32_t rate : {8000u, 44100u, 48000u}) {
        for (const std::uint16_t channels : {1, 2}) {
            for (const std::int32_t wpm : {5, 20, 40}) {
                // Each format runs 3 * 2 * 3 = 18 identifications over these 8 calls, so it meets
                // each call at least twice.
                const MorseIdentification id{calls[next++ % std::size(calls)], wpm,
                                             DEFAULT_CW_TONE_HZ};
                checkIdentification(id, f, channels, rate);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MorseFormatTest,
                         ::testing::Range<std::size_t>(0, std::size(FORMATS)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             // GoogleTest wants names of letters, digits and underscores, so
                             // "8-bit PCM" becomes "8bitPCM". The cast matters because isalnum is
                             // undefined for negative char values.
                             std::string name;
                             for (const char* c = FORMATS[info.param].name; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

// Covers each sign that morseReading lists, in one long call; 40 WPM keeps it short.
TEST(MorseIdentificationTest, EverySignDecodesBack) {
    const MorseIdentification id{"abcdefghijklmnopqrstuvwxyz 0123456789 /?-=.,", 40, 800};
    checkIdentification(id, FORMATS[1], 1, 8000);
}

TEST(MorseIdentificationTest, TonesAndSpeedsAtTheEndsOfTheirRanges) {
    struct ToneCase {
        std::int32_t toneHz;
        std::int32_t wpm;
        std::uint32_t rate;
    };
    // 100 and 3000 Hz, and 5 and 60 WPM, are the outermost values accepted. 3000 Hz at 8000 frames
    // a second also comes close to the limit of half the rate, with fewer than three samples per
    // cycle.
    const ToneCase cases[] = {
        {100, 20, 8000},   {3000, 20, 8000}, {3000, 60, 44100}, {800, 60, 48000},
        {1234, 13, 44100}, {600, 5, 8000},   {800, 60, 8000},
    };
    for (const ToneCase& c : cases) {
        checkIdentification({"N0CALL/P", c.wpm, c.toneHz}, FORMATS[1], 2, c.rate);
    }
}

// Writes the bytes as a wave file, as sox expects the format's header.
std::string writeWaveFile(const quarn::testing::TempDir& dir, const std::string& name,
                          const WaveFormatExtensible& format,
                          const std::vector<std::uint8_t>& samples) {
    std::vector<std::uint8_t> b;
    // Writes the low `bytes` bytes of the value, lowest first, as RIFF fields are stored.
    auto put = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<std::uint8_t>(t[i]));
        }
    };
    const platform::WaveFormat& f = format.Format;
    // The size of the fmt chunk's body: 16 for plain PCM, 18 with the cbSize field, and 40 with
    // cbSize and the 22 bytes of the extension. The conditions below write exactly the fields that
    // each size announces.
    const std::uint32_t fmtBytes = f.wFormatTag == platform::WAVE_FORMAT_EXTENSIBLE ? 40
                                   : f.wFormatTag == platform::WAVE_FORMAT_PCM      ? 16
                                                                                    : 18;
    tag("RIFF");
    // The RIFF size counts what follows it: "WAVE", the fmt chunk with its 8-byte header, and the
    // data chunk with its own. For plain PCM with 100 bytes of samples that is 4 + 8 + 16 + 8 +
    // 100 = 136.
    put(4 + 8 + fmtBytes + 8 + samples.size(), 4);
    tag("WAVE");
    tag("fmt ");
    put(fmtBytes, 4);
    put(f.wFormatTag, 2);
    put(f.nChannels, 2);
    put(f.nSamplesPerSec, 4);
    put(f.nAvgBytesPerSec, 4);
    put(f.nBlockAlign, 2);
    put(f.wBitsPerSample, 2);
    if (fmtBytes > 16) {
        put(f.cbSize, 2);
    }
    if (fmtBytes == 40) {
        put(format.wValidBitsPerSample, 2);
        put(format.dwChannelMask, 4);
        for (const std::uint8_t byte : format.SubFormat) {
            b.push_back(byte);
        }
    }
    tag("data");
    put(samples.size(), 4);
    b.insert(b.end(), samples.begin(), samples.end());
    return dir.write(name, b);
}

// The whole file as one string, empty if it cannot be opened. It is used to show what sox said
// when its run fails.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads raw 32-bit floats in the machine's own byte order; leftover bytes that do not fill a float
// are dropped. The extra parentheses around the first iterator keep the line from being parsed as
// a function declaration.
std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    std::vector<float> values(raw.size() / sizeof(float));
    std::copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(values.size() * sizeof(float)),
              reinterpret_cast<char*>(values.data()));
    return values;
}

TEST(MorseIdentificationTest, SoxReadsEveryFormatAsTheSameTone) {
    const MorseIdentification id{"N0CALL", 40, 800};
    const std::uint32_t rate = 8000;
    // The truest form of the tone: 64-bit float.
    const FormatCase& exact = FORMATS[5];
    // One channel is enough for the reference, since heardSamples returns the first channel
    // whatever the channel count.
    const std::vector<double> reference =
        heardSamples(morseIdentificationBytes(id, makeFormat(exact, 1, rate)), exact, 1);
    quarn::testing::TempDir dir;
    for (const FormatCase& f : FORMATS) {
        SCOPED_TRACE(f.name);
        const WaveFormatExtensible format = makeFormat(f, 2, rate);
        const std::vector<std::uint8_t> bytes = morseIdentificationBytes(id, format);
        const std::vector<double> ours = heardSamples(bytes, f, 2);
        ASSERT_EQ(ours.size(), reference.size());
        // The precision follows the valid bits, not the container: with 16 valid bits a step is
        // 2^-15 of full scale, so half a step is 2^-16.
        const int valid = f.validBits != 0 ? f.validBits : f.bits;
        const bool companded =
            f.encoding == platform::WAVE_FORMAT_ALAW || f.encoding == platform::WAVE_FORMAT_MULAW;
        // Half a step of the format, and what sox's 32-bit float keeps.
        const double step = f.encoding == platform::WAVE_FORMAT_IEEE_FLOAT ? 0
                            : companded                                    ? 1.0 / 1024
                                        : std::ldexp(1.0, -valid);
        // Companded steps grow with the level, so their tolerance does too: at 0.5 it is about
        // 0.001 + 0.5 / 32, or 0.017.
        auto tolerance = [&](double value) {
            return step + 1e-7 + (companded ? std::abs(value) / 32 : 0);
        };
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            // Misfits are counted and checked once, so a broken format gives one failure rather
            // than thousands.
            wrong += std::abs(ours[i] - reference[i]) > tolerance(reference[i]) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << "samples away from the tone";
        if (valid != f.bits) {
            continue;  // sox plays no padded samples
        }
        const std::string wave = writeWaveFile(dir, "id.wav", format, bytes);
        const std::string raw = dir.path("id.f32");
        // sox warns of a "missing extended part" of an extensible float's
        // complete chunk: what it says is shown only when it fails.
        const std::string said = dir.path("sox.txt");
        // -D turns off dithering, which would add noise and spoil the comparison. The output is
        // headerless 32-bit float, the layout readFloats expects.
        std::string command = "sox -q -D '" + wave;
        command += "' -t raw -e floating-point -b 32 '" + raw;
        command += "' 2>'" + said + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << fileText(said);
        const std::vector<float> played = readFloats(raw);
        // sox writes both channels interleaved, hence twice the frames. In the loop, played
        // samples 6 and 7 are both held against frame 3.
        ASSERT_EQ(played.size(), 2 * reference.size());
        std::size_t misread = 0;
        for (std::size_t i = 0; i < played.size(); ++i) {
            misread += std::abs(played[i] - ours[i / 2]) > 1e-7 ? 1 : 0;
        }
        EXPECT_EQ(misread, 0u) << "samples sox plays otherwise";
    }
    // 24 valid bits in 32 are the 24-bit samples with a zero byte below.
    const std::vector<std::uint8_t> packed =
        morseIdentificationBytes(id, makeFormat(FORMATS[2], 1, rate));
    const std::vector<std::uint8_t> padded =
        morseIdentificationBytes(id, makeFormat(FORMATS[8], 1, rate));
    ASSERT_EQ(padded.size() / 4, packed.size() / 3);
    std::size_t unlike = 0;
    // In little-endian order the padding byte comes first, so the 24-bit sample 56 34 12 appears
    // as 00 56 34 12 and the comparison starts at byte 4i + 1.
    for (std::size_t i = 0; i < packed.size() / 3; ++i) {
        unlike += padded[4 * i] != 0 ||
                          !std::equal(&packed[3 * i], &packed[3 * i] + 3, &padded[4 * i + 1])
                      ? 1
                      : 0;
    }
    EXPECT_EQ(unlike, 0u);
}

TEST(MorseIdentificationTest, CaseAndSpacesAroundWordsSendTheSame) {
    const WaveFormatExtensible format = makeFormat(FORMATS[1], 1, 8000);
    const std::vector<std::uint8_t> plain = morseIdentificationBytes({"DL1ABC QRP"}, format);
    // Compared byte for byte, so extra spaces may not lengthen the silence before, between or
    // after the words.
    for (const char* call : {"dl1abc qrp", "  DL1ABC   QRP  ", "Dl1aBc qRp "}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(morseIdentificationBytes({call}, format), plain);
        EXPECT_EQ(morseIdentificationFrames({call}, 8000),
                  morseIdentificationFrames({"DL1ABC QRP"}, 8000));
    }
}

TEST(MorseIdentificationTest, DurationsFollowThePARISStandard) {
    // PARIS with the word gap before it is 50 dots: 60 / WPM seconds; then
    // the last fall ends 2.5 ms after its edge.
    struct DurationCase {
        const char* call;
        std::int32_t wpm;
        std::uint32_t rate;
        std::uint64_t frames;
        std::uint64_t ms;
    };
    // PARIS itself is 43 dots long, and the 7 of the gap before it make 50. At 20 WPM and 8000 Hz
    // a dot is 480 frames: 50 * 480 = 24000, plus 20 for the fall, is 24020 frames, or 3002.5 ms
    // rounded up to 3003. "E" is 7 + 1 dots and "T" is 7 + 3.
    const DurationCase cases[] = {
        {"PARIS", 20, 8000, 24000 + 20, 3003},
        {"PARIS", 20, 48000, 144000 + 120, 3003},
        {"PARIS PARIS", 20, 44100, 264600 + 110, 6003},  // 110.25 frames of fall, rounded
        {"PARIS", 5, 8000, 96000 + 20, 12003},
        {"PARIS", 60, 44100, 44100 + 110, 1003},
        {"E", 20, 8000, 8 * 480 + 20, 483},
        {"T", 20, 8000, 10 * 480 + 20, 603},
        // 1.2 / 13 s is 4070.77 frames at 44.1 kHz: the dot is 4071.
        {"PARIS", 13, 44100, 50 * 4071 + 110, 4619},
    };
    for (const DurationCase& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " at " + std::to_string(c.wpm) + " WPM, " +
                     std::to_string(c.rate) + " Hz");
        const MorseIdentification id{c.call, c.wpm, 800};
        EXPECT_EQ(morseIdentificationFrames(id, c.rate), c.frames);
        EXPECT_EQ(morseIdentificationMs(id, c.rate), c.ms);
        // 16-bit mono takes two bytes per frame.
        EXPECT_EQ(morseIdentificationBytes(id, makeFormat(FORMATS[1], 1, c.rate)).size(),
                  2 * c.frames);
    }
}

TEST(MorseIdentificationTest, CallsThatCannotBeSentAreRefusedByTheirCharacter) {
    struct RefusedCase {
        // A string_view keeps its explicit length, which lets the last case carry a zero byte in
        // the middle of the call.
        std::string_view call;
        const char* message;
    };
    // The first character that cannot be sent is named in one of three ways: printable ones are
    // quoted whole, even when they take several UTF-8 bytes; control characters appear as code
    // points, so C2 85 is U+0085; and a byte that starts no complete UTF-8 sequence is shown in
    // hex.
    const RefusedCase cases[] = {
        {"", "--cw-id: no call sign to send"},
        {"   ", "--cw-id: no call sign to send"},
        {"N0CALL!", "--cw-id: \"!\" cannot be sent in Morse"},
        {"DL1\xC3\xA4", "--cw-id: \"\xC3\xA4\" cannot be sent in Morse"},          // ä
        {"\xC3\xA4!", "--cw-id: \"\xC3\xA4\" cannot be sent in Morse"},            // the first one
        {"JA1\xE6\x97\xA5", "--cw-id: \"\xE6\x97\xA5\" cannot be sent in Morse"},  // 日
        {"K1\xF0\x9F\x93\xBB", "--cw-id: \"\xF0\x9F\x93\xBB\" cannot be sent in Morse"},  // 📻
        {"W1AW+", "--cw-id: \"+\" cannot be sent in Morse"},
        {"W1AW_2", "--cw-id: \"_\" cannot be sent in Morse"},
        {"W1AW\"", "--cw-id: \"\"\" cannot be sent in Morse"},
        {"N0CALL\t", "--cw-id: U+0009 cannot be sent in Morse"},
        {"N0\nCALL", "--cw-id: U+000A cannot be sent in Morse"},
        {"N0\xC2\x85", "--cw-id: U+0085 cannot be sent in Morse"},
        {"N0\xFF", "--cw-id: byte 0xFF cannot be sent in Morse"},
        {"N0\xC3", "--cw-id: byte 0xC3 cannot be sent in Morse"},  // cut short
        {"N0\xC3Z", "--cw-id: byte 0xC3 cannot be sent in Morse"},
        {std::string_view("N0\0CALL", 7), "--cw-id: U+0000 cannot be sent in Morse"},
    };
    const WaveFormatExtensible format = makeFormat(FORMATS[1], 1, 8000);
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.call);
        const std::optional<std::string> error = morseCallError(c.call);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, c.message);
        // Speed and tone keep their defaults, so the call alone causes the refusal. Refusal shows
        // as an empty buffer and as zero frames and milliseconds, not as an exception.
        const MorseIdentification id{std::string(c.call)};
        EXPECT_TRUE(morseIdentificationBytes(id, format).empty());
        EXPECT_EQ(morseIdentificationFrames(id, 8000), 0u);
        EXPECT_EQ(morseIdentificationMs(id, 8000), 0u);
    }
    // Lower case, a lone punctuation sign and spaces around a call are accepted; spaces alone, as
    // above, are not.
    for (const char* call : {"N0CALL", "dl1abc/p", "A", "0", "?", "CQ DE N0CALL = K", " W1AW "}) {
        const std::optional<std::string> error = morseCallError(call);
        EXPECT_FALSE(error.has_value()) << call << ": " << error.value_or("");
    }
}

TEST(MorseIdentificationTest, SpeedsTonesAndFormatsOutOfRangeAreRefused) {
    struct RangeCase {
        std::int32_t value;
        bool accepted;
    };
    for (const RangeCase& c : {RangeCase{-20, false},
                               {0, false},
                               {4, false},
                               {5, true},
                               {20, true},
                               {60, true},
                               {61, false}}) {
        SCOPED_TRACE("WPM " + std::to_string(c.value));
        EXPECT_EQ(isMorseSpeed(c.value), c.accepted);
        const WaveFormatExtensible format = makeFormat(FORMATS[1], 1, 8000);
        // The range predicate and the generator have to agree: the bytes are empty, and the frame
        // count below is zero, exactly when the speed is refused.
        EXPECT_EQ(morseIdentificationBytes({"K", c.value}, format).empty(), !c.accepted);
        EXPECT_EQ(morseIdentificationFrames({"K", c.value}, 8000) == 0, !c.accepted);
    }
    for (const RangeCase& c : {RangeCase{-800, false},
                               {0, false},
                               {99, false},
                               {100, true},
                               {800, true},
                               {3000, true},
                               {3001, false}}) {
        SCOPED_TRACE("tone " + std::to_string(c.value));
        EXPECT_EQ(isMorseTone(c.value), c.accepted);
        // At 48000 Hz half the rate is far above 3000, so the range of the tone alone decides
        // here.
        EXPECT_EQ(isMorseToneAt(c.value, 48000), c.accepted);
    }
    struct RateCase {
        std::int32_t toneHz;
        std::uint32_t rate;
        bool accepted;
    };
    // The rate must be more than twice the tone: 3000 Hz is refused at 6000 and accepted at 6001.
    // A tone outside its own range is refused at any of these rates, and a rate of 0 is refused as
    // well.
    for (const RateCase& c : {RateCase{3000, 6000, false},
                              {3000, 6001, true},
                              {800, 1600, false},
                              {800, 1601, true},
                              {100, 200, false},
                              {99, 48000, false},
                              {800, 0, false}}) {
        SCOPED_TRACE("tone " + std::to_string(c.toneHz) + " at " + std::to_string(c.rate));
        EXPECT_EQ(isMorseToneAt(c.toneHz, c.rate), c.accepted);
        const WaveFormatExtensible format = makeFormat(FORMATS[1], 1, c.rate);
        EXPECT_EQ(morseIdentificationBytes({"K", 20, c.toneHz}, format).empty(), !c.accepted);
    }

    // Formats the device would refuse are refused here too.
    struct FormatRefusal {
        const char* name;
        WaveFormatExtensible format;
    };
    std::vector<FormatRefusal> refusals;
    // Each case starts from 16-bit stereo at 8000 Hz, which the tests above accept, and applies
    // one change. A refusal can then be put down to that change.
    auto refuse = [&](const char* name, auto change) {
        WaveFormatExtensible format = makeFormat(FORMATS[1], 2, 8000);
        change(format);
        refusals.push_back({name, format});
    };
    refuse("12-bit PCM", [](WaveFormatExtensible& f) { f.Format.wBitsPerSample = 12; });
    // Two channels of 16 bits need an alignment of 4, so 3 contradicts the other fields.
    refuse("a block alignment of 3", [](WaveFormatExtensible& f) { f.Format.nBlockAlign = 3; });
    refuse("no channels", [](WaveFormatExtensible& f) { f.Format.nChannels = 0; });
    refuse("a wrong byte rate", [](WaveFormatExtensible& f) { f.Format.nAvgBytesPerSec = 1; });
    refuse("format tag 2 (ADPCM)", [](WaveFormatExtensible& f) { f.Format.wFormatTag = 2; });
    // Changes the tag alone: makeFormat fills cbSize, the valid bits and the sub-format for
    // extensible cases, and this one began as plain PCM.
    refuse("extensible without its extension",
           [](WaveFormatExtensible& f) { f.Format.wFormatTag = platform::WAVE_FORMAT_EXTENSIBLE; });
    // Built as a consistent extensible PCM format first, so that the sub-format is the one thing
    // left to refuse.
    refuse("extensible A-law", [](WaveFormatExtensible& f) {
        f = makeFormat({"", platform::WAVE_FORMAT_PCM, 16, true, 16}, 2, 8000);
        f.SubFormat = platform::subFormatGuid(platform::WAVE_FORMAT_ALAW);
    });
    refuse("extensible with 17 valid bits of 16", [](WaveFormatExtensible& f) {
        f = makeFormat({"", platform::WAVE_FORMAT_PCM, 16, true, 17}, 2, 8000);
    });
    for (const FormatRefusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(morseIdentificationBytes({"K"}, r.format).empty());
    }
}

}  // namespace
}  // namespace quarn
