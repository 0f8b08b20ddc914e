// SPDX-License-Identifier: GPL-3.0-or-later
// The station's clocks as the scheduler reads them: the local time on the
// wall, which the operator, NTP and daylight saving may set, and the
// monotonic time the window timers run on, which nobody sets. The scheduler
// tells a jump of the local clock from the difference of the two.
//
// Called on the program's one thread only.
#pragma once

#include <cstdint>

namespace quarn::platform {

constexpr std::int64_t MS_PER_DAY = 86'400'000;

class WallClock {
public:
    virtual ~WallClock() = default;
    // Milliseconds since 1970-01-01 00:00 local time: the system's time plus
    // the offset from UTC in force now, so that a change to or from daylight
    // saving time shows as a jump of this clock. The local day begins at a
    // multiple of MS_PER_DAY.
    virtual std::int64_t localMs() = 0;
    // Milliseconds on the monotonic clock the window timers run on, from an
    // arbitrary start.
    virtual std::int64_t monotonicMs() = 0;
};

// The machine's clocks: the system clock with the local time zone
// (localtime_r, so TZ and the zone files decide), and the monotonic clock.
WallClock& systemWallClock();

}  // namespace quarn::platform
