// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/wave_header.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn {

namespace {

constexpr std::int32_t LONGEST_DURATION_SEC = INT32_MAX - 2;

std::uint16_t read16(const std::array<std::uint8_t, HEADER_BYTES>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t read32(const std::array<std::uint8_t, HEADER_BYTES>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::array<char, 4> readTag(const std::array<std::uint8_t, HEADER_BYTES>& b, std::size_t at) {
    return {static_cast<char>(b[at]), static_cast<char>(b[at + 1]), static_cast<char>(b[at + 2]),
            static_cast<char>(b[at + 3])};
}

}  // namespace

constexpr std::array<char, 4> DATA_TAG{'d', 'a', 't', 'a'};

// Files whose format is not PCM carry a longer "fmt " chunk and a "fact"
// chunk (writers must add it), others a "LIST" chunk before the samples:
// their samples do not start at byte 44. Where the header's "data" tag is
// not at its place, the "data" chunk is looked up, and its size and its
// samples are used; the format fields stay where they are. Without one,
// the file stands as read.
static void findDataChunk(platform::Files& files, platform::FileHandle handle, WaveHeader& header) {
    constexpr std::uint64_t FIRST_CHUNK = 12;
    constexpr int MOST_CHUNKS = 64;
    if (header.dataId == DATA_TAG || !hasRiffTag(header) ||
        header.waveId != std::array<char, 4>{'W', 'A', 'V', 'E'}) {
        return;
    }
    std::uint64_t at = FIRST_CHUNK;
    for (int chunk = 0; chunk < MOST_CHUNKS && files.seek(handle, at); ++chunk) {
        std::array<std::uint8_t, HEADER_BYTES> bytes{};  // the chunk header read to 36..43
        if (files.read(handle, reinterpret_cast<char*>(bytes.data()) + 36, 8) != 8) {
            break;
        }
        const WaveHeader chunkHeader = decodeWaveHeader(bytes);
        if (chunkHeader.dataId == DATA_TAG) {
            header.dataId = DATA_TAG;
            header.dataSize = chunkHeader.dataSize;
            return;  // the position is now the first sample
        }
        at += 8 + static_cast<std::uint64_t>(chunkHeader.dataSize) + (chunkHeader.dataSize & 1);
    }
    files.seek(handle, HEADER_BYTES);
}

// The extension of a WAVE_FORMAT_EXTENSIBLE "fmt " chunk at its fixed place,
// read before the "data" chunk is looked up (its first 8 bytes are where a
// canonical header has the "data" chunk's). The position is left at 44.
static void readFormatExtension(platform::Files& files, platform::FileHandle handle,
                                const std::array<std::uint8_t, HEADER_BYTES>& bytes,
                                WaveHeader& header) {
    constexpr std::uint32_t EXTENSIBLE_FMT_BYTES = 40;
    const std::uint16_t extraBytes = read16(bytes, 36);
    if (header.formatTag != platform::WAVE_FORMAT_EXTENSIBLE ||
        header.fmtSize < EXTENSIBLE_FMT_BYTES || extraBytes < platform::EXTENSIBLE_EXTRA_BYTES) {
        return;
    }
    platform::Guid subFormat{};
    if (files.read(handle, reinterpret_cast<char*>(subFormat.data()), subFormat.size()) ==
        subFormat.size()) {
        header.extraBytes = platform::EXTENSIBLE_EXTRA_BYTES;
        header.validBits = read16(bytes, 38);
        header.channelMask = read32(bytes, 40);
        header.subFormat = subFormat;
    }
    files.seek(handle, HEADER_BYTES);
}

WaveHeader decodeWaveHeader(const std::array<std::uint8_t, HEADER_BYTES>& bytes) {
    WaveHeader h;
    h.riffId = readTag(bytes, 0);
    h.riffSize = read32(bytes, 4);
    h.waveId = readTag(bytes, 8);
    h.fmtId = readTag(bytes, 12);
    h.fmtSize = read32(bytes, 16);
    h.formatTag = read16(bytes, 20);
    h.channels = read16(bytes, 22);
    h.sampleRate = read32(bytes, 24);
    h.byteRate = read32(bytes, 28);
    h.blockAlign = read16(bytes, 32);
    h.bitsPerSample = read16(bytes, 34);
    h.dataId = readTag(bytes, 36);
    h.dataSize = read32(bytes, 40);
    return h;
}

std::optional<OpenWaveFile> openWaveFile(platform::Files& files, const std::string& path) {
    if (path.empty() || path.find_first_of("*?") != std::string::npos) {
        return std::nullopt;  // a pattern is not a file name
    }
    // The program only ever reads a wave file: it is opened for reading,
    // exactly as named, and never created.
    const platform::FileHandle handle = files.openExclusive(path);
    if (handle == platform::NO_FILE) {
        return std::nullopt;
    }
    std::array<std::uint8_t, HEADER_BYTES> bytes{};
    const std::size_t got = files.read(handle, reinterpret_cast<char*>(bytes.data()), bytes.size());
    WaveHeader header = decodeWaveHeader(bytes);
    WaveFile file{handle};
    if (got == HEADER_BYTES) {
        readFormatExtension(files, handle, bytes, header);
        findDataChunk(files, handle, header);
        if (header.dataId == DATA_TAG) {
            // What follows the samples (a LIST chunk, the pad byte) is not sound.
            file.dataBytesLeft = header.dataSize;
        }
    }
    return OpenWaveFile{file, header};
}

std::optional<WaveHeader> examineWaveFile(platform::Files& files, const std::string& path) {
    std::optional<OpenWaveFile> opened = openWaveFile(files, path);
    if (!opened) {
        return std::nullopt;
    }
    std::optional<WaveFile> file = opened->file;
    closeWaveFile(files, file);
    return opened->header;
}

void closeWaveFile(platform::Files& files, std::optional<WaveFile>& file) {
    if (file) {
        files.close(file->handle);
        file.reset();
    }
}

std::size_t readSamples(platform::Files& files, WaveFile& file, char* buffer, std::size_t bytes) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes, file.dataBytesLeft));
    if (wanted == 0) {
        return 0;
    }
    const std::size_t got = files.read(file.handle, buffer, wanted);
    if (file.dataBytesLeft != UNBOUNDED_SAMPLES) {
        file.dataBytesLeft -= got;
    }
    return got;
}

std::uint64_t samplesLeft(platform::Files& files, const WaveFile& file) {
    return std::min(files.remaining(file.handle), file.dataBytesLeft);
}

bool hasRiffTag(const WaveHeader& header) {
    return header.riffId == std::array<char, 4>{'R', 'I', 'F', 'F'};
}

Number sampleCount(const WaveHeader& header) {
    const Number bytesPerSample = static_cast<Number>(header.bitsPerSample) / 8;
    const Number bytesPerFrame = bytesPerSample * header.channels;
    if (bytesPerFrame == 0) {
        // The division by zero as the floating-point format defines it.
        return header.dataSize == 0 ? std::numeric_limits<Number>::quiet_NaN()
                                    : std::numeric_limits<Number>::infinity();
    }
    return static_cast<Number>(header.dataSize) / bytesPerFrame;
}

std::int32_t durationSeconds(const WaveHeader& header) {
    if (header.sampleRate == 0 || header.channels == 0 || header.bitsPerSample == 0) {
        return 0;
    }
    const Number seconds = std::floor(sampleCount(header) / header.sampleRate);
    if (!std::isfinite(seconds) || seconds < 0) {
        return 0;
    }
    if (seconds > LONGEST_DURATION_SEC) {
        return LONGEST_DURATION_SEC;
    }
    return static_cast<std::int32_t>(seconds);
}

platform::WaveFormatExtensible makeWaveFormat(const WaveHeader& header) {
    platform::WaveFormatExtensible extensible;
    WaveFormat& format = extensible.Format;
    format.wFormatTag = header.formatTag;
    format.nChannels = header.channels;
    format.nSamplesPerSec = header.sampleRate;
    format.nAvgBytesPerSec = header.byteRate;
    format.nBlockAlign = header.blockAlign;
    format.wBitsPerSample = header.bitsPerSample;
    format.cbSize = 0;
    if (header.formatTag == platform::WAVE_FORMAT_EXTENSIBLE &&
        header.extraBytes == platform::EXTENSIBLE_EXTRA_BYTES) {
        format.cbSize = platform::EXTENSIBLE_EXTRA_BYTES;
        extensible.wValidBitsPerSample = header.validBits;
        extensible.dwChannelMask = header.channelMask;
        extensible.SubFormat = header.subFormat;
    }
    return extensible;
}

}  // namespace quarn
