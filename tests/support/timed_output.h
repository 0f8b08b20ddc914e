// SPDX-License-Identifier: GPL-3.0-or-later
// A wave output that forwards every call and keeps the longest any of them
// took: the program's thread must never wait on the sound server.
#pragma once

#include <algorithm>
#include <chrono>

#include "platform/wave_output.h"

namespace quarn::testing {

using platform::WaveFormat;
using platform::WAVEHDR;
using platform::WaveOutHandle;
using platform::WaveOutput;
using platform::WindowHandle;

// Stands between a caller and a real WaveOutput: each override wraps its call in a lambda, and
// timed() runs it, measures it and hands back its result unchanged. A test reads `longest`
// afterwards.
class TimedOutput final : public platform::WaveOutput {
public:
    // Keeps a reference only, so `output` must outlive this object.
    explicit TimedOutput(WaveOutput& output) : output_(output) {}
    std::uint32_t open(WaveOutHandle* device, const platform::WaveFormatExtensible& format,
                       WindowHandle notify) override {
        return timed([&] { return output_.open(device, format, notify); });
    }
    std::uint32_t prepareHeader(WaveOutHandle device, WAVEHDR* header) override {
        return timed([&] { return output_.prepareHeader(device, header); });
    }
    std::uint32_t write(WaveOutHandle device, WAVEHDR* header) override {
        return timed([&] { return output_.write(device, header); });
    }
    std::uint32_t reset(WaveOutHandle device) override {
        return timed([&] { return output_.reset(device); });
    }
    std::uint32_t unprepareHeader(WaveOutHandle device, WAVEHDR* header) override {
        return timed([&] { return output_.unprepareHeader(device, header); });
    }
    std::uint32_t close(WaveOutHandle device) override {
        return timed([&] { return output_.close(device); });
    }
    // The maximum over all calls so far, not a sum; it starts at zero and is never reset. It has
    // no lock, so read it on the calling thread or once the calls are over.
    std::chrono::steady_clock::duration longest{};

private:
    template <typename Call>
    std::uint32_t timed(Call call) {
        const auto begun = std::chrono::steady_clock::now();
        // The result is not looked at, so a call that fails counts towards `longest` like one that
        // succeeds.
        const std::uint32_t result = call();
        longest = std::max(longest, std::chrono::steady_clock::now() - begun);
        return result;
    }
    WaveOutput& output_;
};

}  // namespace quarn::testing
