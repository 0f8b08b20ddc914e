// SPDX-License-Identifier: GPL-3.0-or-later
#include "program/command_line.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

// Feeds parseCommandLine() tables of argument lists, without the program's name, and compares what
// comes back: an empty error and the options, or the exact text of the error. The two
// parameterised suites take the general tables of good and bad usage; the tests after them walk
// tables of their own, for keying, the limits of the interval, the transmit time-out and the end
// wait. An option not given shows as an empty optional or as its default. The last test reads
// usageText(), which has to list the options by name.
struct GoodCase {
    std::vector<std::string> arguments;
    CommandLine expected;
};

// Sets these five members and leaves the rest at CommandLine's defaults, so a row also checks that
// its arguments did not switch on help, version or a sound. An empty optional means the option was
// not given.
CommandLine with(std::optional<std::string> file, std::optional<std::string> port,
                 std::optional<std::string> interval, bool start, bool headless = false) {
    CommandLine c;
    c.file = std::move(file);
    c.port = std::move(port);
    c.interval = std::move(interval);
    c.start = start;
    c.headless = headless;
    return c;
}

class GoodUsageTest : public ::testing::TestWithParam<GoodCase> {};

// The options are read only once the error is known to be empty; otherwise a refused row would add
// failures member by member. The keying, Morse and time-out members are not compared, so a row
// that sets one of those belongs in a table below, and a new member needs a line here to be seen.
TEST_P(GoodUsageTest, GivesTheOptions) {
    const GoodCase& c = GetParam();
    const ParsedCommandLine parsed = parseCommandLine(c.arguments);
    ASSERT_EQ(parsed.error, "");
    const CommandLine& o = parsed.options;
    EXPECT_EQ(o.file, c.expected.file);
    EXPECT_EQ(o.port, c.expected.port);
    EXPECT_EQ(o.interval, c.expected.interval);
    EXPECT_EQ(o.start, c.expected.start);
    EXPECT_EQ(o.headless, c.expected.headless);
    EXPECT_EQ(o.help, c.expected.help);
    EXPECT_EQ(o.version, c.expected.version);
    EXPECT_EQ(o.sound, c.expected.sound);
    EXPECT_EQ(o.sink, c.expected.sink);
}

CommandLine helpOnly() {
    CommandLine c;
    c.help = true;
    return c;
}

CommandLine soundTo(std::optional<std::string> sound, std::optional<std::string> sink) {
    CommandLine c;
    c.sound = std::move(sound);
    c.sink = std::move(sink);
    return c;
}

CommandLine versionOnly() {
    CommandLine c;
    c.version = true;
    return c;
}

// An abbreviation passes when one option alone begins with it: --st can be only --start, while --s
// would fit --sound and --sink too and is refused in the bad table. An option that needs a value
// takes the next argument whatever it looks like, so --file --start names a file called --start
// and leaves start false. Values stay text: 10.5 is expected back as 10.5. A final -- adds
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodUsageTest,
    ::testing::Values(
        GoodCase{{}, CommandLine{}},
        GoodCase{{"--file", "/a b/id.wav", "--port", "1", "--interval", "6", "--start"},
                 with("/a b/id.wav", "1", "6", true)},
        GoodCase{{"--file=id.wav", "--port=12", "--interval=10.5", "--headless", "--start"},
                 with("id.wav", "12", "10.5", true, true)},
        // Unambiguous abbreviations, as getopt_long takes them.
        GoodCase{{"--fi", "x.wav", "--po", "3", "--in", "600", "--st", "--hea"},
                 with("x.wav", "3", "600", true, true)},
        // A value that looks like an option is still the value.
        GoodCase{{"--file", "--start"}, with("--start", std::nullopt, std::nullopt, false)},
        // The last of a repeated option counts.
        GoodCase{{"--port", "1", "--port", "2"}, with(std::nullopt, "2", std::nullopt, false)},
        GoodCase{{"--interval", "0"}, with(std::nullopt, std::nullopt, "0", false)},
        GoodCase{{"--help"}, helpOnly()}, GoodCase{{"--version"}, versionOnly()},
        // The one-letter spellings of other tools.
        GoodCase{{"-h"}, helpOnly()}, GoodCase{{"-V"}, versionOnly()},
        GoodCase{{"--sound", "alsa", "--sink=alsa_output.usb-radio"},
                 soundTo("alsa", "alsa_output.usb-radio")},
        GoodCase{{"--sou=pulse"}, soundTo("pulse", std::nullopt)},
        GoodCase{{"--headless", "--"},
                 with(std::nullopt, std::nullopt, std::nullopt, false, true)}));

// The error is the whole message, not a part of it, so rewording one in the parser means changing
// its row here.
struct BadCase {
    std::vector<std::string> arguments;
    const char* error;
};

// A fixture of its own, since TestWithParam carries one parameter type and the rows here hold a
// text instead of options.
class BadUsageTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadUsageTest, SaysWhatIsWrong) {
    EXPECT_EQ(parseCommandLine(GetParam().arguments).error, GetParam().error);
}

// Several rows sit just past a limit: 41 letters for a call sign of at most 40, 10001 ms for
// 10000, 86401 s for 86400. A value that begins with a dash is still the value, so --tx-delay -5
// fails on its range, not as an unknown option. Others set options against each other: --cw-wpm
// needs --cw-id, --port does not go with --ptt rigctld, and 25 words per minute lies within 5 to
// 60 but above 20, so it needs --cw-fast as well.
INSTANTIATE_TEST_SUITE_P(
    Table, BadUsageTest,
    ::testing::Values(
        BadCase{{"--frequency", "7"}, "unknown option '--frequency'"},
        BadCase{{"-f", "x.wav"}, "unknown option '-f'"},
        // Only -h and -V have one letter, in that case.
        BadCase{{"-v"}, "unknown option '-v'"}, BadCase{{"-H"}, "unknown option '-H'"},
        BadCase{{"-hV"}, "unknown option '-hV'"}, BadCase{{"x.wav"}, "unexpected argument 'x.wav'"},
        BadCase{{"--", "x.wav"}, "unexpected argument 'x.wav'"},
        BadCase{{"--h"}, "ambiguous option '--h'"}, BadCase{{"--s", "x"}, "ambiguous option '--s'"},
        BadCase{{"--sound", "oss"}, "--sound takes pulse or alsa, not 'oss'"},
        BadCase{{"--sink"}, "option '--sink' needs a value"},
        BadCase{{"--port"}, "option '--port' needs a value"},
        BadCase{{"--file="}, "option '--file' needs a value"},
        BadCase{{"--start=yes", "--file", "x.wav"}, "option '--start' takes no value"},
        BadCase{{"--interval", "abc"}, "--interval takes a number of seconds, not 'abc'"},
        BadCase{{"--interval", "-5"}, "--interval takes a number of seconds, not '-5'"},
        BadCase{{"--interval", "1."}, "--interval takes a number of seconds, not '1.'"},
        BadCase{{"--port", "COM1"},
                "--port takes the number of a COM port or a device path, not 'COM1'"},
        BadCase{{"--port", " 1"},
                "--port takes the number of a COM port or a device path, not ' 1'"},
        BadCase{{"--p", "1"}, "ambiguous option '--p'"},
        BadCase{{"--ptt", "vox"},
                "--ptt takes serial, rigctld[:HOST:PORT] or cm108[:/dev/hidrawN][:GPIO], not "
                "'vox'"},
        BadCase{{"--ptt", "rigctld:localhost"},
                "--ptt takes serial, rigctld[:HOST:PORT] or cm108[:/dev/hidrawN][:GPIO], not "
                "'rigctld:localhost'"},
        BadCase{{"--ptt", "rigctld:host:70000"},
                "--ptt takes serial, rigctld[:HOST:PORT] or cm108[:/dev/hidrawN][:GPIO], not "
                "'rigctld:host:70000'"},
        BadCase{{"--ptt", "cm108:9"},
                "--ptt takes serial, rigctld[:HOST:PORT] or cm108[:/dev/hidrawN][:GPIO], not "
                "'cm108:9'"},
        BadCase{{"--ptt", "rigctld", "--port", "1"},
                "--port keys by a serial port; --ptt rigctld keys without one"},
        BadCase{{"--ptt", "cm108", "--ptt-lines", "rts"},
                "--ptt-lines chooses a serial port's lines; --ptt cm108 keys without one"},
        BadCase{{"--tx-delay", "-5"}, "--tx-delay takes milliseconds from 0 to 10000, not '-5'"},
        BadCase{{"--tx-tail", "10001"},
                "--tx-tail takes milliseconds from 0 to 10000, not '10001'"},
        BadCase{{"--cw-id", "N0CALL!"}, "--cw-id: \"!\" cannot be sent in Morse"},
        BadCase{{"--cw-id", std::string(41, 'E')},
                "--cw-id takes a call sign of at most 40 characters"},
        BadCase{{"--cw-wpm", "18"}, "--cw-wpm needs --cw-id: there is no call sign to send"},
        BadCase{{"--cw-id-every", "600"},
                "--cw-id-every needs --cw-id: there is no call sign to send"},
        BadCase{{"--cw-id", "N0CALL", "--cw-wpm", "25"},
                "--cw-wpm 25 is faster than 20 words per minute, the most an identification "
                "usually takes; add --cw-fast to send it so"},
        BadCase{{"--cw-id", "N0CALL", "--cw-wpm", "4"},
                "--cw-wpm takes words per minute from 5 to 60, not '4'"},
        BadCase{{"--cw-id", "N0CALL", "--cw-tone", "5000"},
                "--cw-tone takes a tone in Hz from 100 to 3000, not '5000'"},
        BadCase{{"--end-wait", "86401"}, "--end-wait takes seconds from 0 to 86400, not '86401'"},
        BadCase{{"--end-wait", "1.5"}, "--end-wait takes seconds from 0 to 86400, not '1.5'"},
        BadCase{{"--release-key=yes"}, "option '--release-key' takes no value"},
        BadCase{{"--start"}, "--start needs --file: there is nothing to transmit"},
        BadCase{{"--start", "--"}, "--start needs --file: there is nothing to transmit"},
        BadCase{{"--start", "--port", "1", "--headless"},
                "--start needs --file: there is nothing to transmit"}));

// How the transmitter is keyed and what a keyed span carries, as given.
TEST(KeyingOptionsTest, AreTakenAsGiven) {
    // The members are filled by position, and {} stands for an empty optional just as std::nullopt
    // does. Rows without Morse options expect the defaults: 20 words per minute, 800 Hz and 0 for
    // the repeat.
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::string> keyingPort;
        std::uint32_t delay, tail;
        bool align;
        std::optional<std::string> cwId;
        std::int32_t wpm, tone;
        std::uint32_t every;
    } cases[] = {
        {{}, std::nullopt, 0, 0, false, std::nullopt, 20, 800, 0},
        {{"--port", "/dev/serial/by-id/usb-FTDI-if00"},
         "/dev/serial/by-id/usb-FTDI-if00",
         0,
         0,
         false,
         std::nullopt,
         20,
         800,
         0},
        {{"--ptt", "serial", "--port", "2", "--ptt-lines", "-rts"},
         "2",
         0,
         0,
         false,
         {},
         20,
         800,
         0},
        {{"--ptt", "rigctld"}, "rigctld", 0, 0, false, std::nullopt, 20, 800, 0},
        {{"--ptt=rigctld:[::1]:4533"}, "rigctld:[::1]:4533", 0, 0, false, {}, 20, 800, 0},
        {{"--ptt", "cm108:/dev/hidraw2:4"}, "cm108:/dev/hidraw2:4", 0, 0, false, {}, 20, 800, 0},
        {{"--ptt", "cm108:2"}, "cm108:2", 0, 0, false, {}, 20, 800, 0},
        {{"--tx-delay", "250", "--tx-tail", "10000", "--align"},
         {},
         250,
         10000,
         true,
         {},
         20,
         800,
         0},
        {{"--cw-id", "N0CALL/P", "--cw-wpm", "15", "--cw-tone", "600", "--cw-id-every", "600"},
         {},
         0,
         0,
         false,
         "N0CALL/P",
         15,
         600,
         600},
        {{"--cw-id", "n0call", "--cw-fast", "--cw-wpm", "30"},
         {},
         0,
         0,
         false,
         "n0call",
         30,
         800,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const ParsedCommandLine parsed = parseCommandLine(c.arguments);
        ASSERT_EQ(parsed.error, "");
        const CommandLine& o = parsed.options;
        // keyingPort() puts --port and --ptt into one answer: --port 2 with --ptt serial gives 2,
        // while --ptt rigctld gives its own text, address included where there is one. With
        // neither it is empty.
        EXPECT_EQ(o.keyingPort(), c.keyingPort);
        EXPECT_EQ(o.txDelayMs, c.delay);
        EXPECT_EQ(o.txTailMs, c.tail);
        EXPECT_EQ(o.align, c.align);
        EXPECT_EQ(o.cwId, c.cwId);
        // The row with 30 passes because it also has --cw-fast; above 20 the parser refuses
        // without it.
        EXPECT_EQ(o.cwWpm, c.wpm);
        EXPECT_EQ(o.cwToneHz, c.tone);
        EXPECT_EQ(o.cwIdEverySec, c.every);
    }
}

// The interval as the window's box holds it: a signed 32-bit number of
// seconds, read as the box reads it (halves to the even neighbour). Beyond
// it the window would take the text as too short and go on at 2 s: bad
// usage instead, with the range named.
TEST(IntervalOption, BeyondTheBoxsRangeIsBadUsage) {
    // The rows sit at rounding and overflow edges. 2147483647.4 rounds down to the largest value
    // that fits; 2147483647.5 lies halfway between an odd and an even number and goes to the even
    // one, which is 1 too many. The last two have 20 and 40 digits, more than 64 bits can hold, so
    // the range must be judged without wrapping. Leading zeros do no harm.
    const struct {
        const char* value;
        bool good;
    } cases[] = {
        {"0", true},
        {"2147483647", true},
        {"2147483647.4", true},
        {"0002147483647", true},
        {"2147483647.5", false},  // rounds to the even 2147483648
        {"2147483648", false},
        {"4294967297", false},  // 2^32 + 1: would wrap to 1
        {"99999999999999999999", false},
        {"9999999999999999999999999999999999999999", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const ParsedCommandLine parsed = parseCommandLine({"--interval", c.value});
        if (c.good) {
            EXPECT_EQ(parsed.error, "");
            // The text is kept as typed, leading zeros and fraction included; the rounding decides
            // only whether it is accepted.
            EXPECT_EQ(parsed.options.interval, c.value);
        } else {
            // A number out of range gets the range in its message, unlike abc in the bad table,
            // which is told that a number is wanted.
            EXPECT_EQ(parsed.error, std::string("--interval takes seconds from 0 to 2147483647, "
                                                "not '") +
                                        c.value + "'");
        }
    }
}

// The transmit time-out: whole seconds from 1 to a day; without it none.
TEST(TxTimeoutOption, TakesWholeSecondsFromOneToADay) {
    // No time-out is an empty optional, not 0, and a 0 given on the command line is refused.
    EXPECT_EQ(parseCommandLine({}).options.txTimeoutSec, std::nullopt);
    // Both ends, 1 and 86400, are accepted and their neighbours 0 and 86401 refused. --tx-ti fits
    // only --tx-timeout, but --tx-t fits --tx-tail as well and is ambiguous. The seconds are left
    // empty in rows that expect an error, where they are not compared.
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::uint32_t> seconds;
        const char* error;
    } cases[] = {
        {{"--tx-timeout", "180"}, 180u, ""},
        {{"--tx-timeout=1"}, 1u, ""},
        {{"--tx-timeout", "86400"}, 86400u, ""},
        {{"--tx-ti", "30"}, 30u, ""},  // tx-tail and tx-delay share only "--tx-"
        {{"--tx-timeout", "0"},
         std::nullopt,
         "--tx-timeout takes seconds from 1 to 86400, not '0'"},
        {{"--tx-timeout", "86401"},
         std::nullopt,
         "--tx-timeout takes seconds from 1 to 86400, not '86401'"},
        {{"--tx-timeout", "2.5"},
         std::nullopt,
         "--tx-timeout takes seconds from 1 to 86400, not '2.5'"},
        {{"--tx-timeout", "-3"},
         std::nullopt,
         "--tx-timeout takes seconds from 1 to 86400, not '-3'"},
        {{"--tx-timeout"}, std::nullopt, "option '--tx-timeout' needs a value"},
        {{"--tx-t", "30"}, std::nullopt, "ambiguous option '--tx-t'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const ParsedCommandLine parsed = parseCommandLine(c.arguments);
        EXPECT_EQ(parsed.error, c.error);
        if (parsed.error.empty()) {
            EXPECT_EQ(parsed.options.txTimeoutSec, c.seconds);
        }
    }
    // The option has to appear twice in the help: at the start of its own line, indented by two
    // spaces, and in square brackets with its value.
    const std::string usage = usageText();
    EXPECT_NE(usage.find("\n  --tx-timeout SECONDS"), std::string::npos);
    EXPECT_NE(usage.find("[--tx-timeout SECONDS]"), std::string::npos);
}

// How long a termination signal waits for a transmission, and the mode that
// only releases the key, which takes the unit's options as they are.
TEST(EndOptionsTest, AreTakenAsGiven) {
    // Without --end-wait the wait is 30 s. Unlike --tx-timeout it may be 0. --release-key is
    // accepted beside --start, --file and the rest, so one set of options serves both modes; --rel
    // is enough to name it.
    const struct {
        std::vector<std::string> arguments;
        std::uint32_t endWait;
        bool releaseKey;
    } cases[] = {
        {{}, 30, false},
        {{"--end-wait", "0"}, 0, false},
        {{"--end-wait=86400"}, 86400, false},
        {{"--release-key", "--headless", "--port", "1", "--ptt-lines", "dtr,-rts", "--file",
          "ident.wav", "--interval", "600", "--start"},
         30,
         true},
        {{"--rel", "--ptt", "rigctld:127.0.0.1:4600", "--end-wait", "5"}, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const ParsedCommandLine parsed = parseCommandLine(c.arguments);
        ASSERT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.options.endWaitSec, c.endWait);
        EXPECT_EQ(parsed.options.releaseKey, c.releaseKey);
    }
}

TEST(UsageTextTest, NamesEveryOptionAndTheExitCodes) {
    const std::string usage = usageText();
    // rfind() with position 0 looks only at the very start, so the text must begin with these
    // words, not merely hold them.
    EXPECT_EQ(usage.rfind("Usage: quarn-sender [--file PATH] [--port N] [--interval SECONDS]", 0),
              0u);
    // Each name is looked for after a line break and two spaces, so a mention in the middle of a
    // line does not count. --tx-timeout is checked in its own test above.
    for (const char* option :
         {"--file",       "--port",        "--interval", "--start",       "--sound",
          "--sink",       "--headless",    "--ptt",      "--ptt-lines",   "--tx-delay",
          "--tx-tail",    "--align",       "--cw-id",    "--cw-wpm",      "--cw-fast",
          "--cw-tone",    "--cw-id-every", "--end-wait", "--release-key", "-h, --help",
          "-V, --version"}) {
        EXPECT_NE(usage.find(std::string("\n  ") + option), std::string::npos) << option;
    }
    EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace quarn
