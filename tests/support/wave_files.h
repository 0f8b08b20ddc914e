// SPDX-License-Identifier: GPL-3.0-or-later
// Wave files made by hand, chunk by chunk, as writers other than the
// canonical one lay them out: "fmt " chunks of 16, 18 or 40 bytes, "fact"
// and "LIST" chunks before or after the samples, pad bytes after odd chunks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/wave_output.h"
#include "support/temp_dir.h"

namespace quarn::testing {

using Bytes = std::vector<std::uint8_t>;

struct Chunk {
    std::string id;  // four characters
    Bytes body;
};

inline void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// "RIFF", its size, "WAVE" and the chunks, each with its pad byte when odd.
// A pad byte after the last chunk is written as well, as sox does.
inline Bytes riffFile(const std::vector<Chunk>& chunks) {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const Chunk& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        put32(b, static_cast<std::uint32_t>(c.body.size()));
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.body.size() % 2 != 0) {
            b.push_back(0);
        }
    }
    const auto riffSize = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) {
        b[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riffSize >> (8 * i));
    }
    return b;
}

// The 16 bytes of a plain "fmt " chunk, or 18 with a cbSize of 0.
inline Chunk formatChunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                         std::uint16_t bits, bool withExtraSize = false) {
    Bytes b;
    const std::uint32_t align = channels * (bits / 8u);
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    if (withExtraSize) {
        put16(b, 0);
    }
    return {"fmt ", b};
}

// The 40 bytes of a WAVE_FORMAT_EXTENSIBLE "fmt " chunk.
inline Chunk extensibleChunk(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             std::uint16_t validBits, std::uint32_t channelMask,
                             const platform::Guid& subFormat,
                             std::uint16_t extraBytes = platform::EXTENSIBLE_EXTRA_BYTES) {
    Chunk c = formatChunk(platform::WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
    put16(c.body, extraBytes);
    put16(c.body, validBits);
    put32(c.body, channelMask);
    c.body.insert(c.body.end(), subFormat.begin(), subFormat.end());
    return c;
}

inline Chunk factChunk(std::uint32_t frames) {
    Bytes b;
    put32(b, frames);
    return {"fact", b};
}

// A LIST INFO chunk with the software's name, as many writers add it.
inline Chunk listChunk(const std::string& software = "Lavf59.27.100") {
    Bytes b = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T'};
    put32(b, static_cast<std::uint32_t>(software.size() + 1));
    b.insert(b.end(), software.begin(), software.end());
    b.push_back(0);
    return {"LIST", b};
}

// `count` bytes of a pattern that nothing else in a file holds, none zero.
inline Bytes samplePattern(std::size_t count) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i) {
        b[i] = static_cast<std::uint8_t>((i * 37 + i / 251) % 253 + 1);
    }
    return b;
}

// `frames` frames of a sine in IEEE float of 32 or 64 bits, little-endian:
// numbers a sound server passes on as they are.
inline Bytes floatSamples(std::size_t frames, std::uint16_t channels, std::uint16_t bits) {
    Bytes b;
    for (std::size_t i = 0; i < frames * channels; ++i) {
        const double value = 0.5 * std::sin(static_cast<double>(i) * 0.01 + 0.3);
        if (bits == 64) {
            std::uint64_t raw = 0;
            std::memcpy(&raw, &value, sizeof raw);
            put32(b, static_cast<std::uint32_t>(raw));
            put32(b, static_cast<std::uint32_t>(raw >> 32));
        } else {
            const auto single = static_cast<float>(value);
            std::uint32_t raw = 0;
            std::memcpy(&raw, &single, sizeof raw);
            put32(b, raw);
        }
    }
    return b;
}

// One file of every kind the program plays, made by sox and by hand, in a
// folder, with the data chunk's bytes: what must be heard, and only that.
struct WaveFileKind {
    std::string name;
    std::string path;
    Bytes data;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;  // the container's
    bool isFloat = false;
};

constexpr std::uint32_t KIND_RATE = 48000;
constexpr std::size_t KIND_FRAMES = 8193;  // odd, and more than one block of any format

// The standard speakers of 1, 2, 3 and 6 channels, as writers name them.
inline std::uint32_t usualMask(std::uint16_t channels) {
    switch (channels) {
        case 1:
            return 0x4;  // front centre
        case 2:
            return 0x3;
        case 3:
            return 0x7;
        default:
            return 0x3F;  // 5.1: FL FR FC LFE BL BR
    }
}

// The data chunk of a file sox wrote: the first "data" tag, its size, its bytes.
inline Bytes soxDataChunk(const Bytes& file) {
    const char tag[] = "data";
    const auto at = std::search(file.begin(), file.end(), tag, tag + 4);
    if (file.end() - at < 8) {
        return {};
    }
    const std::size_t start = static_cast<std::size_t>(at - file.begin()) + 8;
    const std::uint32_t size = static_cast<std::uint32_t>(file[start - 4]) |
                               static_cast<std::uint32_t>(file[start - 3]) << 8 |
                               static_cast<std::uint32_t>(file[start - 2]) << 16 |
                               static_cast<std::uint32_t>(file[start - 1]) << 24;
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(start),
                 file.begin() + static_cast<std::ptrdiff_t>(start + size));
}

inline Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

inline std::vector<WaveFileKind> makeWaveFileKinds(const TempDir& dir) {
    std::vector<WaveFileKind> kinds;
    auto add = [&](const std::string& name, const std::vector<Chunk>& chunks, std::size_t dataAt,
                   std::uint16_t channels, std::uint16_t bits, bool isFloat) {
        const std::string path = dir.write(name + ".wav", riffFile(chunks));
        kinds.push_back({name, path, chunks[dataAt].body, channels, bits, isFloat});
    };
    const std::size_t frames = KIND_FRAMES;
    using platform::WAVE_FORMAT_IEEE_FLOAT;
    using platform::WAVE_FORMAT_PCM;
    const Chunk list = listChunk();
    const Chunk saur = {"SAUR", Bytes{'x', 'y', 'z'}};
    add("16-bit mono, LIST before the data",
        {formatChunk(WAVE_FORMAT_PCM, 1, KIND_RATE, 16), list, {"data", samplePattern(frames * 2)}},
        2, 1, 16, false);
    add("8-bit mono, odd size, LIST and SAUR after the data",
        {formatChunk(WAVE_FORMAT_PCM, 1, KIND_RATE, 8),
         {"data", samplePattern(frames)},
         list,
         saur},
        1, 1, 8, false);
    add("16-bit stereo, fmt of 18 bytes, fact, LIST after the data",
        {formatChunk(WAVE_FORMAT_PCM, 2, KIND_RATE, 16, true),
         factChunk(frames),
         {"data", samplePattern(frames * 4)},
         list},
        2, 2, 16, false);
    add("float stereo, fact, LIST after the data",
        {formatChunk(WAVE_FORMAT_IEEE_FLOAT, 2, KIND_RATE, 32, true),
         factChunk(frames),
         {"data", floatSamples(frames, 2, 32)},
         list},
        2, 2, 32, true);
    const struct {
        const char* name;
        std::uint16_t bits, validBits;
        bool isFloat;
    } extensible[] = {{"PCM 16", 16, 16, false},  {"PCM 24", 24, 24, false},
                      {"PCM 32", 32, 32, false},  {"PCM 24 in 32", 32, 24, false},
                      {"float 32", 32, 32, true}, {"float 64", 64, 64, true}};
    for (const auto& e : extensible) {
        for (const std::uint16_t channels : {1, 2, 3, 6}) {
            const Bytes data = e.isFloat ? floatSamples(frames, channels, e.bits)
                                         : samplePattern(frames * channels * (e.bits / 8u));
            add(std::string("EXTENSIBLE ") + e.name + ", " + std::to_string(channels) +
                    " channels, fact, LIST after the data",
                {extensibleChunk(
                     channels, KIND_RATE, e.bits, e.validBits, usualMask(channels),
                     platform::subFormatGuid(e.isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM)),
                 factChunk(frames),
                 {"data", data},
                 list},
                2, channels, e.bits, e.isFloat);
        }
    }
    const struct {
        const char* name;
        const char* format;
        std::uint16_t channels, bits;
        bool listAfter;
    } sox[] = {
        {"sox 8-bit mono, odd size and its pad byte", "-c 1 -b 8 -e unsigned-integer", 1, 8, false},
        {"sox 16-bit stereo", "-c 2 -b 16 -e signed-integer", 2, 16, false},
        {"sox EXTENSIBLE 24-bit mono, odd size and its pad byte", "-c 1 -b 24 -e signed-integer", 1,
         24, false},
        {"sox EXTENSIBLE 24-bit stereo", "-c 2 -b 24 -e signed-integer", 2, 24, false},
        {"sox EXTENSIBLE 32-bit, 3 channels without a mask", "-c 3 -b 32 -e signed-integer", 3, 32,
         false},
        {"sox EXTENSIBLE 16-bit, 6 channels, LIST after the data", "-c 6 -b 16 -e signed-integer",
         6, 16, true},
    };
    for (const auto& c : sox) {
        const std::string path = dir.path(std::string(c.name) + ".wav");
        const std::string command = "sox -q -r " + std::to_string(KIND_RATE) + " -n " + c.format +
                                    " '" + path + "' synth " + std::to_string(frames) +
                                    "s sine 300-900 vol 0.5";
        if (std::system(command.c_str()) != 0) {
            continue;  // the caller finds the kind missing
        }
        Bytes file = fileBytes(path);
        const Bytes data = soxDataChunk(file);
        if (c.listAfter) {
            const Bytes more = riffFile({list});
            file.insert(file.end(), more.begin() + 12, more.end());
            dir.write(std::string(c.name) + ".wav", file);
        }
        kinds.push_back({c.name, path, data, c.channels, c.bits, false});
    }
    return kinds;
}

}  // namespace quarn::testing
