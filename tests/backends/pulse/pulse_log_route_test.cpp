// SPDX-License-Identifier: GPL-3.0-or-later
// libpulse's own lines as the log writes them: "sound server library: ",
// each text once, a warning at most, through the library's own logging.
#include "backends/pulse/pulse_log_route.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/captured_stderr.h"

namespace quarn::platform {
namespace {

// libpulse's pa_log_level(level, format, ...): 0 an error (the only level it
// writes unless PULSE_LOG asks for more).
using LogLevel = void (*)(int level, const char* format, ...);

TEST(PulseLogRoute, TheLibrarysLinesAreLinesOfTheLogEachTextOnce) {
    quarn::testing::CapturedStderr captured;
    captured.journalStream(quarn::testing::CapturedStderr::stream());
    ASSERT_TRUE(routePulseLog()) << "libpulse's logging was not found";
    const auto log = reinterpret_cast<LogLevel>(dlsym(RTLD_DEFAULT, "pa_log_level"));
    ASSERT_NE(log, nullptr);
    for (int connection = 0; connection < 3; ++connection) {
        log(0, "Failed to load cookie file from %s: %s", "cookie", "Permission denied");
    }
    log(0, "the last one");
    // Read by the route's own thread: waited for, as long as it takes.
    std::string text;
    while ((text = captured.text()).find("the last one\n") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(text,
              "<4>quarn-sender: sound server library: Failed to load cookie file from cookie: "
              "Permission denied\n"
              "<4>quarn-sender: sound server library: the last one\n");
}

}  // namespace
}  // namespace quarn::platform
