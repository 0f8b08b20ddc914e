// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wall_clock.h"

#include <chrono>
#include <ctime>

namespace quarn::platform {

namespace {

class SystemWallClock final : public WallClock {
public:
    std::int64_t localMs() override {
        using namespace std::chrono;
        const auto now = time_point_cast<milliseconds>(system_clock::now());
        const auto second = floor<seconds>(now);
        const std::time_t whole = system_clock::to_time_t(second);
        std::tm local{};
        if (localtime_r(&whole, &local) == nullptr) {
            return now.time_since_epoch().count();  // out of the zone's range: UTC
        }
        // The local calendar day and time of day as if they were UTC: the
        // offset in force is in it, whatever the zone's rules.
        const sys_days day{year{local.tm_year + 1900} /
                           month{static_cast<unsigned>(local.tm_mon + 1)} /
                           std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
        const milliseconds ofDay =
            hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
        return (day.time_since_epoch() + ofDay + (now - second)).count();
    }
    std::int64_t monotonicMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

WallClock& systemWallClock() {
    static SystemWallClock clock;
    return clock;
}

}  // namespace quarn::platform
