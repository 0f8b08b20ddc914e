// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's options as the operator's presses: the window, the port
// and the transmissions come out as they do when the operator chooses the
// file, sets the port, types the interval and presses Start by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialog/control_ids.h"
#include "program/program.h"
#include "program/station_log.h"
#include "support/sim_platform.h"
#include "support/wave_files.h"

namespace quarn {
namespace {

using namespace platform;
using namespace platform::sim;
using quarn::testing::waveBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* BEACON = "/sounds/beacon.wav";
constexpr int IDS[] = {IDC_WAV_PATH, IDC_CHANNELS, IDC_RATE,      IDC_BITS, IDC_SAMPLES,
                       IDC_INTERVAL, IDC_PORT,     IDC_COUNTDOWN, IDC_STATE};

// What the operator sees and hears, and what the transmitter sees.
struct Outcome {
    std::vector<std::string> texts;
    std::vector<std::pair<Millis, bool>> keying;  // DTR and RTS both up
    std::vector<std::pair<Millis, std::size_t>> played;
    std::vector<std::string> boxes;
};

Outcome outcomeOf(const SimPlatform& sim) {
    Outcome o;
    for (const int id : IDS) {
        o.texts.push_back(sim.windows.controlText(id));
    }
    for (const LineChange& change : sim.serial.timeline("COM2")) {
        const bool keyed = change.lines.dtr && change.lines.rts;
        if (o.keying.empty() || o.keying.back().second != keyed) {
            o.keying.emplace_back(change.time, keyed);
        }
    }
    for (const PlayedBlock& block : sim.waveOutput.played()) {
        o.played.emplace_back(block.start, block.bytes.size());
    }
    for (const MessageBoxRecord& box : sim.windows.boxesShown()) {
        o.boxes.push_back(box.text);
    }
    return o;
}

// --file FILE --port PORT --interval SECONDS --start
CommandLine startedOn(const char* file, const char* port, const char* seconds) {
    CommandLine options;
    options.file = file;
    options.port = port;
    options.interval = seconds;
    options.start = true;
    return options;
}

class UnattendedStart : public ::testing::Test {
protected:
    void SetUp() override {
        for (SimPlatform* s : {&byHand, &byOptions}) {
            s->serial.addPort("COM1");
            s->serial.addPort("COM2");
            // 2.5 s of 16-bit mono at 8000 samples a second.
            s->files.addFile(BEACON, waveBytes("RIFF", 1, 1, 8000, 16, 40000, 40000));
        }
    }
    void startWith(CommandLine options) {
        options_ = std::move(options);
        byOptions.start([this](Platform& p) { return runProgram(p, options_); });
    }
    SimPlatform byHand;
    SimPlatform byOptions;
    CommandLine options_;
};

TEST_F(UnattendedStart, OptionsGiveWhatTheOperatorsPressesGive) {
    byHand.start();
    byHand.chooser.willChoose(BEACON);
    byHand.windows.click(IDC_BROWSE);
    byHand.windows.type(IDC_PORT, "2");
    byHand.windows.click(IDC_SET_PORT);
    byHand.windows.type(IDC_INTERVAL, "6");
    byHand.windows.click(IDC_START);

    const CommandLine options = startedOn(BEACON, "2", "6");
    startWith(options);

    for (SimPlatform* s : {&byHand, &byOptions}) {
        s->windows.advance(Millis(21000));
    }
    const Outcome hand = outcomeOf(byHand);
    const Outcome given = outcomeOf(byOptions);
    EXPECT_EQ(given.texts, hand.texts);
    EXPECT_THAT(given.texts, ElementsAre(BEACON, "Mono", "8000", "16", "20000", "6", "2",
                                         " 3 seconds left", "IDLE"));
    EXPECT_EQ(given.keying, hand.keying);
    // Four transmissions, at 0, 6, 12 and 18 s, each keyed over its 2.5 s of audio.
    // "Set comport" first leaves both lines down.
    ASSERT_EQ(given.keying.size(), 9u);
    EXPECT_EQ(given.keying[0], std::make_pair(Millis(0), false));
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& on = given.keying[1 + 2 * i];
        const auto& off = given.keying[2 + 2 * i];
        EXPECT_EQ(on.first, Millis(6000 * static_cast<int>(i)));
        EXPECT_TRUE(on.second);
        EXPECT_GE(off.first - on.first, Millis(2500));
        EXPECT_FALSE(off.second);
    }
    EXPECT_EQ(given.played, hand.played);
    EXPECT_THAT(given.boxes, IsEmpty());
    EXPECT_FALSE(byOptions.serial.isOpen("COM1"));
}

TEST_F(UnattendedStart, AFileThatCannotBeOpenedGivesTheChoosersBoxAndTheRestWaitsForIt) {
    const CommandLine options = startedOn("/sounds/missing.wav", "1", "30");
    startWith(options);
    EXPECT_EQ(byOptions.windows.controlText(IDC_WAV_PATH), "/sounds/missing.wav");
    ASSERT_EQ(byOptions.windows.openBoxes().size(), 1u);
    EXPECT_EQ(byOptions.windows.openBoxes()[0].text, "Could not open /sounds/missing.wav");
    // The operator has not answered yet: the port is not set, Start not pressed.
    EXPECT_FALSE(byOptions.serial.isOpen("COM1"));
    EXPECT_EQ(byOptions.windows.controlText(IDC_INTERVAL), "...");
    byOptions.windows.answerBox();
    EXPECT_TRUE(byOptions.serial.isOpen("COM1"));
    EXPECT_EQ(byOptions.windows.controlText(IDC_INTERVAL), "30");
    // Start found the file missing and said so, as for the operator's press.
    ASSERT_EQ(byOptions.windows.openBoxes().size(), 1u);
    EXPECT_EQ(byOptions.windows.openBoxes()[0].text, "Could not open /sounds/missing.wav");
    EXPECT_TRUE(byOptions.windows.timerRunning(1));
}

// A port asked for on the command line is the only way out: a transmission
// whose port is not open is not played unkeyed, and the port is tried again
// before each, so that an adapter plugged in late keys the next one.
TEST_F(UnattendedStart, APortThatComesLateKeysFromThenOnAndNothingIsPlayedUnkeyedBefore) {
    const CommandLine options = startedOn(BEACON, "3", "6");
    startWith(options);
    ASSERT_EQ(byOptions.windows.openBoxes().size(), 1u);
    EXPECT_EQ(byOptions.windows.openBoxes()[0].caption, "Comport");
    byOptions.windows.answerBox();
    byOptions.windows.advance(Millis(13000));  // the tries at 0, 6 and 12 s
    EXPECT_THAT(byOptions.waveOutput.played(), IsEmpty()) << "nothing played unkeyed";
    EXPECT_EQ(byOptions.windows.controlText(IDC_STATE), "IDLE");

    byOptions.serial.addPort("COM3");
    byOptions.windows.advance(Millis(8000));  // the one at 18 s
    const std::vector<PlayedBlock>& played = byOptions.waveOutput.played();
    ASSERT_FALSE(played.empty());
    const Millis began = played.front().start;
    EXPECT_GE(began, Millis(18000));
    EXPECT_LT(began, Millis(18100));
    std::vector<std::pair<Millis, bool>> keying;
    for (const LineChange& change : byOptions.serial.timeline("COM3")) {
        const bool keyed = change.lines.dtr && change.lines.rts;
        if (keying.empty() || keying.back().second != keyed) {
            keying.emplace_back(change.time, keyed);
        }
    }
    ASSERT_EQ(keying.size(), 3u);
    EXPECT_FALSE(keying[0].second) << "the adapter comes with its lines down";
    EXPECT_EQ(keying[1], std::make_pair(began, true)) << "keyed over the audio";
    EXPECT_FALSE(keying[2].second);
}

// A port the command line asked for whose lines stop answering (its guard
// gone, the adapter pulled): that transmission is not played, and the port
// is opened afresh for the next one.
TEST_F(UnattendedStart, APortWhoseLinesFailIsOpenedAgainForTheNextTransmission) {
    const CommandLine options = startedOn(BEACON, "2", "6");
    startWith(options);
    byOptions.windows.advance(Millis(3000));
    byOptions.serial.failSetState(true);
    byOptions.windows.advance(Millis(4000));  // the one at 6 s
    EXPECT_FALSE(byOptions.serial.isOpen("COM2")) << "let go of after the failure";
    byOptions.serial.failSetState(false);
    byOptions.windows.advance(Millis(6000));  // the one at 12 s
    EXPECT_TRUE(byOptions.serial.isOpen("COM2"));
    std::vector<Millis> starts;
    for (const PlayedBlock& block : byOptions.waveOutput.played()) {
        if (starts.empty() || block.start - starts.back() > Millis(3000)) {
            starts.push_back(block.start);
        }
    }
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_LT(starts[0], Millis(100));
    EXPECT_GE(starts[1], Millis(12000));
    EXPECT_LT(starts[1], Millis(12100));
}

// --port takes a device's path, as the command line gives it; the same path
// typed in the window's box is a COM name that reaches nothing.
TEST_F(UnattendedStart, APathGivenByTheCommandLineKeysThatDevice) {
    byOptions.serial.addPort("/dev/serial/by-id/usb-FTDI-if00");
    startWith(startedOn(BEACON, "/dev/serial/by-id/usb-FTDI-if00", "6"));
    EXPECT_TRUE(byOptions.serial.isOpen("/dev/serial/by-id/usb-FTDI-if00"));
    EXPECT_EQ(byOptions.windows.controlText(IDC_PORT), "/dev/serial/by-id/usb-FTDI-if00");
    EXPECT_EQ(byOptions.windows.controlText(IDC_STATE), "TRANSMITTING");
    EXPECT_EQ(byOptions.serial.lines("/dev/serial/by-id/usb-FTDI-if00"), (LineState{true, true}));
    EXPECT_THAT(byOptions.windows.boxesShown(), IsEmpty());

    byHand.serial.addPort("/dev/ttyUSB0");
    byHand.start();
    byHand.windows.type(IDC_PORT, "/dev/ttyUSB0");
    byHand.windows.click(IDC_SET_PORT);
    EXPECT_FALSE(byHand.serial.isOpen("/dev/ttyUSB0"));
    ASSERT_EQ(byHand.windows.boxesShown().size(), 1u);
    EXPECT_EQ(byHand.windows.boxesShown()[0].text,
              "Comport not yet selected or already open by another application");
}

// The log tells a transmission that did not play whole: how much of how
// much, and what ended it.
TEST_F(UnattendedStart, ATransmissionStoppedHalfwayIsLoggedAsCutShort) {
    // Outlives the program's thread, which the fixture ends.
    static std::vector<std::string> lines;
    static StationLog log([](std::string_view line) { lines.emplace_back(line); },
                          [] { return std::chrono::system_clock::time_point(); });
    const CommandLine options = startedOn(BEACON, "2", "6");
    options_ = options;
    byOptions.start([this](Platform& p) { return runProgram(p, options_, &log); });
    byOptions.windows.advance(Millis(1000));
    byOptions.windows.click(IDC_STOP);
    byOptions.windows.advance(Millis(1000));
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // What was heard by the Stop, 1 s of 8000 two-byte samples, not the
    // 16384 bytes of both blocks handed over.
    EXPECT_THAT(lines[0], HasSubstr("; cut short: 16000 of 40000 bytes (stopped)"));
}

// A file that gives less than it held when the transmission began says so:
// cut by another program while it plays, or unreadable from some point on.
// Every byte it gave was heard; the sound device ended nothing.
TEST_F(UnattendedStart, AFileThatEndsWhileItPlaysIsLoggedAsEndedEarly) {
    static std::vector<std::string> lines;
    static StationLog log([](std::string_view line) { lines.emplace_back(line); },
                          [] { return std::chrono::system_clock::time_point(); });
    const CommandLine options = startedOn(BEACON, "2", "6");
    options_ = options;
    byOptions.start([this](Platform& p) { return runProgram(p, options_, &log); });
    // 0.5 s in, both blocks (16384 bytes) are handed over; the third read
    // meets the cut.
    byOptions.windows.advance(Millis(500));
    byOptions.files.truncate(BEACON, 44 + 20000);
    byOptions.windows.advance(Millis(4500));
    // Put back whole before the next interval, and unreadable after 30000 bytes.
    byOptions.files.addFile(BEACON, waveBytes("RIFF", 1, 1, 8000, 16, 40000, 40000));
    byOptions.files.failReadAt(BEACON, 44 + 30000);
    byOptions.windows.advance(Millis(6000));
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], HasSubstr("20000 bytes played, keyed "));
    EXPECT_THAT(lines[0], HasSubstr("; cut short: 20000 of 40000 bytes (the file ended early)"));
    EXPECT_THAT(lines[1],
                HasSubstr("; cut short: 30000 of 40000 bytes (the file could not be read)"));
}

// An unkey the port did not take is never logged as done: the line says it
// failed, as an error.
TEST_F(UnattendedStart, AnUnkeyThatFailedIsNotLoggedAsDone) {
    static std::vector<std::string> lines;
    static StationLog log([](std::string_view line) { lines.emplace_back(line); },
                          [] { return std::chrono::system_clock::time_point(); });
    const CommandLine options = startedOn(BEACON, "2", "6");
    options_ = options;
    byOptions.start([this](Platform& p) { return runProgram(p, options_, &log); });
    byOptions.windows.advance(Millis(1000));
    byOptions.serial.failSetState(true);  // the port stops answering mid-message
    byOptions.windows.advance(Millis(3000));
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], HasSubstr("40000 bytes played, keyed 00:00:00.000, the unkey at "));
    EXPECT_THAT(lines[0], HasSubstr(" failed (the port's lines could not be set)"));
}

TEST_F(UnattendedStart, TheOperatorsOwnPressOfTheChooserIsTheOperatorsToAnswer) {
    CommandLine options;
    options.file = BEACON;
    startWith(options);
    EXPECT_EQ(byOptions.windows.controlText(IDC_RATE), "8000");
    EXPECT_EQ(byOptions.windows.controlText(IDC_INTERVAL), "4");  // 2 s and the margin
    EXPECT_FALSE(byOptions.chooser.isOpen());
    byOptions.windows.click(IDC_BROWSE);
    EXPECT_TRUE(byOptions.chooser.isOpen());
    byOptions.chooser.answer("");
    EXPECT_EQ(byOptions.windows.controlText(IDC_WAV_PATH), "");
}

TEST_F(UnattendedStart, WithoutOptionsTheWindowWaitsForTheOperator) {
    startWith(CommandLine{});
    byOptions.windows.advance(Millis(60000));
    EXPECT_EQ(byOptions.windows.controlText(IDC_WAV_PATH), "");
    EXPECT_EQ(byOptions.windows.controlText(IDC_INTERVAL), "...");
    EXPECT_EQ(byOptions.serial.openPorts(), 0);
    EXPECT_THAT(byOptions.waveOutput.played(), IsEmpty());
}

}  // namespace
}  // namespace quarn
