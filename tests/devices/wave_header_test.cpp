// SPDX-License-Identifier: GPL-3.0-or-later
// Wave headers as the program reads them from real files: files made by sox
// and files made by hand, through the POSIX file service.
#include "devices/wave_header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "backends/posix/posix_files.h"
#include "support/temp_dir.h"
#include "support/wave_files.h"

namespace quarn {
namespace {

using quarn::testing::TempDir;
using quarn::testing::waveBytes;

// One row feeds both ends of the check: format and samples build the sox command, and the
// remaining numbers are what the reader must find. A new row has to keep dataSize = samples *
// channels * bits / 8, as in 441000 * 2 * 16 / 8 = 1764000.
struct SoxCase {
    const char* name;
    const char* format;  // sox output options
    std::uint32_t samples;
    std::uint16_t formatTag, channels;
    std::uint32_t rate;
    std::uint16_t bits;
    std::uint32_t dataSize;
    const char* sampleText;
    // Whole seconds with the fraction dropped: 5000 samples at 11025 per second last 0.45 s and
    // give 0.
    std::int32_t duration;
};

TEST(WaveHeaderTest, FilesMadeBySoxGiveTheirHeaderValues) {
    const SoxCase cases[] = {
        {"8-bit mono", "-r 11025 -c 1 -b 8 -e unsigned-integer", 5000, 1, 1, 11025, 8, 5000, "5000",
         0},
        {"16-bit stereo", "-r 44100 -c 2 -b 16 -e signed-integer", 441000, 1, 2, 44100, 16, 1764000,
         "441000", 10},
        {"24-bit mono", "-r 48000 -c 1 -b 24 -e signed-integer", 48000, 1, 1, 48000, 24, 144000,
         "48000", 1},
        {"6 channels", "-r 8000 -c 6 -b 16 -e signed-integer", 24000, 1, 6, 8000, 16, 288000,
         "24000", 3},
    };
    TempDir dir;
    platform::PosixFiles files;
    for (const SoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The names hold spaces, so the path must stay inside the single quotes of the command
        // below.
        const std::string path = dir.path(std::string(c.name) + ".wav");
        // wavpcm: the canonical 44-byte header even for more than 2 channels or 16 bits.
        const std::string command = std::string("sox -q ") + c.format + " -n -t wavpcm " +
                                    c.format + " '" + path + "' synth " +
                                    std::to_string(c.samples) + "s sine 440";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::optional<WaveHeader> h = examineWaveFile(files, path);
        ASSERT_TRUE(h.has_value());
        EXPECT_TRUE(hasRiffTag(*h));
        EXPECT_EQ(h->formatTag, c.formatTag);
        EXPECT_EQ(h->channels, c.channels);
        EXPECT_EQ(h->sampleRate, c.rate);
        EXPECT_EQ(h->bitsPerSample, c.bits);
        EXPECT_EQ(h->dataSize, c.dataSize);
        // Compared as text of up to 15 digits, because the count need not be whole: the hand-made
        // files below give fractions.
        EXPECT_EQ(formatNumber(sampleCount(*h), 15), c.sampleText);
        EXPECT_EQ(durationSeconds(*h), c.duration);
        const WaveFormat f = makeWaveFormat(*h).Format;
        EXPECT_EQ(f.nAvgBytesPerSec, h->byteRate);
        EXPECT_EQ(f.nBlockAlign, c.channels * c.bits / 8);
    }
}

TEST(WaveHeaderTest, FloatFileFromSoxIsReadAtTheFixedOffsets) {
    TempDir dir;
    platform::PosixFiles files;
    const std::string path = dir.path("float.wav");
    ASSERT_EQ(std::system(("sox -q -r 8000 -c 2 -n -r 8000 -c 2 -b 32 -e floating-point '" + path +
                           "' synth 800s sine 440")
                              .c_str()),
              0);
    // The fields checked here lie within the first 36 bytes, where the longer "fmt " chunk of a
    // float file moves nothing. The data size does move and is checked in the chunk test below.
    const std::optional<WaveHeader> h = examineWaveFile(files, path);
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(hasRiffTag(*h));
    EXPECT_EQ(h->formatTag, 3);  // IEEE float
    EXPECT_EQ(h->channels, 2);
    EXPECT_EQ(h->sampleRate, 8000u);
    EXPECT_EQ(h->bitsPerSample, 32);
}

// A short file is no error for examineWaveFile: a header is expected even from an empty file, with
// zeros in the fields whose bytes are missing.
TEST(WaveHeaderTest, HandMadeFilesGiveTheirBytesAndZerosForTheRest) {
    TempDir dir;
    platform::PosixFiles files;
    // Long enough for the four-byte tag but not for the channel count at offset 22, so the RIFF
    // check passes while the numbers stay zero.
    std::vector<std::uint8_t> tenBytes = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A'};
    // The tag comparison is case-sensitive, yet a wrong tag does not stop the other fields from
    // being decoded.
    std::vector<std::uint8_t> lowerCase = waveBytes("riff", 1, 2, 44100, 16, 100, 100);
    // The size field is taken as it stands, whatever the real length of the file: 4294967295 / 4
    // bytes per frame = 1073741823.75 samples, and 4294967295 / 176400 bytes per second = 24347.9,
    // cut to 24347.
    std::vector<std::uint8_t> unknownLength = waveBytes("RIFF", 1, 2, 44100, 16, 0xFFFFFFFF, 8);
    // Twelve bits are not rounded up to two bytes: 1001 * 8 / 12 = 667.33 samples.
    std::vector<std::uint8_t> twelveBit = waveBytes("RIFF", 1, 1, 8000, 12, 1001, 1001);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool riff;
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint32_t dataSize;
        const char* samples;
        std::int32_t duration;
    } cases[] = {
        {"empty", {}, false, 0, 0, 0, "0", 0},
        {"3 bytes", {'R', 'I', 'F'}, false, 0, 0, 0, "0", 0},
        {"10 bytes", tenBytes, true, 0, 0, 0, "0", 0},
        {"riff in lower case", lowerCase, false, 2, 44100, 100, "25", 0},
        {"exactly 44 bytes", waveBytes("RIFF", 1, 2, 44100, 16, 0, 0), true, 2, 44100, 0, "0", 0},
        {"dataSize 4294967295", unknownLength, true, 2, 44100, 4294967295u, "1073741823.75", 24347},
        {"12-bit mono", twelveBit, true, 1, 8000, 1001, "667.333333333333", 0},
        {"16-bit stereo, odd length", waveBytes("RIFF", 1, 2, 44100, 16, 1000001, 3), true, 2,
         44100, 1000001, "250000.25", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(std::string(c.name) + ".wav", c.bytes);
        const std::optional<WaveHeader> h = examineWaveFile(files, path);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(hasRiffTag(*h), c.riff);
        EXPECT_EQ(h->channels, c.channels);
        EXPECT_EQ(h->sampleRate, c.rate);
        EXPECT_EQ(h->dataSize, c.dataSize);
        EXPECT_EQ(formatNumber(sampleCount(*h), 15), c.samples);
        EXPECT_EQ(durationSeconds(*h), c.duration);
    }
}

TEST(WaveHeaderTest, OpenLeavesThePositionAfterTheBytesOfTheHeader) {
    TempDir dir;
    platform::PosixFiles files;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Both the number of bytes that opening consumes and the index in bytes of the next one to
        // be read. A file shorter than 44 bytes is read to its end, hence 10.
        std::size_t position;
    } cases[] = {
        {"with samples", waveBytes("RIFF", 1, 1, 8000, 8, 6, 6), 44},
        {"exactly 44 bytes", waveBytes("RIFF", 1, 1, 8000, 8, 0, 0), 44},
        {"10 bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(std::string(c.name) + ".wav", c.bytes);
        std::optional<OpenWaveFile> opened = openWaveFile(files, path);
        ASSERT_TRUE(opened.has_value());
        std::vector<char> rest(64);
        const std::size_t got = files.read(opened->file.handle, rest.data(), rest.size());
        // An assertion rather than an expectation, because the loop below indexes c.bytes with
        // this count.
        ASSERT_EQ(got, c.bytes.size() - c.position);
        for (std::size_t i = 0; i < got; ++i) {
            EXPECT_EQ(static_cast<std::uint8_t>(rest[i]), c.bytes[c.position + i]);
        }
        // closeWaveFile empties the optional it is given, which tells the caller that no file is
        // left to close. It works on this copy, so opened->file still holds the closed handle
        // afterwards and must not be used.
        std::optional<WaveFile> file = opened->file;
        closeWaveFile(files, file);
        EXPECT_FALSE(file.has_value());
        closeWaveFile(files, file);  // closing none does nothing
    }
}

TEST(WaveHeaderTest, SamplesAfterOtherChunksAreFoundInTheDataChunk) {
    TempDir dir;
    platform::PosixFiles files;
    auto u32 = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{
            static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    };
    // A canonical header whose "data" chunk is turned into a LIST chunk of 5
    // bytes (odd: one pad byte), followed by the real "data" chunk.
    std::vector<std::uint8_t> listFirst = waveBytes("RIFF", 1, 1, 8000, 8, 0, 0);
    // Cutting at 36 keeps the RIFF header (12 bytes) and the "fmt " chunk (24) and drops the id
    // and size of the "data" chunk.
    listFirst.resize(36);
    for (const char c : std::string("LIST"))
        listFirst.push_back(static_cast<std::uint8_t>(c));
    for (const std::uint8_t b : u32(5))
        listFirst.push_back(b);
    // With the pad the LIST body fills bytes 44 to 49, and "data" begins at 50. A reader that
    // skipped just the stated 5 bytes would look for the next id at 49 and miss it.
    for (int i = 0; i < 6; ++i)
        listFirst.push_back('x');  // 5 bytes and the pad
    for (const char c : std::string("data"))
        listFirst.push_back(static_cast<std::uint8_t>(c));
    for (const std::uint8_t b : u32(3))
        listFirst.push_back(b);
    for (const std::uint8_t b : {10, 20, 30})
        listFirst.push_back(b);
    // The same, without any "data" chunk: the file stands as read.
    std::vector<std::uint8_t> noData(listFirst.begin(), listFirst.begin() + 50);
    // noData keeps 50 bytes, up to the end of the pad. With no "data" chunk to find, the values
    // come from the fixed offsets: the LIST size 5 at offset 40 serves as dataSize, and reading
    // goes on at offset 44 with the six 'x' bytes.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t dataSize;
        std::vector<std::uint8_t> firstSamples;
    } cases[] = {
        {"a LIST chunk first", listFirst, 3, {10, 20, 30}},
        {"no data chunk at all", noData, 5, {'x', 'x', 'x', 'x', 'x', 'x'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(std::string(c.name) + ".wav", c.bytes);
        std::optional<OpenWaveFile> opened = openWaveFile(files, path);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->header.dataSize, c.dataSize);
        EXPECT_EQ(opened->header.channels, 1);
        std::vector<char> next(c.firstSamples.size());
        // The read begins wherever openWaveFile left the position, so this checks that it moved to
        // the first sample and not merely that it found the size.
        ASSERT_EQ(files.read(opened->file.handle, next.data(), next.size()), next.size());
        EXPECT_EQ(std::vector<std::uint8_t>(next.begin(), next.end()), c.firstSamples);
        files.close(opened->file.handle);
    }

    // A float file from sox: an 18-byte "fmt " chunk and a "fact" chunk.
    const std::string path = dir.path("float.wav");
    ASSERT_EQ(std::system(("sox -q -r 8000 -c 2 -n -r 8000 -c 2 -b 32 -e floating-point '" + path +
                           "' synth 800s sine 440")
                              .c_str()),
              0);
    // The 18-byte "fmt " chunk ends at 38, so offset 40 falls inside the id of the "fact" chunk.
    // The right size has to come from walking the chunks.
    const std::optional<WaveHeader> h = examineWaveFile(files, path);
    ASSERT_TRUE(h.has_value());
    // 800 frames of 2 channels * 4 bytes, 6400 bytes in all.
    EXPECT_EQ(h->dataSize, 800u * 8);
    EXPECT_EQ(formatNumber(sampleCount(*h), 15), "800");
}

TEST(WaveHeaderTest, DerivedValuesOfHeadersWithoutRateChannelsOrSampleSize) {
    WaveHeader h;
    h.channels = 2;
    h.bitsPerSample = 16;
    h.sampleRate = 44100;
    h.dataSize = 1000;
    // A zero channel count or sample size leaves nothing to divide by. The text
    // 9.99999999999999E+998 stands for that result, while zero data gives "0" even then. The rate
    // plays no part in the count: 1000 / 4 = 250 without one.
    const struct {
        const char* name;
        std::uint16_t channels, bits;
        std::uint32_t rate, dataSize;
        const char* samples;
        std::int32_t duration;
    } cases[] = {
        {"no channels", 0, 16, 44100, 1000, "9.99999999999999E+998", 0},
        {"no sample size", 2, 0, 44100, 1000, "9.99999999999999E+998", 0},
        {"nothing at all", 0, 0, 0, 0, "0", 0},
        {"no rate", 2, 16, 0, 1000, "250", 0},
        {"longer than 32 bits of seconds", 1, 1, 1, 4294967295u, "34359738360", 2147483645},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.channels = c.channels;
        h.bitsPerSample = c.bits;
        h.sampleRate = c.rate;
        h.dataSize = c.dataSize;
        EXPECT_EQ(formatNumber(sampleCount(h), 15), c.samples);
        EXPECT_EQ(durationSeconds(h), c.duration);
    }
}

TEST(WaveHeaderTest, FormatCopiesTheSixFieldsWithNoExtraBytes) {
    const std::vector<std::uint8_t> bytes = waveBytes("RIFF", 7, 1, 8000, 8, 10, 0);
    std::array<std::uint8_t, HEADER_BYTES> raw{};
    // std::copy does not check its target, so the bytes must be no longer than HEADER_BYTES; the
    // header is therefore made without samples after it.
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    const WaveFormat f = makeWaveFormat(decodeWaveHeader(raw)).Format;
    // 2 + 2 + 4 + 4 + 2 + 2 + 2 bytes without padding. Natural alignment would round the structure
    // up to 20.
    EXPECT_EQ(sizeof(WaveFormat), 18u);
    EXPECT_EQ(f.wFormatTag, 7);  // mu-law, passed on unchecked
    EXPECT_EQ(f.nChannels, 1);
    EXPECT_EQ(f.nSamplesPerSec, 8000u);
    EXPECT_EQ(f.nAvgBytesPerSec, 8000u);
    EXPECT_EQ(f.nBlockAlign, 1);
    EXPECT_EQ(f.wBitsPerSample, 8);
    EXPECT_EQ(f.cbSize, 0);
}

TEST(WaveHeaderTest, ExtensibleFormatCarriesItsExtensionToTheDevice) {
    using namespace quarn::testing;
    TempDir dir;
    platform::PosixFiles files;
    const std::string soxFile = dir.path("sox.wav");
    // Without the wavpcm type used above, sox writes the extensible format for 24-bit samples.
    ASSERT_EQ(
        std::system(("sox -q -r 8000 -n -c 2 -b 24 '" + soxFile + "' synth 800s sine 440").c_str()),
        0);
    const platform::Guid pcm = platform::subFormatGuid(platform::WAVE_FORMAT_PCM);
    const platform::Guid none{};
    // The table writes its files while it is initialised, so dir has to exist first. 22 is the
    // size of the extension: 2 bytes of valid bits, 4 of channel mask and 16 of GUID. With cbSize
    // 0 the tag stays 0xFFFE, but valid bits, mask and GUID come out as zero, although the chunk
    // builder was given 16, 0x3 and pcm.
    const struct {
        const char* name;
        std::string path;
        std::uint16_t tag, cbSize, validBits;
        std::uint32_t mask, dataSize;
        platform::Guid subFormat;
    } cases[] = {
        {"sox, 24-bit stereo", soxFile, 0xFFFE, 22, 24, 0x3, 4800, pcm},
        {"by hand, 20 valid bits, 5.1",
         dir.write("hand.wav", riffFile({extensibleChunk(6, 8000, 24, 20, 0x3F, pcm),
                                         {"data", samplePattern(180)}})),
         0xFFFE, 22, 20, 0x3F, 180, pcm},
        {"cbSize 0: no extension",
         dir.write("short.wav", riffFile({extensibleChunk(2, 8000, 16, 16, 0x3, pcm, 0),
                                          {"data", samplePattern(40)}})),
         0xFFFE, 0, 0, 0, 40, none},
        {"PCM: none", dir.write("pcm.wav", waveBytes("RIFF", 1, 2, 8000, 16, 40, 40)), 1, 0, 0, 0,
         40, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<WaveHeader> h = examineWaveFile(files, c.path);
        ASSERT_TRUE(h.has_value());
        // For the sox file 800 frames * 2 channels * 3 bytes = 4800. Its "fmt " chunk is longer
        // than 16 bytes, so the size does not sit at offset 40.
        EXPECT_EQ(h->dataSize, c.dataSize) << "the data chunk's size";
        const platform::WaveFormatExtensible f = makeWaveFormat(*h);
        EXPECT_EQ(f.Format.wFormatTag, c.tag);
        EXPECT_EQ(f.Format.cbSize, c.cbSize);
        EXPECT_EQ(f.wValidBitsPerSample, c.validBits);
        EXPECT_EQ(f.dwChannelMask, c.mask);
        EXPECT_EQ(f.SubFormat, c.subFormat);
    }
}

}  // namespace
}  // namespace quarn
