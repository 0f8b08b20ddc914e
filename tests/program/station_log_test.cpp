// SPDX-License-Identifier: GPL-3.0-or-later
// The operator's log: what it says for a run of transmissions and boxes, and
// how stderr gets each kind of line.
#include "program/station_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "backends/alsa/alsa_wave_output.h"
#include "backends/posix/posix_serial_ports.h"
#include "support/captured_stderr.h"
#include "support/posted_messages.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

// Gives the log a writer that collects lines and a clock that stands still until a test moves it,
// so whole lines can be compared to the millisecond.
class StationLogTest : public ::testing::Test {
protected:
    // The expected lines carry clock times in UTC; without this they would depend on the time zone
    // of the machine. tzset makes the C library read the changed variable.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // 2026-12-21 10:00:00 UTC, moved on by the test.
    system_clock::time_point now = system_clock::time_point(seconds(1797847200));
    std::vector<std::string> lines;
    // Declared last, so it is destroyed before the lines and the clock that its two functions
    // reach through this.
    StationLog log{[this](std::string_view line) { lines.emplace_back(line); },
                   [this] { return now; }};
};

// Follows one clock through three transmissions. The first begins at 0, is keyed at 40 ms, unkeyed
// at 2057 ms and ends at 2087 ms, which is where the second begins; two seconds later, at 4087 ms,
// the third begins.
TEST_F(StationLogTest, OneLineForEachTransmission) {
    log.transmissionBegan("/sounds/id.wav", true);
    now += milliseconds(40);  // the sound device made ready
    log.transmissionKeyed();
    now += milliseconds(2017);
    log.transmissionUnkeyed();
    // Time between the unkey and the end: the line must give 02.057, the moment of the unkey, and
    // not 02.087.
    now += milliseconds(30);
    log.transmissionEnded(32000);
    log.transmissionBegan("/sounds/id.wav", false);
    // Reported as keyed although no port was set; the line still has to say that no port was set.
    log.transmissionKeyed();
    now += seconds(2);
    log.transmissionEnded(32000);
    log.transmissionEnded(32000);  // nothing runs: nothing to say
    // A device that never became ready: the port was set, nothing keyed.
    log.transmissionBegan("/sounds/id.wav", true);
    // Does not show in the line, which is stamped with the beginning, 04.087, and not with the
    // end.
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

// The first box of a run is written at once and the repeats are only counted. The count is written
// when something else ends the run: here a transmission that played, and later the end of the
// program.
TEST_F(StationLogTest, ARepeatedBoxIsWrittenWhenItComesAndWhenItIsOver) {
    for (int i = 0; i < 4; ++i) {
        log.boxShown("Could not open /sounds/id.wav", "QUARN sender");
    }
    // The count has to stand before this transmission's own line, so the log reads in the order
    // things happened.
    log.transmissionBegan("/sounds/id.wav", true);
    log.transmissionEnded(10);
    // Came once, so it gets its line but no count when the next, different box replaces it.
    log.boxShown("Time interval too short!", "");
    log.boxShown("Error opening waveform audio device!", "QUARN sender");
    log.boxShown("Error opening waveform audio device!", "QUARN sender");
    // Ends the run still open: the count of 1, with "time" in the singular, is written before the
    // exit code.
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

// A sound device that closes without ever being ready (the sound server's
// device: no server, no such sink) failed to open, as one whose open fails
// at once: its box folded over the intervals, no transmission line for it,
// and the status told that the sound failed each time.
TEST_F(StationLogTest, ASoundDeviceThatNeverBecameReadyIsAFoldedFailedOpen) {
    std::vector<TransmissionSummary> told;
    log.onTransmission([&](const TransmissionSummary& t) { told.push_back(t); });
    // Each round reports one failure. The first box is written, the next two are counted, and the
    // beginning of a transmission does not end the run by itself.
    for (int i = 0; i < 3; ++i) {  // the device closed by itself, never ready
        log.transmissionBegan("/sounds/id.wav", true);
        // The box between the beginning and the end is what makes this a failed open. In the first
        // test the same end with 0 bytes and no box gives a transmission line.
        log.boxShown("Error opening waveform audio device!", "QUARN sender");
        log.transmissionEnded(0);
    }
    // No transmission was begun for this one, yet it is the third repeat in the count and the
    // fourth failure told.
    log.boxShown("Error opening waveform audio device!", "QUARN sender");  // the open failed
    log.transmissionBegan("/sounds/id.wav", true);                         // and the sound is back
    log.transmissionKeyed();
    log.transmissionEnded(32000);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "box \"QUARN sender\": Error opening waveform audio device!");
    EXPECT_EQ(lines[1], "over: Error opening waveform audio device! (again 3 times)");
    EXPECT_EQ(lines[2].rfind("transmission ", 0), 0u);
    // Three from the loop, one from the box alone and one that played.
    ASSERT_EQ(told.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(told[i].soundFailed) << i;
        EXPECT_EQ(told[i].bytesPlayed, 0u);
    }
    EXPECT_FALSE(told[4].soundFailed);
    EXPECT_TRUE(told[4].keyed);
}

// Sound devices that are not there: every open fails as ALSA says of a card
// that has gone.
class NoSoundCard final : public platform::AlsaApi {
public:
    int open(snd_pcm_t** pcm, const char*) override {
        *pcm = nullptr;
        // ALSA gives errors as negative errno values; the log line expected further down ends in
        // the text for this one.
        return -ENODEV;
    }
};

// Each kind of line of the station's log as stderr gets it, from the code
// that writes it: its priority for the journal, its time anywhere else.
// What the service's status line is made of: each transmission's own reason
// for going out unkeyed, as its line gives it.
TEST_F(StationLogTest, TheSummaryGivesTheTransmissionsOwnReasonForNoKey) {
    const struct {
        const char* kind;
        bool portSet;
        // Runs between the beginning and the end of the transmission, where the program would
        // report what the port did.
        std::function<void(StationLog&)> happen;
        bool keyed;
        std::string reason;
    } cases[] = {
        {"keyed", true, [](StationLog& l) { l.transmissionKeyed(); }, true, ""},
        {"no port set", false, [](StationLog&) {}, false, "no port set"},
        {"the keying refused (rigctld refusing T 1)", true,
         [](StationLog& l) { l.transmissionKeyingFailed(); }, false,
         "the port's lines could not be set"},
        {"the sound device never ready", true, [](StationLog&) {}, false,
         "the sound device did not become ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // New in each round, so a summary left from the case before cannot satisfy the check. The
        // callback refers to this variable and is therefore set again each time as well.
        std::optional<TransmissionSummary> summary;
        log.onTransmission([&summary](const TransmissionSummary& t) { summary = t; });
        // The log is shared by all cases, so the line of the case before has to go before lines
        // are counted.
        lines.clear();
        log.transmissionBegan("/sounds/id.wav", c.portSet);
        c.happen(log);
        // The case with no port set also ends with 0 bytes, and its reason must still be the port,
        // not the sound device. It differs from the last case only in portSet.
        log.transmissionEnded(c.keyed ? 32000 : 0);
        ASSERT_TRUE(summary.has_value());
        EXPECT_EQ(summary->keyed, c.keyed);
        EXPECT_EQ(summary->notKeyedReason, c.reason);
        ASSERT_EQ(lines.size(), 1u);
        if (!c.keyed) {
            EXPECT_THAT(lines[0], ::testing::HasSubstr("not keyed (" + c.reason + ")"));
        }
    }
}

// Runs each case three times, with stderr as the journal, with no journal named and with another
// stream named, and compares everything written.
TEST_F(StationLogTest, EachKindOfLineCarriesItsSeverityToTheJournal) {
    using platform::Severity;
    // For the logs that need the test's clock as well. The cases whose lines carry no clock time
    // use a StationLog with its defaults, which has to reach stderr in the same form.
    const StationLog::SeverityWriter toStderr = [](Severity severity, std::string_view line) {
        platform::logLine(severity, line);
    };
    struct Line {
        // The syslog level in the form the journal reads from a stream: 3 is an error, 4 a warning
        // and 6 information.
        const char* journalPrefix;
        std::string text;
    };
    // Its empty directory serves as the root for the serial port case, so the result does not
    // depend on the ports of the machine running the test.
    const quarn::testing::TempDir machine;  // no serial port, no lock file
    const struct {
        const char* kind;
        std::function<void()> write;
        std::vector<Line> lines;
    } cases[] = {
        {"the start",
         [] { StationLog().programStarted("QUARN sender 0.1.0, pid 4242, as \"quarn-sender\""); },
         {{"<6>", "started: QUARN sender 0.1.0, pid 4242, as \"quarn-sender\""}}},
        {"the end", [] { StationLog().programEnded(0); }, {{"<6>", "ended, exit code 0"}}},
        {"a transmission keyed that played",
         [&] {
             // Hides the fixture's log, which collects lines in memory, with one that writes to
             // stderr. The clock is still the fixture's, so the case moves it on.
             StationLog log(toStderr, [this] { return now; });
             log.transmissionBegan("/sounds/id.wav", true);
             now += milliseconds(40);
             log.transmissionKeyed();
             now += milliseconds(2017);
             log.transmissionUnkeyed();
             log.transmissionEnded(32000);
         },
         {{"<6>",
           "transmission 2026-12-21 10:00:00.000: /sounds/id.wav, 32000 bytes played, keyed "
           "10:00:00.040, unkeyed 10:00:02.057"}}},
        {"a transmission with no port set",
         [&] {
             StationLog log(toStderr, [this] { return now; });
             log.transmissionBegan("/sounds/id.wav", false);
             // Playing without a port is information, not an error: all 32000 bytes went out and
             // no key was asked for.
             log.transmissionEnded(32000);
         },
         {{"<6>",
           "transmission 2026-12-21 10:00:00.000: /sounds/id.wav, 32000 bytes played, not keyed "
           "(no port set)"}}},
        {"a transmission skipped: the sound device never became ready",
         [&] {
             StationLog log(toStderr, [this] { return now; });
             log.transmissionBegan("/sounds/id.wav", true);
             log.transmissionEnded(0);
         },
         {{"<3>",
           "transmission 2026-12-21 10:00:00.000: /sounds/id.wav, 0 bytes played, not keyed (the "
           "sound device did not become ready)"}}},
        {"a transmission cut short",
         [&] {
             StationLog log(toStderr, [this] { return now; });
             log.transmissionBegan("/sounds/id.wav", true);
             now += milliseconds(40);
             log.transmissionKeyed();
             now += milliseconds(600);
             // Played, total and reason. There is no separate unkey, so the end gives its time: 40
             // + 600 = 640 ms. A part of the file went out, hence a warning and not an error.
             log.transmissionEnded(10000, 32000, "stopped");
         },
         {{"<4>",
           "transmission 2026-12-21 10:00:00.000: /sounds/id.wav, 10000 bytes played, keyed "
           "10:00:00.040, unkeyed 10:00:00.640; cut short: 10000 of 32000 bytes (stopped)"}}},
        {"a transmission whose unkey failed (a daemon that does not answer)",
         [&] {
             StationLog log(toStderr, [this] { return now; });
             log.transmissionBegan("/sounds/id.wav", true);
             now += milliseconds(40);
             log.transmissionKeyed();
             now += milliseconds(2017);
             // The false says that the unkey failed. That alone makes the line an error, although
             // the whole file was played, and the time given is that of the attempt.
             log.transmissionUnkeyed(false);
             log.transmissionEnded(32000);
         },
         {{"<3>",
           "transmission 2026-12-21 10:00:00.000: /sounds/id.wav, 32000 bytes played, keyed "
           "10:00:00.040, the unkey at 10:00:02.057 failed (the port's lines could not be set)"}}},
        {"a transmission whose port's lines could not be set",
         [&] {
             StationLog log(toStderr, [this] { return now; });
             log.transmissionBegan("/sounds/id.wav", true);
             log.transmissionKeyingFailed();
             log.transmissionEnded(0);
         },
         {{"<3>",
           "transmission 2026-12-21 10:00:00.000: /sounds/id.wav, 0 bytes played, not keyed (the "
           "port's lines could not be set)"}}},
        {"a transmission keyed with nothing played",
         [&] {
             StationLog log(toStderr, [this] { return now; });
             log.transmissionBegan("/sounds/id.wav", true);
             log.transmissionKeyed();
             // Keyed, but with 0 bytes played, which is an error too. The clock did not move, so
             // both times are the same.
             log.transmissionEnded(0);
         },
         {{"<3>",
           "transmission 2026-12-21 10:00:00.000: /sounds/id.wav, 0 bytes played, keyed "
           "10:00:00.000, unkeyed 10:00:00.000"}}},
        {"a box",
         [] { StationLog().boxShown("Error opening waveform audio device!", "QUARN sender"); },
         {{"<4>", "box \"QUARN sender\": Error opening waveform audio device!"}}},
        {"a box that came again, until the next transmission goes out",
         [] {
             // The transmission is not ended here, so the box and its count are the only lines
             // expected.
             StationLog log;
             log.boxShown("Could not open /sounds/id.wav", "QUARN sender");
             log.boxShown("Could not open /sounds/id.wav", "QUARN sender");
             log.transmissionBegan("/sounds/id.wav", true);
             log.transmissionKeyed();
         },
         {{"<4>", "box \"QUARN sender\": Could not open /sounds/id.wav"},
          {"<4>", "over: Could not open /sounds/id.wav (again 1 time)"}}},
        {"a port that does not open",
         [&] {
             platform::PosixSerialPorts ports(std::make_unique<platform::SerialApi>(),
                                              machine.root(),
                                              std::vector<std::filesystem::path>{machine.root()});
             EXPECT_EQ(ports.open("COM1"), platform::NO_PORT);
         },
         {{"<3>", "could not open COM1: it reaches no serial port on this machine"}}},
        {"a sound device that does not open",
         [] {
             quarn::testing::PostedMessages posted;
             // The real output code over a card that refuses to open, so the line checked is the
             // one that code writes itself.
             platform::AlsaWaveOutput output(posted, std::make_unique<NoSoundCard>());
             platform::WaveFormat format;
             format.wFormatTag = platform::WAVE_FORMAT_PCM;
             format.nChannels = 1;
             format.nSamplesPerSec = 8000;
             // Consistent with the other fields: 8000 samples of 2 bytes in one channel. The
             // failure then comes from the open and not from the format.
             format.nAvgBytesPerSec = 16000;
             format.nBlockAlign = 2;
             format.wBitsPerSample = 16;
             platform::WaveOutHandle device = platform::NO_DEVICE;
             EXPECT_NE(output.open(&device, format, 1), platform::MMSYSERR_NOERROR);
         },
         {{"<3>", "sound device: snd_pcm_open \"default\": No such device"}}},
    };
    // Where the program's stderr was before the test: what JOURNAL_STREAM
    // would name for a program whose own stderr then went to a file.
    const std::string inherited = quarn::testing::CapturedStderr::stream();
    for (const auto& c : cases) {
        for (const char* where : {"the journal", "no JOURNAL_STREAM", "another stream's"}) {
            SCOPED_TRACE(std::string(c.kind) + ", " + where);
            // The cases move the clock on, and each runs three times against the same expected
            // times.
            now = system_clock::time_point(seconds(1797847200));
            quarn::testing::CapturedStderr captured;
            // Read after the capture began, so it names the stream the lines will go to. Given as
            // JOURNAL_STREAM, it makes the program take its stderr for the journal.
            const std::string own = quarn::testing::CapturedStderr::stream();
            const std::string w = where;
            // The inherited name stands for a variable that is set but names a stream other than
            // the present stderr; the lines must then look as they do with no variable at all.
            captured.journalStream(w == "the journal"         ? std::optional<std::string>(own)
                                   : w == "no JOURNAL_STREAM" ? std::nullopt
                                                              : std::optional(inherited));
            c.write();
            const std::string text = captured.text();
            std::string journal;
            std::string elsewhere;
            for (const Line& line : c.lines) {
                // The brackets join the name and the text into a string first; two plain character
                // pointers could not be added.
                journal += line.journalPrefix + ("quarn-sender: " + line.text) + "\n";
                elsewhere += "quarn-sender: " + line.text + "\n";
            }
            if (w == "the journal") {
                // Compared whole, so a time in the line would fail here: the journal stamps its
                // entries itself.
                EXPECT_EQ(text, journal);
                continue;
            }
            // The real time of writing cannot be known beforehand, so it is taken out for the
            // comparison, and the loop below checks that each line had one.
            EXPECT_EQ(quarn::testing::withoutLogTimes(text), elsewhere);
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                EXPECT_TRUE(quarn::testing::hasLogTime(line)) << "no time: " << line;
            }
        }
    }
}

}  // namespace
}  // namespace quarn
