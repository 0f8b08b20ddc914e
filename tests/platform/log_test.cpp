// SPDX-License-Identifier: GPL-3.0-or-later
// The log's lines as stderr gets them: with the journal's priority where
// stderr is the stream that JOURNAL_STREAM names, with the local time
// anywhere else (a terminal, a file, a pipe, a child's stderr sent away
// from the journal it inherited the variable from).
#include "platform/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/captured_stderr.h"

namespace quarn::platform {
namespace {

using quarn::testing::CapturedStderr;
using Clock = std::chrono::system_clock;

// UTC+5:30: a local time that no clock in UTC would give.
constexpr const char* ZONE = "QST-05:30";
constexpr long ZONE_OFFSET_S = 5 * 3600 + 30 * 60;

// The time as the log should write it in ZONE, worked out without the C
// library's time zones.
std::string expectedStamp(Clock::time_point at) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(at).time_since_epoch().count() + ZONE_OFFSET_S * 1000;
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    char withMs[48];
    std::snprintf(withMs, sizeof withMs, "%s.%03lld", text, static_cast<long long>(ms % 1000));
    return withMs;
}

class LogLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* zone = std::getenv("TZ")) {
            savedZone_ = zone;
        }
        ::setenv("TZ", ZONE, 1);
        ::tzset();
    }
    void TearDown() override {
        if (savedZone_) {
            ::setenv("TZ", savedZone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> savedZone_;
};

TEST_F(LogLineTest, EachLineHasItsPriorityForTheJournalAndItsTimeElsewhere) {
    // What stderr was before the test: a stream the runner may have had from a
    // journal, and the one that a process it started inherits the name of.
    const std::string before = CapturedStderr::stream();
    using Kind = CapturedStderr::Kind;
    const struct {
        const char* name;
        // JOURNAL_STREAM from stderr's own "DEVICE:INODE" (nullopt: unset).
        std::function<std::optional<std::string>(const std::string& own)> stream;
        Kind kind;
        bool journal;
    } destinations[] = {
        {"the file that JOURNAL_STREAM names", [](const std::string& own) { return own; },
         Kind::File, true},
        {"the pipe that JOURNAL_STREAM names", [](const std::string& own) { return own; },
         Kind::Pipe, true},
        {"no JOURNAL_STREAM", [](const std::string&) { return std::nullopt; }, Kind::File, false},
        {"JOURNAL_STREAM of the stderr it was started with",
         [&](const std::string&) { return std::optional<std::string>(before); }, Kind::File, false},
        {"another inode on the same device",
         [](const std::string& own) {
             const std::size_t colon = own.find(':');
             return own.substr(0, colon + 1) +
                    std::to_string(std::stoull(own.substr(colon + 1)) + 1);
         },
         Kind::File, false},
        {"the same inode on another device",
         [](const std::string& own) {
             const std::size_t colon = own.find(':');
             return std::to_string(std::stoull(own.substr(0, colon)) + 1) + own.substr(colon);
         },
         Kind::Pipe, false},
        {"the device alone", [](const std::string& own) { return own.substr(0, own.find(':')); },
         Kind::File, false},
        {"more after the inode", [](const std::string& own) { return own + ":0"; }, Kind::File,
         false},
        {"a space after the inode", [](const std::string& own) { return own + " "; }, Kind::File,
         false},
        {"a sign before the device", [](const std::string& own) { return "+" + own; }, Kind::File,
         false},
        {"empty", [](const std::string&) { return ""; }, Kind::File, false},
    };
    const struct {
        const char* name;
        std::function<void(std::string_view)> write;
        const char* prefix;
    } severities[] = {
        {"error", [](std::string_view text) { logLine(Severity::Error, text); }, "<3>"},
        {"warning", [](std::string_view text) { logLine(Severity::Warning, text); }, "<4>"},
        {"info", [](std::string_view text) { logLine(Severity::Info, text); }, "<6>"},
        {"without a severity", [](std::string_view text) { logLine(text); }, "<6>"},
    };
    for (const auto& destination : destinations) {
        for (const auto& severity : severities) {
            SCOPED_TRACE(std::string(destination.name) + ", " + severity.name);
            CapturedStderr captured(destination.kind);
            captured.journalStream(destination.stream(CapturedStderr::stream()));
            const Clock::time_point from = Clock::now();
            severity.write("could not open COM1: /dev/ttyUSB0: Permission denied");
            const Clock::time_point to = Clock::now();
            const std::string text = captured.text();
            if (destination.journal) {
                EXPECT_EQ(text, std::string(severity.prefix) +
                                    "quarn-sender: could not open COM1: /dev/ttyUSB0: "
                                    "Permission denied\n");
                continue;
            }
            const std::string head = "quarn-sender: ";
            const std::string tail = " could not open COM1: /dev/ttyUSB0: Permission denied\n";
            ASSERT_EQ(text.size(), head.size() + 23 + tail.size()) << text;
            EXPECT_EQ(text.substr(0, head.size()), head) << text;
            EXPECT_EQ(text.substr(head.size() + 23), tail) << text;
            const std::string stamp = text.substr(head.size(), 23);
            EXPECT_TRUE(quarn::testing::isLogTime(stamp)) << stamp;
            // Fixed width: in text order is in time order.
            EXPECT_LE(expectedStamp(from), stamp);
            EXPECT_GE(expectedStamp(to), stamp);
        }
    }
}

// Whatever a name holds, a line is one line of UTF-8 that says each byte:
// a file name cannot forge a line of its own, move a terminal's cursor or
// turn the line into bytes the journal shows as a blob.
TEST(LoggableText, EscapesWhatALineCannotCarryAndKeepsEveryCharacterElse) {
    const struct {
        const char* what;
        std::string text;
        std::string logged;
    } cases[] = {
        {"plain", "/sounds/id.wav", "/sounds/id.wav"},
        {"a newline that would forge a line", "/x\nquarn-sender: transmission ok.wav",
         "/x\\nquarn-sender: transmission ok.wav"},
        {"a tab and a carriage return", "a\tb\rc", "a\\tb\\rc"},
        {"a backslash, doubled so that \\n stays a name's two characters", "a\\nb", "a\\\\nb"},
        {"a terminal's escape sequence", "\x1b[2J.wav", "\\x1b[2J.wav"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xbb",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xbb"},
        {"Latin-1 e acute", "caf\xe9.wav", "caf\\xe9.wav"},
        {"a C1 control (U+009B, a terminal's CSI)",
         "a\xc2\x9b"
         "b",
         "a\\xc2\\x9bb"},
        {"U+00A0 kept",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"a lone continuation byte",
         "a\x80"
         "b",
         "a\\x80b"},
        {"a character cut at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"an overlong '/'", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loggableText(c.text), c.logged) << c.what;
    }
}

TEST_F(LogLineTest, ANameWithANewlineStaysOnItsLine) {
    CapturedStderr captured;
    captured.journalStream(CapturedStderr::stream());
    logLine(Severity::Warning,
            "box \"QUARN sender\": Could not open /x\n<6>quarn-sender: transmission ok.wav");
    EXPECT_EQ(captured.text(),
              "<4>quarn-sender: box \"QUARN sender\": Could not open /x\\n<6>quarn-sender: "
              "transmission ok.wav\n");
}

// Asked at the first line and kept: a stderr or a variable that changes later
// changes nothing until the log is told to decide again.
TEST_F(LogLineTest, WhereTheLinesGoIsDecidedAtTheFirstLine) {
    {
        CapturedStderr captured;
        captured.journalStream(CapturedStderr::stream());
        logLine(Severity::Warning, "box: Time interval too short!");
        ::unsetenv("JOURNAL_STREAM");
        logLine(Severity::Warning, "box: Time interval too short!");
        EXPECT_EQ(captured.text(),
                  "<4>quarn-sender: box: Time interval too short!\n"
                  "<4>quarn-sender: box: Time interval too short!\n");
    }
    {
        CapturedStderr captured;
        logLine("ended, exit code 0");
        ::setenv("JOURNAL_STREAM", CapturedStderr::stream().c_str(), 1);
        logLine("ended, exit code 0");
        EXPECT_EQ(quarn::testing::withoutLogTimes(captured.text()),
                  "quarn-sender: ended, exit code 0\n"
                  "quarn-sender: ended, exit code 0\n");
    }
}

// Lines of several threads at once, the first of them deciding for all:
// every line whole, each in the same form.
TEST_F(LogLineTest, LinesOfThreadsThatStartTogetherAreWholeAndAlike) {
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    CapturedStderr captured;
    captured.journalStream(CapturedStderr::stream());
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    threads.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&start, t] {
            start.arrive_and_wait();
            for (int i = 0; i < LINES; ++i) {
                logLine(Severity::Error,
                        "sound device: thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::istringstream lines(captured.text());
    std::vector<int> next(THREADS, 0);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(
            std::sscanf(line.c_str(), "<3>quarn-sender: sound device: thread %d line %d", &t, &i),
            2)
            << line;
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        EXPECT_EQ(line, "<3>quarn-sender: sound device: thread " + std::to_string(t) + " line " +
                            std::to_string(i));
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "each thread's lines in order";
    }
    EXPECT_EQ(count, THREADS * LINES);
}

}  // namespace
}  // namespace quarn::platform

namespace quarn::platform {
namespace {

// A condition told at every interval: once, then how often it came, at its
// own severity, when another line comes or it is over; a line that comes
// once is not followed by any count.
TEST(FoldedLines, ALineThatComesAgainIsWrittenOnceAndCountedWhenOver) {
    quarn::testing::CapturedStderr captured;
    captured.journalStream(CapturedStderr::stream());  // lines with their priority
    FoldedLines lines;
    lines.write(Severity::Error, "not transmitted: /s/a.wav holds no samples");
    lines.write(Severity::Error, "not transmitted: /s/a.wav holds no samples");
    lines.write(Severity::Error, "not transmitted: /s/a.wav holds no samples");
    lines.write(Severity::Warning, "passed over");
    lines.write(Severity::Warning, "passed over");
    lines.end();
    lines.end();  // nothing more to say
    lines.write(Severity::Warning, "passed over");
    lines.end();
    lines.write(Severity::Error, "once");
    lines.write(Severity::Warning, "passed over");
    lines.end();
    EXPECT_EQ(captured.text(),
              "<3>quarn-sender: not transmitted: /s/a.wav holds no samples\n"
              "<3>quarn-sender: over: not transmitted: /s/a.wav holds no samples (again 2 "
              "times)\n"
              "<4>quarn-sender: passed over\n"
              "<4>quarn-sender: over: passed over (again 1 time)\n"
              "<4>quarn-sender: passed over\n"
              "<3>quarn-sender: once\n"
              "<4>quarn-sender: passed over\n");
}

}  // namespace
}  // namespace quarn::platform
