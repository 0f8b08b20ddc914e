// The operator's log: what it says for a run of transmissions and boxes.
#include "program/station_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace quarn {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

class StationLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // 2026-12-21 10:00:00 UTC, moved on by the test.
    system_clock::time_point now = system_clock::time_point(seconds(1797847200));
    std::vector<std::string> lines;
    StationLog log{[this](std::string_view line) { lines.emplace_back(line); },
                   [this] { return now; }};
};

TEST_F(StationLogTest, OneLineForEachTransmission) {
    log.transmissionBegan("/sounds/id.wav", true);
    now += milliseconds(40);  // the sound device made ready
    log.transmissionKeyed();
    now += milliseconds(2017);
    log.transmissionUnkeyed();
    now += milliseconds(30);
    log.transmissionEnded(32000);
    log.transmissionBegan("/sounds/id.wav", false);
    log.transmissionKeyed();
    now += seconds(2);
    log.transmissionEnded(32000);
    log.transmissionEnded(32000);  // nothing runs: nothing to say
    // A device that never became ready: the port was set, nothing keyed.
    log.transmissionBegan("/sounds/id.wav", true);
    now += seconds(1);
    log.transmissionEnded(0);
    EXPECT_THAT(lines, ElementsAre("transmission 2026-12-21 10:00:00.000: /sounds/id.wav, "
                                   "32000 bytes played, keyed 10:00:00.040, unkeyed 10:00:02.057",
                                   "transmission 2026-12-21 10:00:02.087: /sounds/id.wav, "
                                   "32000 bytes played, not keyed (no port set)",
                                   "transmission 2026-12-21 10:00:04.087: /sounds/id.wav, "
                                   "0 bytes played, not keyed (the sound device did not become "
                                   "ready)"));
}

TEST_F(StationLogTest, ARepeatedBoxIsWrittenWhenItComesAndWhenItIsOver) {
    for (int i = 0; i < 4; ++i) {
        log.boxShown("Could not open /sounds/id.wav", "QUARN sender");
    }
    log.transmissionBegan("/sounds/id.wav", true);
    log.transmissionEnded(10);
    log.boxShown("Time interval too short!", "");
    log.boxShown("Error opening waveform audio device!", "QUARN sender");
    log.boxShown("Error opening waveform audio device!", "QUARN sender");
    log.programEnded(0);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "box \"QUARN sender\": Could not open /sounds/id.wav");
    EXPECT_EQ(lines[1], "over: Could not open /sounds/id.wav (again 3 times)");
    EXPECT_EQ(lines[2].rfind("transmission ", 0), 0u);
    EXPECT_EQ(lines[3], "box: Time interval too short!");
    EXPECT_EQ(lines[4], "box \"QUARN sender\": Error opening waveform audio device!");
    EXPECT_EQ(lines[5], "over: Error opening waveform audio device! (again 1 time)");
    EXPECT_EQ(lines[6], "ended, exit code 0");
}

}  // namespace
}  // namespace quarn
