// SPDX-License-Identifier: GPL-3.0-or-later
// The station's identification in Morse, sent after the recorded message
// within the same keyed span and through the same wave device: the call sign
// keyed as a shaped tone, made as sample bytes in the wave file's own format.
// Pure functions: nothing here touches a device.
//
// Timing is the PARIS standard: a dot lasts 1.2 / WPM seconds, a dash 3
// dots; the gap inside a character is 1 dot, between characters 3, between
// words 7. Each element's rise and fall is a raised cosine of 5 ms (a
// quarter of the dot when that is shorter) centred on the element's edge, so
// the tone is keyed without clicks and is at half its height exactly at the
// edge. The call is preceded by a word gap of silence and ends with the last
// element's fall.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wave_output.h"

namespace quarn {

constexpr std::int32_t DEFAULT_CW_WPM = 20;
constexpr std::int32_t SLOWEST_CW_WPM = 5;
constexpr std::int32_t FASTEST_CW_WPM = 60;
constexpr std::int32_t DEFAULT_CW_TONE_HZ = 800;
constexpr std::int32_t LOWEST_CW_TONE_HZ = 100;
constexpr std::int32_t HIGHEST_CW_TONE_HZ = 3000;
// The tone's peak, as a fraction of full scale.
constexpr double CW_AMPLITUDE = 0.5;

// What is sent: the call, its speed and its tone.
struct MorseIdentification {
    std::string call;
    std::int32_t wpm = DEFAULT_CW_WPM;
    std::int32_t toneHz = DEFAULT_CW_TONE_HZ;
};

// The operator's line when the call cannot be sent, e.g.
// `--cw-id: "ä" cannot be sent in Morse`; none when it can. Sendable are the
// letters A to Z in either case, the digits, / ? - = . , and spaces between
// words (a run of spaces is one word gap; spaces before and after the call
// are not sent). A call with nothing to send is refused too.
std::optional<std::string> morseCallError(std::string_view call);
// SLOWEST_CW_WPM to FASTEST_CW_WPM.
bool isMorseSpeed(std::int32_t wpm);
// LOWEST_CW_TONE_HZ to HIGHEST_CW_TONE_HZ.
bool isMorseTone(std::int32_t toneHz);
// A tone of that range that a wave file of this rate can carry: below half
// the rate.
bool isMorseToneAt(std::int32_t toneHz, std::uint32_t sampleRate);

// The frames that morseIdentificationBytes makes at this rate (the tone does
// not change it); 0 for a call or speed that is refused or a rate of 0.
std::uint64_t morseIdentificationFrames(const MorseIdentification& id, std::uint32_t sampleRate);
// Those frames' duration in whole milliseconds, rounded up, so that a limit
// raised by it covers the identification's last sample.
std::uint64_t morseIdentificationMs(const MorseIdentification& id, std::uint32_t sampleRate);

// The identification as whole frames of `format` (nBlockAlign bytes each,
// every channel alike): PCM of 8 bits (unsigned, 128 the zero) or of 16, 24
// or 32 bits (signed, little endian, in the container's highest valid bits
// for WAVE_FORMAT_EXTENSIBLE), IEEE float of 32 or 64 bits, A-law or mu-law;
// any format that platform::playableLayout accepts. Empty when the call,
// speed, tone or format is refused.
std::vector<std::uint8_t> morseIdentificationBytes(const MorseIdentification& id,
                                                   const platform::WaveFormatExtensible& format);

}  // namespace quarn
