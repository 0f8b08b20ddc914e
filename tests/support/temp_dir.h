// SPDX-License-Identifier: GPL-3.0-or-later
// A folder of its own for a test, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarn::testing {

// Gives a test a uniquely named folder for as long as the object lives, and builds wave file bytes
// to put in it. Paths handed out by path() and write() are plain strings, so they stop being valid
// files once the TempDir is destroyed.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarn-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs the writable buffer of `pattern`,
        // which then holds the real name.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload reports a failed removal through `ignored` rather than by an
        // exception, which must not leave a destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return (path_ / name).string(); }
    std::string root() const { return path_.string(); }

    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const std::string file = path(name);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // `out` is destroyed on return, which flushes and closes it before the caller can open the
        // path.
        return file;
    }

private:
    std::filesystem::path path_;
};

// A canonical 44-byte header followed by `dataBytes` bytes of a counting pattern.
inline std::vector<std::uint8_t> waveBytes(const char* riff, std::uint16_t formatTag,
                                           std::uint16_t channels, std::uint32_t rate,
                                           std::uint16_t bits, std::uint32_t dataSize,
                                           std::size_t dataBytes) {
    std::vector<std::uint8_t> b;
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<std::uint8_t>(t[i]));
        }
    };
    auto u16 = [&](std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    // Bits round up to whole bytes: 16-bit stereo gives 2 * 2 = 4, and 12 bits take 2 bytes a
    // sample.
    const std::uint32_t align = channels * ((bits + 7u) / 8u);
    tag(riff);
    // The 36 is "WAVE" (4), the fmt chunk (8 + 16) and the data chunk's head (8).
    u32(static_cast<std::uint32_t>(36 + dataBytes));
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(formatTag);
    u16(channels);
    u32(rate);
    u32(rate * align);
    u16(align);
    u16(bits);
    tag("data");
    // Comes from its own parameter, so a header can claim a size other than the `dataBytes` that
    // follow.
    u32(dataSize);
    for (std::size_t i = 0; i < dataBytes; ++i) {
        b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    }
    return b;
}

}  // namespace quarn::testing
