// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-ins for tests that exercise the window alone: no serial port and no
// sound device is there.
#pragma once

#include "platform/file_chooser.h"
#include "platform/serial_ports.h"
#include "platform/wave_output.h"

namespace quarn::testing {

// These overrides answer at once with a fixed failure value or do nothing, and they keep no state,
// so calls may come in any order and the results never change.
class NoPorts final : public platform::SerialPorts {
public:
    platform::SerialHandle open(const std::string&) override { return platform::NO_PORT; }
    platform::FileType fileType(platform::SerialHandle) override {
        return platform::FileType::Unknown;
    }
    // The Dcb stays as the caller passed it; false is the only sign that nothing was read.
    bool getCommState(platform::SerialHandle, platform::Dcb&) override { return false; }
    bool setCommState(platform::SerialHandle, const platform::Dcb&) override { return false; }
    void limitKeying(platform::SerialHandle, std::uint64_t) override {}
    void close(platform::SerialHandle) override {}
};

class NoWaveOutput final : public platform::WaveOutput {
public:
    // The handle behind the pointer is not written, so a caller must go by the returned code
    // before using it. The window gets no message either.
    std::uint32_t open(platform::WaveOutHandle*, const platform::WaveFormatExtensible&,
                       platform::WindowHandle) override {
        return platform::MMSYSERR_NODRIVER;
    }
    std::uint32_t prepareHeader(platform::WaveOutHandle, platform::WAVEHDR*) override {
        return platform::MMSYSERR_INVALHANDLE;
    }
    // The header is left untouched and no buffer is ever queued, so a test must not wait for one
    // to finish.
    std::uint32_t write(platform::WaveOutHandle, platform::WAVEHDR*) override {
        return platform::MMSYSERR_INVALHANDLE;
    }
    std::uint32_t reset(platform::WaveOutHandle) override { return platform::MMSYSERR_INVALHANDLE; }
    std::uint32_t unprepareHeader(platform::WaveOutHandle, platform::WAVEHDR*) override {
        return platform::MMSYSERR_INVALHANDLE;
    }
    std::uint32_t close(platform::WaveOutHandle) override { return platform::MMSYSERR_INVALHANDLE; }
};

class NoChooser final : public platform::FileChooser {
public:
    // The result is an empty string whatever the request holds, and no modal loop runs.
    std::string chooseOpenFile(const platform::OpenFileRequest&) override { return {}; }
};

}  // namespace quarn::testing
