// SPDX-License-Identifier: GPL-3.0-or-later
// The station's clocks on the simulator's virtual time: the monotonic clock
// is the virtual time itself, and the local clock runs with it from a time
// the test chooses, plus steps the test puts in: the operator or NTP
// setting the clock, or a change to or from daylight saving time.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wall_clock.h"
#include "sim/sim_window_system.h"

namespace quarn::platform::sim {

class SimWallClock final : public WallClock {
public:
    // The local clock reads `localAtStart` (ms since 1970-01-01 local) at
    // virtual time 0.
    SimWallClock(const SimWindowSystem& windows, std::int64_t localAtStart)
        : windows_(windows), localAtStart_(localAtStart) {}

    std::int64_t localMs() override { return localAt(windows_.now()); }
    std::int64_t monotonicMs() override { return windows_.now().count(); }

    // From the test thread while the program waits. The local clock steps
    // by `by` (back when negative) now, or at the virtual time `at`: a
    // reading at `at` already sees the new time.
    void jump(Millis by) { jumpAt(windows_.now(), by); }
    void jumpAt(Millis at, Millis by) { steps_.push_back({at, by}); }

    // What the local clock reads, or read, at the virtual time `at`.
    std::int64_t localAt(Millis at) const {
        std::int64_t local = localAtStart_ + at.count();
        for (const Step& step : steps_) {
            if (step.at <= at) {
                local += step.by.count();
            }
        }
        return local;
    }

private:
    struct Step {
        Millis at;
        Millis by;
    };

    const SimWindowSystem& windows_;
    std::int64_t localAtStart_;
    std::vector<Step> steps_;
};

}  // namespace quarn::platform::sim
