// SPDX-License-Identifier: GPL-3.0-or-later
// The wave file's 44-byte header: how a wave file is opened and its header
// read, the one test made of it, the values derived from it and the format
// the output device is opened with. Every format field is taken from its
// fixed offset, whatever the file holds there; the samples are the "data"
// chunk's, wherever it is, and nothing after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/wave_output.h"
#include "text/number_text.h"

namespace quarn {

constexpr std::size_t HEADER_BYTES = 44;

// The first 44 bytes of a file; zero where the file supplies nothing.
struct WaveHeader {
    std::array<char, 4> riffId{};
    std::uint32_t riffSize = 0;
    std::array<char, 4> waveId{};
    std::array<char, 4> fmtId{};
    std::uint32_t fmtSize = 0;
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::array<char, 4> dataId{};
    std::uint32_t dataSize = 0;
    // WAVE_FORMAT_EXTENSIBLE only, from a "fmt " chunk of 40 bytes or more:
    // the extension at file offsets 36 to 59. All zero otherwise.
    std::uint16_t extraBytes = 0;  // cbSize
    std::uint16_t validBits = 0;
    std::uint32_t channelMask = 0;
    platform::Guid subFormat{};
};

// The little-endian fields at their offsets.
WaveHeader decodeWaveHeader(const std::array<std::uint8_t, HEADER_BYTES>& bytes);

using platform::WaveFormat;

// No "data" chunk was found: the samples run to the end of the file.
constexpr std::uint64_t UNBOUNDED_SAMPLES = UINT64_MAX;

// An open wave file: its handle and, through the handle, its position; and
// how much of the "data" chunk is still to be read.
struct WaveFile {
    platform::FileHandle handle = platform::NO_FILE;
    std::uint64_t dataBytesLeft = UNBOUNDED_SAMPLES;
};

struct OpenWaveFile {
    WaveFile file;
    WaveHeader header;
};

// Opens the file exclusively and reads its header; the position is then the
// first byte of the "data" chunk, or the number of header bytes read (44
// for any file of at least 44 bytes) when there is none.
std::optional<OpenWaveFile> openWaveFile(platform::Files& files, const std::string& path);
// Opens, reads the header and closes again.
std::optional<WaveHeader> examineWaveFile(platform::Files& files, const std::string& path);
// Closes the file if there is one and leaves none.
void closeWaveFile(platform::Files& files, std::optional<WaveFile>& file);
// Reads up to `bytes` of samples from the position on, never past the end
// of the "data" chunk; fewer at its end, the file's end or an error.
std::size_t readSamples(platform::Files& files, WaveFile& file, char* buffer, std::size_t bytes);
// The bytes of samples still to be read, as the file stands now.
std::uint64_t samplesLeft(platform::Files& files, const WaveFile& file);

bool hasRiffTag(const WaveHeader& header);
// dataSize / (bitsPerSample / 8 x channels), not rounded.
Number sampleCount(const WaveHeader& header);
// Whole seconds, rounded down; 0 when the header gives no rate, channels or
// sample size; at most 2147483645, so that adding 2 still fits.
std::int32_t durationSeconds(const WaveHeader& header);
// The six fields; for WAVE_FORMAT_EXTENSIBLE, with the extension when the
// file has one (cbSize 22).
platform::WaveFormatExtensible makeWaveFormat(const WaveHeader& header);

}  // namespace quarn
