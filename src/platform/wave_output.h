// SPDX-License-Identifier: GPL-3.0-or-later
// The wave output device: opened with a format and a window to notify,
// blocks prepared, written, returned; reset returns every block at once.
//
// The device reaches the program only through messages posted to the window:
// MM_WOM_OPEN once open, MM_WOM_DONE (lParam: the block's WAVEHDR) for every
// block it is done with, MM_WOM_CLOSE once closed. wParam is the device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/messages.h"

namespace quarn::platform {

using WaveOutHandle = std::uint32_t;
constexpr WaveOutHandle NO_DEVICE = 0;

constexpr std::uint32_t MMSYSERR_NOERROR = 0;
constexpr std::uint32_t MMSYSERR_ERROR = 1;
constexpr std::uint32_t MMSYSERR_INVALHANDLE = 5;
constexpr std::uint32_t MMSYSERR_NODRIVER = 6;
constexpr std::uint32_t MMSYSERR_NOTSUPPORTED = 8;
constexpr std::uint32_t WAVERR_BADFORMAT = 32;
constexpr std::uint32_t WAVERR_STILLPLAYING = 33;
constexpr std::uint32_t WAVERR_UNPREPARED = 34;

constexpr std::uint32_t WHDR_DONE = 0x01;
constexpr std::uint32_t WHDR_PREPARED = 0x02;
constexpr std::uint32_t WHDR_INQUEUE = 0x10;

constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr std::uint16_t WAVE_FORMAT_ALAW = 6;
constexpr std::uint16_t WAVE_FORMAT_MULAW = 7;
constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The playback format, in the 18-byte packed layout devices take.
#pragma pack(push, 1)
struct WaveFormat {
    std::uint16_t wFormatTag = 0;
    std::uint16_t nChannels = 0;
    std::uint32_t nSamplesPerSec = 0;
    std::uint32_t nAvgBytesPerSec = 0;
    std::uint16_t nBlockAlign = 0;
    std::uint16_t wBitsPerSample = 0;
    std::uint16_t cbSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormat) == 18);

// A sub-format identifier, in the byte order of the file.
using Guid = std::array<std::uint8_t, 16>;
// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT: the format tag in the first two
// bytes of a fixed base.
constexpr Guid subFormatGuid(std::uint16_t formatTag) {
    return {static_cast<std::uint8_t>(formatTag & 0xFF),
            static_cast<std::uint8_t>(formatTag >> 8),
            0x00,
            0x00,
            0x00,
            0x00,
            0x10,
            0x00,
            0x80,
            0x00,
            0x00,
            0xAA,
            0x00,
            0x38,
            0x9B,
            0x71};
}

// The extra bytes (cbSize) of a WAVE_FORMAT_EXTENSIBLE format.
constexpr std::uint16_t EXTENSIBLE_EXTRA_BYTES = 22;
// SPEAKER_FRONT_LEFT (bit 0) to SPEAKER_TOP_BACK_RIGHT (bit 17).
constexpr std::int32_t SPEAKER_POSITIONS = 18;

// The playback format with the extension that WAVE_FORMAT_EXTENSIBLE
// carries after it: the extension counts only when Format.wFormatTag is
// WAVE_FORMAT_EXTENSIBLE and Format.cbSize is 22.
#pragma pack(push, 1)
struct WaveFormatExtensible {
    WaveFormatExtensible() = default;
    // Implicit: every plain format is one, with no extension.
    WaveFormatExtensible(const WaveFormat& format) : Format(format) {}
    WaveFormat Format;
    std::uint16_t wValidBitsPerSample = 0;
    std::uint32_t dwChannelMask = 0;  // speaker positions, in the order of the channels
    Guid SubFormat{};
};
#pragma pack(pop)
static_assert(sizeof(WaveFormatExtensible) == 40);

// The device's description of one block of samples. The program sets only
// lpData and dwBufferLength; the device owns the rest while the block is queued.
struct WAVEHDR {
    char* lpData = nullptr;
    std::uint32_t dwBufferLength = 0;
    std::uint32_t dwBytesRecorded = 0;
    std::uintptr_t dwUser = 0;
    std::uint32_t dwFlags = 0;
    std::uint32_t dwLoops = 0;
    WAVEHDR* lpNext = nullptr;
    std::uintptr_t reserved = 0;
};

// How the samples of a playable format are laid out.
struct SampleLayout {
    std::uint16_t encoding = 0;  // WAVE_FORMAT_PCM, _IEEE_FLOAT, _ALAW or _MULAW
    std::uint16_t containerBits = 0;
    // The significant bits, the highest of the container (the rest is zero).
    std::uint16_t validBits = 0;
    // The speaker of each channel, from bit 0 up; 0 when none is named.
    std::uint32_t channelMask = 0;
};

// The sample rates a sound card plays. A rate outside them is a broken
// header, not a recording: played as it says, half a second of samples with
// a rate of 1 would keep the transmitter keyed for hours.
constexpr std::uint32_t LOWEST_SAMPLE_RATE = 1000;
constexpr std::uint32_t HIGHEST_SAMPLE_RATE = 384000;

// The formats a wave mapper plays: PCM of 8, 16, 24 or 32 bits, IEEE float of
// 32 or 64 bits, A-law and mu-law of 8 bits, with at least one channel, a
// rate from 1000 to 384000 a second, and a block alignment and byte rate
// that agree with them; and WAVE_FORMAT_EXTENSIBLE of PCM or IEEE float in those sizes, with at
// most as many valid bits as the container holds (all of them for float) and a channel mask of
// known speakers only. None for any other format.
std::optional<SampleLayout> playableLayout(const WaveFormatExtensible& format);
bool isPlayableFormat(const WaveFormatExtensible& format);

// The longest a device may take from open() to MM_WOM_OPEN: by then it has
// reported ready, or failed and posted MM_WOM_CLOSE.
constexpr std::uint64_t DEVICE_READY_WAIT_MS = 10000;

class WaveOutput {
public:
    virtual ~WaveOutput() = default;
    // MMSYSERR_NOERROR and the device in *device, which posts MM_WOM_OPEN to
    // `notify` once it is ready to play (the first sample written then is
    // heard at once), or MM_WOM_CLOSE alone when it cannot be made ready;
    // WAVERR_BADFORMAT for a format it does not play; another error when
    // there is no device.
    virtual std::uint32_t open(WaveOutHandle* device, const WaveFormatExtensible& format,
                               WindowHandle notify) = 0;
    virtual std::uint32_t prepareHeader(WaveOutHandle device, WAVEHDR* header) = 0;
    // Queues the block's dwBufferLength bytes after those already queued.
    virtual std::uint32_t write(WaveOutHandle device, WAVEHDR* header) = 0;
    // Stops at once and returns every queued block.
    virtual std::uint32_t reset(WaveOutHandle device) = 0;
    virtual std::uint32_t unprepareHeader(WaveOutHandle device, WAVEHDR* header) = 0;
    // WAVERR_STILLPLAYING while blocks are queued. MM_WOM_CLOSE comes once the
    // audio already handed over has been heard.
    virtual std::uint32_t close(WaveOutHandle device) = 0;
    // The bytes of the blocks written that have been heard so far, in the
    // file's format: for a device that failed or was reset, as many as were
    // heard before that. Readable from open() until the device's
    // MM_WOM_CLOSE has been handled. MMSYSERR_NOTSUPPORTED for a device that
    // cannot tell (then only what was handed over is known).
    virtual std::uint32_t getPosition(WaveOutHandle /*device*/, std::uint64_t& /*bytes*/) {
        return MMSYSERR_NOTSUPPORTED;
    }
};

}  // namespace quarn::platform
