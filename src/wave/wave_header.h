// The wave file's 44-byte header: how a wave file is opened and its header
// read, the one test made of it, the values derived from it and the format
// the output device is opened with. Only the canonical layout is known:
// every field is taken from its fixed offset, whatever the file holds there.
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
};

// The little-endian fields at their offsets.
WaveHeader decodeWaveHeader(const std::array<std::uint8_t, HEADER_BYTES>& bytes);

using platform::WaveFormat;

// An open wave file: its handle and, through the handle, its position.
struct WaveFile {
    platform::FileHandle handle = platform::NO_FILE;
};

struct OpenWaveFile {
    WaveFile file;
    WaveHeader header;
};

// Opens the file exclusively and reads its header; the position is then the
// number of header bytes read (44 for any file of at least 44 bytes).
std::optional<OpenWaveFile> openWaveFile(platform::Files& files, const std::string& path);
// Opens, reads the header and closes again.
std::optional<WaveHeader> examineWaveFile(platform::Files& files, const std::string& path);
// Closes the file if there is one and leaves none.
void closeWaveFile(platform::Files& files, std::optional<WaveFile>& file);

bool hasRiffTag(const WaveHeader& header);
// dataSize / (bitsPerSample / 8 x channels), not rounded.
Number sampleCount(const WaveHeader& header);
// Whole seconds, rounded down; 0 when the header gives no rate, channels or
// sample size; at most 2147483645, so that adding 2 still fits.
std::int32_t durationSeconds(const WaveHeader& header);
WaveFormat makeWaveFormat(const WaveHeader& header);

}  // namespace quarn
