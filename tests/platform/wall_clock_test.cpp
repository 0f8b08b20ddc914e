// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's local clock as the scheduler reads it: the system time plus
// the offset from UTC in force, daylight saving included, under the zone TZ
// names (rules given in TZ itself, so no zone file is needed).
#include "platform/wall_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quarn::platform {
namespace {

class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* value = std::getenv("TZ")) {
            saved_ = value;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

std::int64_t systemMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(SystemWallClock, IsTheSystemTimePlusTheOffsetInForce) {
    const struct {
        const char* name;
        const char* zone;
        std::int64_t offsetMs;
    } cases[] = {
        {"UTC", "UTC0", 0},
        {"east of UTC, by a half hour", "IST-5:30", 19'800'000},
        {"west of UTC", "EST5", -18'000'000},
        {"daylight saving time all year", "XXX0YYY,0/0,J365/25", 3'600'000},
        {"daylight saving time west of UTC", "XXX3YYY,0/0,J365/25", -7'200'000},
    };
    WallClock& clock = systemWallClock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TimeZone zone(c.zone);
        const std::int64_t before = systemMs();
        const std::int64_t local = clock.localMs();
        const std::int64_t after = systemMs();
        EXPECT_GE(local - c.offsetMs, before);
        EXPECT_LE(local - c.offsetMs, after);
    }
}

}  // namespace
}  // namespace quarn::platform
