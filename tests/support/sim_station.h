// SPDX-License-Identifier: GPL-3.0-or-later
// A station on the simulated platform as the scenario tests meet it: the
// machine's COM1, the message in BEACON, the window up and the operator's
// presses by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dialog/control_ids.h"
#include "support/sim_platform.h"
#include "support/temp_dir.h"

namespace quarn::testing {

constexpr const char* BEACON = "/sounds/beacon.wav";

// 16-bit mono at 8000 samples a second: 16000 bytes a second. Each sample
// holds its own number, so that a block played twice, out of order or
// overwritten before it was heard shows in the bytes played.
inline std::vector<std::uint8_t> monoWave(std::size_t dataBytes) {
    std::vector<std::uint8_t> file =
        waveBytes("RIFF", 1, 1, 8000, 16, static_cast<std::uint32_t>(dataBytes), dataBytes);
    for (std::size_t i = 0; i < dataBytes; ++i) {
        const std::size_t sample = i / 2;
        file[44 + i] = static_cast<std::uint8_t>(i % 2 == 0 ? sample : sample >> 8);
    }
    return file;
}

// The first `bytes` bytes after a canonical 44-byte header.
inline std::vector<std::uint8_t> samplesOf(const std::vector<std::uint8_t>& file,
                                           std::size_t bytes) {
    return {file.begin() + 44, file.begin() + 44 + static_cast<std::ptrdiff_t>(bytes)};
}
inline std::vector<std::uint8_t> samplesOf(const std::vector<std::uint8_t>& file) {
    return samplesOf(file, file.size() - 44);
}

class SimStation {
public:
    SimStation() { sim.serial.addPort("COM1"); }

    // The usual start: BEACON holds `file`, the window is up, "Set comport"
    // pressed for COM1 and the file's path typed; Start comes next.
    void setUp(const std::vector<std::uint8_t>& file) {
        sim.files.addFile(BEACON, file);
        sim.start();
        sim.windows.click(IDC_SET_PORT);
        sim.windows.type(IDC_WAV_PATH, BEACON);
    }
    // "..." answered with `path`.
    void choose(const std::string& path) {
        sim.chooser.willChoose(path);
        sim.windows.click(IDC_BROWSE);
    }
    void startWith(const std::string& interval) {
        sim.windows.type(IDC_INTERVAL, interval);
        sim.windows.click(IDC_START);
    }
    std::string state() const { return sim.windows.controlText(IDC_STATE); }
    std::string countdown() const { return sim.windows.controlText(IDC_COUNTDOWN); }
    platform::sim::LineState lines() const { return sim.serial.lines("COM1"); }

    platform::sim::SimPlatform sim;
};

}  // namespace quarn::testing
