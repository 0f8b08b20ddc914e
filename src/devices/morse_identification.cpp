// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/morse_identification.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace quarn {

namespace {

struct MorseSign {
    char character;
    const char* code;
};

// International Morse code (ITU-R M.1677-1): the signs an identification uses.
constexpr std::array<MorseSign, 42> SIGNS{{
    {'A', ".-"},     {'B', "-..."},   {'C', "-.-."},   {'D', "-.."},    {'E', "."},
    {'F', "..-."},   {'G', "--."},    {'H', "...."},   {'I', ".."},     {'J', ".---"},
    {'K', "-.-"},    {'L', ".-.."},   {'M', "--"},     {'N', "-."},     {'O', "---"},
    {'P', ".--."},   {'Q', "--.-"},   {'R', ".-."},    {'S', "..."},    {'T', "-"},
    {'U', "..-"},    {'V', "...-"},   {'W', ".--"},    {'X', "-..-"},   {'Y', "-.--"},
    {'Z', "--.."},   {'1', ".----"},  {'2', "..---"},  {'3', "...--"},  {'4', "....-"},
    {'5', "....."},  {'6', "-...."},  {'7', "--..."},  {'8', "---.."},  {'9', "----."},
    {'0', "-----"},  {'/', "-..-."},  {'?', "..--.."}, {'-', "-....-"}, {'=', "-...-"},
    {'.', ".-.-.-"}, {',', "--..--"},
}};

constexpr std::uint32_t WORD_GAP_DOTS = 7;
constexpr std::uint32_t CHARACTER_GAP_DOTS = 3;
constexpr std::uint32_t ELEMENT_GAP_DOTS = 1;
constexpr std::uint32_t DASH_DOTS = 3;

const char* codeOf(char c) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    for (const MorseSign& sign : SIGNS) {
        if (sign.character == upper) {
            return sign.code;
        }
    }
    return nullptr;
}

// The character at `at` as the operator sees it: the whole UTF-8 sequence in
// quotes; a control character or a byte that is no UTF-8 by its number, so
// that the message stays one readable line.
std::string characterName(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (lead < 0x80) {
        length = 1;
        codePoint = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
    }
    bool whole = length != 0 && at + length <= text.size();
    for (std::size_t i = 1; whole && i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        whole = (next & 0xC0u) == 0x80u;
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    std::array<char, 16> number{};
    if (!whole) {
        std::snprintf(number.data(), number.size(), "byte 0x%02X", lead);
        return number.data();
    }
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0)) {
        std::snprintf(number.data(), number.size(), "U+%04X", static_cast<unsigned>(codePoint));
        return number.data();
    }
    return "\"" + std::string(text.substr(at, length)) + "\"";
}

// The key-down spans of a call, in dots from the start of the leading word
// gap; `end` is where the last element ends.
struct KeyedSpans {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    std::uint32_t end = 0;
};

// Spans for a call that morseCallError accepts; none for any other.
KeyedSpans keyedSpans(std::string_view call) {
    KeyedSpans keyed;
    std::uint32_t at = WORD_GAP_DOTS;
    bool wordGap = false;        // a space since the last character
    bool characterSent = false;  // anything sent yet
    for (const char c : call) {
        if (c == ' ') {
            wordGap = characterSent;
            continue;
        }
        const char* code = codeOf(c);
        if (code == nullptr) {
            return {};
        }
        if (characterSent) {
            at += wordGap ? WORD_GAP_DOTS : CHARACTER_GAP_DOTS;
        }
        for (const char* element = code; *element != '\0'; ++element) {
            if (element != code) {
                at += ELEMENT_GAP_DOTS;
            }
            const std::uint32_t length = *element == '-' ? DASH_DOTS : 1;
            keyed.spans.emplace_back(at, at + length);
            at += length;
        }
        characterSent = true;
        wordGap = false;
    }
    keyed.end = at;
    return keyed;
}

// How the samples are placed at one rate and speed.
struct Timing {
    std::uint64_t dotFrames = 0;
    // Half of the rise (and of the fall): the edge's ramp runs from this many
    // frames before the edge to as many after it.
    std::uint64_t halfRampFrames = 0;
};

Timing timingOf(std::int32_t wpm, std::uint32_t sampleRate) {
    const auto rate = static_cast<std::uint64_t>(sampleRate);
    const auto speed = static_cast<std::uint64_t>(wpm);
    Timing timing;
    // rate x 1.2 / wpm, to the nearest frame.
    timing.dotFrames = (12 * rate + 5 * speed) / (10 * speed);
    // 2.5 ms, and at most an eighth of the dot: the whole rise at most a quarter.
    timing.halfRampFrames = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>((rate + 200) / 400, timing.dotFrames / 8));
    return timing;
}

// G.711 A-law of a 16-bit sample.
std::uint8_t aLaw(std::int32_t linear) {
    std::int32_t magnitude = linear >> 3;  // 13 bits
    std::uint8_t mask = 0xD5;
    if (magnitude < 0) {
        mask = 0x55;
        magnitude = -magnitude - 1;
    }
    std::int32_t segment = 0;
    while (segment < 8 && magnitude > (0x20 << segment) - 1) {
        ++segment;
    }
    if (segment == 8) {
        return static_cast<std::uint8_t>(0x7F ^ mask);
    }
    const std::int32_t step = segment < 2 ? magnitude >> 1 : magnitude >> segment;
    return static_cast<std::uint8_t>(((segment << 4) | (step & 0x0F)) ^ mask);
}

// G.711 mu-law of a 16-bit sample.
std::uint8_t muLaw(std::int32_t linear) {
    constexpr std::int32_t BIAS = 0x84 >> 2;
    constexpr std::int32_t CLIP = 8159;
    std::int32_t magnitude = linear >> 2;  // 14 bits
    std::uint8_t mask = 0xFF;
    if (magnitude < 0) {
        mask = 0x7F;
        magnitude = -magnitude;
    }
    magnitude = std::min(magnitude, CLIP) + BIAS;
    std::int32_t segment = 0;
    while (segment < 8 && magnitude > (0x40 << segment) - 1) {
        ++segment;
    }
    if (segment == 8) {
        return static_cast<std::uint8_t>(0x7F ^ mask);
    }
    const std::int32_t step = magnitude >> (segment + 1);
    return static_cast<std::uint8_t>(((segment << 4) | (step & 0x0F)) ^ mask);
}

// Signed integer of `bits` bits nearest to `value` of full scale 1.
std::int64_t quantize(double value, std::uint16_t bits) {
    const double scale = std::ldexp(1.0, bits - 1);
    const auto top = static_cast<std::int64_t>(scale) - 1;
    return std::clamp<std::int64_t>(std::llround(value * scale), -top - 1, top);
}

void putLittleEndian(std::uint8_t* out, std::uint64_t value, std::uint16_t bytes) {
    for (std::uint16_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// One sample of full scale 1 as the layout stores it.
void encodeSample(double value, const platform::SampleLayout& layout, std::uint8_t* out) {
    const std::uint16_t bytes = layout.containerBits / 8;
    switch (layout.encoding) {
        case platform::WAVE_FORMAT_IEEE_FLOAT:
            if (layout.containerBits == 64) {
                putLittleEndian(out, std::bit_cast<std::uint64_t>(value), bytes);
            } else {
                putLittleEndian(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)),
                                bytes);
            }
            return;
        case platform::WAVE_FORMAT_ALAW:
            out[0] = aLaw(static_cast<std::int32_t>(quantize(value, 16)));
            return;
        case platform::WAVE_FORMAT_MULAW:
            out[0] = muLaw(static_cast<std::int32_t>(quantize(value, 16)));
            return;
        default: {
            // The valid bits are the container's highest; the rest stay zero.
            // Two's complement by unsigned arithmetic; 8 bits are offset by 128.
            const std::uint64_t raw = static_cast<std::uint64_t>(quantize(value, layout.validBits))
                                      << (layout.containerBits - layout.validBits);
            putLittleEndian(out, layout.containerBits == 8 ? raw + 128 : raw, bytes);
            return;
        }
    }
}

}  // namespace

std::optional<std::string> morseCallError(std::string_view call) {
    bool anything = false;
    for (std::size_t at = 0; at < call.size(); ++at) {
        if (call[at] == ' ') {
            continue;
        }
        if (codeOf(call[at]) == nullptr) {
            return "--cw-id: " + characterName(call, at) + " cannot be sent in Morse";
        }
        anything = true;
    }
    if (!anything) {
        return std::string("--cw-id: no call sign to send");
    }
    return std::nullopt;
}

bool isMorseSpeed(std::int32_t wpm) {
    return wpm >= SLOWEST_CW_WPM && wpm <= FASTEST_CW_WPM;
}

bool isMorseTone(std::int32_t toneHz) {
    return toneHz >= LOWEST_CW_TONE_HZ && toneHz <= HIGHEST_CW_TONE_HZ;
}

bool isMorseToneAt(std::int32_t toneHz, std::uint32_t sampleRate) {
    return isMorseTone(toneHz) &&
           2 * static_cast<std::uint64_t>(toneHz) < static_cast<std::uint64_t>(sampleRate);
}

std::uint64_t morseIdentificationFrames(const MorseIdentification& id, std::uint32_t sampleRate) {
    const KeyedSpans keyed = keyedSpans(id.call);
    if (keyed.spans.empty() || !isMorseSpeed(id.wpm) || sampleRate == 0) {
        return 0;
    }
    const Timing timing = timingOf(id.wpm, sampleRate);
    return keyed.end * timing.dotFrames + timing.halfRampFrames;
}

std::uint64_t morseIdentificationMs(const MorseIdentification& id, std::uint32_t sampleRate) {
    const std::uint64_t frames = morseIdentificationFrames(id, sampleRate);
    return frames == 0 ? 0 : (frames * 1000 + sampleRate - 1) / sampleRate;
}

std::vector<std::uint8_t> morseIdentificationBytes(const MorseIdentification& id,
                                                   const platform::WaveFormatExtensible& format) {
    const std::optional<platform::SampleLayout> layout = platform::playableLayout(format);
    const std::uint32_t rate = format.Format.nSamplesPerSec;
    const KeyedSpans keyed = keyedSpans(id.call);
    if (!layout || keyed.spans.empty() || !isMorseSpeed(id.wpm) ||
        !isMorseToneAt(id.toneHz, rate)) {
        return {};
    }
    const Timing timing = timingOf(id.wpm, rate);
    const std::uint64_t frames = keyed.end * timing.dotFrames + timing.halfRampFrames;
    const std::size_t frameBytes = format.Format.nBlockAlign;
    const std::size_t sampleBytes = layout->containerBits / 8;

    // Silence everywhere first, then the tone over each element's shaped
    // span. Every format's silence is one byte repeated: 0, 128 (8-bit
    // PCM), 0xD5 (A-law) or 0xFF (mu-law).
    std::array<std::uint8_t, 8> silence{};  // the widest sample
    encodeSample(0.0, *layout, silence.data());
    std::vector<std::uint8_t> bytes(frames * frameBytes, silence[0]);

    const std::uint64_t half = timing.halfRampFrames;
    const double rampFrames = static_cast<double>(2 * half);
    const auto tone = static_cast<std::uint64_t>(id.toneHz);
    for (const auto& [startDot, endDot] : keyed.spans) {
        const std::uint64_t keyDown = startDot * timing.dotFrames;
        const std::uint64_t keyUp = endDot * timing.dotFrames;
        for (std::uint64_t frame = keyDown - half; frame < keyUp + half; ++frame) {
            double envelope = 1.0;
            if (frame < keyDown + half) {
                const double x = static_cast<double>(frame - (keyDown - half)) / rampFrames;
                envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * x);
            } else if (frame >= keyUp - half) {
                const double x = static_cast<double>(frame - (keyUp - half)) / rampFrames;
                envelope = 0.5 + 0.5 * std::cos(std::numbers::pi * x);
            }
            // The phase runs on from the first frame, in whole cycles taken out.
            const double cycle = static_cast<double>((tone * frame) % rate) / rate;
            const double value = CW_AMPLITUDE * envelope * std::sin(2 * std::numbers::pi * cycle);
            std::uint8_t* out = bytes.data() + frame * frameBytes;
            encodeSample(value, *layout, out);
            for (std::size_t channel = 1; channel < format.Format.nChannels; ++channel) {
                std::copy(out, out + sampleBytes, out + channel * sampleBytes);
            }
        }
    }
    return bytes;
}

}  // namespace quarn
