// SPDX-License-Identifier: GPL-3.0-or-later
// Writes its input as a wave file, chooses it with "..." (header, "RIFF"
// test, sample count, duration, labels) and transmits it on the simulated
// platform. No crash, no undefined behaviour, no leak; and what the device
// played is one stretch of the input: from just after a "data" chunk header
// to the last whole frame of that chunk or of the file, whichever ends
// first, or, for a file without one, from byte 44 to the last whole frame
// of the file (or, for a transmission longer than a minute that is
// stopped, the start of one).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dialog/control_ids.h"
#include "support/sim_platform.h"

using namespace quarn;
using namespace quarn::platform;
using namespace quarn::platform::sim;

namespace {

std::uint16_t read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(read16(p)) | static_cast<std::uint32_t>(read16(p + 2)) << 16;
}

// Whether `played` is input[start, end) for a start the file allows.
bool playedIsTheSamples(const std::vector<std::uint8_t>& input,
                        const std::vector<std::uint8_t>& played, std::size_t frame, bool whole) {
    if (played.empty()) {
        return true;  // refused, or nothing after the header
    }
    for (std::size_t start = 8; start <= input.size(); ++start) {
        const bool afterData = std::memcmp(&input[start - 8], "data", 4) == 0;
        if (!afterData && start != 44) {
            continue;
        }
        std::size_t rest = input.size() - start;
        if (afterData) {
            rest = std::min<std::size_t>(rest, read32(&input[start - 4]));
        }
        const bool length = whole ? rest - rest % frame == played.size() : played.size() <= rest;
        if (length && std::memcmp(&input[start], played.data(), played.size()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    const std::vector<std::uint8_t> input(data, data + size);
    SimPlatform sim;
    sim.files.addFile("/f.wav", input);
    sim.windows.answerBoxesAfter(Millis(0));
    sim.start();
    sim.chooser.willChoose("/f.wav");
    sim.windows.click(IDC_BROWSE);
    sim.windows.type(IDC_WAV_PATH, "/f.wav");
    sim.windows.type(IDC_INTERVAL, "2000000000");  // one transmission
    sim.windows.click(IDC_START);
    // A minute of virtual time, then Stop if it is still playing.
    for (int second = 0; second < 60 && sim.waveOutput.isOpen(); ++second) {
        sim.windows.advance(Millis(1000));
    }
    const bool whole = !sim.waveOutput.isOpen();
    if (!whole) {
        sim.windows.click(IDC_STOP);
    }
    sim.windows.advance(Millis(1000));
    const std::size_t frame = size >= 34 && read16(&data[32]) != 0 ? read16(&data[32]) : 1;
    if (sim.waveOutput.isOpen() || sim.files.openCount() != 0 ||
        !playedIsTheSamples(input, sim.waveOutput.playedBytes(), frame, whole) ||
        sim.windows.controlText(IDC_STATE) != "IDLE") {
        std::abort();
    }
    sim.windows.click(IDCANCEL);
    return 0;
}
