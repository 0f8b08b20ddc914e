// SPDX-License-Identifier: GPL-3.0-or-later
// Thousands of cycles of an operator doing anything in any order, on the
// simulated platform. After every message: the transmitter is never keyed
// while the window shows IDLE, and it is keyed whenever a transmission runs
// with the port set before it began. At the end everything opened is closed.
// A second run has sound devices that report their close late or never: no
// keyed span then lasts longer than the limit the port was given for it.
#include <gtest/gtest.h>

#include <random>

#include "dialog/control_ids.h"
#include "support/sim_platform.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using namespace platform;
using namespace platform::sim;
using quarn::testing::waveBytes;

// From a line going up to both being down, and the limit given before it.
struct KeyedSpan {
    Millis keyed;
    // Millis(-1) as long as the port is still keyed.
    Millis unkeyed;
    // Stays 0 when no limit was given before the rise, so a span of any length then exceeds it.
    std::uint64_t limitMs;
};

// One raised line is enough to count as keyed here, so a span also covers the time when DTR and
// RTS do not change together.
std::vector<KeyedSpan> keyedSpans(const SimSerialPorts& serial, const std::string& port) {
    std::vector<KeyedSpan> spans;
    bool keyed = false;
    const std::vector<KeyingLimit>& limits = serial.keyingLimits(port);
    for (const LineChange& change : serial.timeline(port)) {
        const bool up = change.lines.dtr || change.lines.rts;
        if (up && !keyed) {
            std::uint64_t limit = 0;
            // The last entry given no later than the rise wins. With limits given at 0 ms and 5000
            // ms, a span that rises at 5000 ms gets the second, one at 4999 ms the first.
            for (const KeyingLimit& given : limits) {
                if (given.time <= change.time) {
                    limit = given.ms;
                }
            }
            spans.push_back({change.time, Millis(-1), limit});
        } else if (!up && keyed) {
            spans.back().unkeyed = change.time;
        }
        // A second line going up while the first is up changes nothing, so it opens no new span.
        keyed = up;
    }
    return spans;
}

// Returns void because the ASSERT macros leave the function with a plain return.
void soak(bool devicesCloseLateOrNever) {
    SimPlatform sim;
    sim.serial.addPort("COM1");
    sim.serial.addPort("COM2");
    sim.files.addFile("/s/one.wav", waveBytes("RIFF", 1, 1, 8000, 16, 16000, 16000));  // 1 s
    sim.files.addFile("/s/short.wav", waveBytes("RIFF", 1, 1, 8000, 8, 3001, 3001));   // 0.4 s
    sim.files.addFile("/s/empty.wav", waveBytes("RIFF", 1, 1, 8000, 16, 0, 0));
    sim.files.addFile("/s/riff.wav", waveBytes("riff", 1, 1, 8000, 16, 100, 100));
    sim.files.addFile("/s/odd.wav", waveBytes("RIFF", 99, 1, 8000, 16, 100, 100));
    sim.files.addFile("/s/held.wav", waveBytes("RIFF", 1, 1, 8000, 16, 100, 100));
    sim.files.holdElsewhere("/s/held.wav", true);

    // Keeps the first breach: each check below writes only while this is empty, and the loop of
    // actions stops once it is set.
    std::string violation;
    int messages = 0;
    int transmissions = 0;
    bool keyable = false;  // a port was set before the running transmission began
    bool wasTransmitting = false;
    bool ready = false;  // the running transmission's device reported open
    // Set before the program starts, so that its first messages are checked too.
    sim.windows.watchMessages([&](const MessageRecord& record) {
        ++messages;
        const bool transmitting = sim.windows.controlText(IDC_STATE) == "TRANSMITTING";
        // The change from another state to TRANSMITTING marks a new transmission; what was noted
        // about the one before is replaced here.
        if (transmitting && !wasTransmitting) {
            ++transmissions;
            keyable = sim.serial.isOpen("COM1") || sim.serial.isOpen("COM2");
            ready = false;
        }
        // The key waits for the sound device to report ready.
        if (transmitting && record.message == MM_WOM_OPEN) {
            // Comes after the reset above, so an open report that is also the first message seen
            // in TRANSMITTING still counts.
            ready = true;
        }
        if (!transmitting) {
            keyable = false;
        }
        wasTransmitting = transmitting;
        for (const char* port : {"COM1", "COM2"}) {
            const LineState lines = sim.serial.lines(port);
            // Either line alone is a breach while IDLE, whereas a transmission counts as keyed
            // only with both lines of one port up.
            if ((lines.dtr || lines.rts) && !transmitting && violation.empty()) {
                violation = std::string(port) + " keyed while IDLE at " +
                            std::to_string(sim.windows.now().count()) + " ms";
            }
        }
        const bool keyed = sim.serial.lines("COM1") == LineState{true, true} ||
                           sim.serial.lines("COM2") == LineState{true, true};
        if (transmitting && keyable && ready && !keyed && violation.empty()) {
            violation = "a keyable transmission unkeyed at " +
                        std::to_string(sim.windows.now().count()) + " ms";
        }
        if (sim.files.openCount() > 1 && violation.empty()) {
            violation = "more than one file open";
        }
    });

    sim.start();
    // The seed is fixed, so with the same standard library a breach comes back at the same cycle.
    std::mt19937 random(20261220);
    // Takes the array by reference to keep its size; the distribution includes both ends, hence
    // the size less one.
    auto pick = [&](auto const& choices) {
        return choices[std::uniform_int_distribution<std::size_t>(0,
                                                                  std::size(choices) - 1)(random)];
    };
    // Mixes files that play with ones of a wrong tag, an unknown format, no samples or no
    // existence, so that failures fall between good transmissions.
    const char* files[] = {"/s/one.wav", "/s/short.wav", "/s/empty.wav",   "/s/riff.wav",
                           "/s/odd.wav", "/s/held.wav",  "/s/missing.wav", ""};
    const char* intervals[] = {"2", "3", "5", "...", "abc", "1e10", "2.5", "4"};
    const char* ports[] = {"1", "2", "3", "", "1 "};
    for (int cycle = 0; cycle < 10000 && violation.empty(); ++cycle) {
        // Case 12 can be drawn only in the second run. 10 and 11 have no case of their own and
        // fall to the default, so time moves on in two draws of twelve, as often as Start is
        // clicked.
        switch (std::uniform_int_distribution<int>(0, devicesCloseLateOrNever ? 12 : 11)(random)) {
            case 0:
                sim.chooser.willChoose(pick(files),
                                       Millis(std::uniform_int_distribution<int>(0, 3000)(random)));
                sim.windows.click(IDC_BROWSE);
                break;
            case 1:
                sim.windows.type(IDC_WAV_PATH, pick(files));
                break;
            case 2:
                sim.windows.type(IDC_INTERVAL, pick(intervals));
                break;
            case 3:
            case 4:
                sim.windows.click(IDC_START);
                break;
            case 5:
                sim.windows.click(IDC_STOP);
                break;
            case 6:
                sim.windows.type(IDC_PORT, pick(ports));
                // Cleared before the click, so that a message handled during it is already judged
                // by the new value.
                keyable = false;  // pressed during a transmission, it unkeys the rest of it
                sim.windows.click(IDC_SET_PORT);
                break;
            case 7:
                // Up to 8 s, longer than the valid intervals of 2 to 5 s, so a box can still be
                // open when the next transmission falls due.
                sim.windows.answerBoxesAfter(
                    Millis(std::uniform_int_distribution<int>(0, 8000)(random)));
                break;
            case 8:
                sim.windows.answerBox();
                break;
            case 9:
                sim.windows.press(Key::Enter);
                break;
            case 12: {
                const std::optional<Millis> latencies[] = {Millis(0), Millis(300), Millis(2500),
                                                           Millis(6000), std::nullopt};
                sim.waveOutput.setCloseLatency(pick(latencies));
                break;
            }
            default:
                sim.windows.advance(Millis(std::uniform_int_distribution<int>(1, 4000)(random)));
                break;
        }
    }
    // A breach ends the test here, before the wind-down can hide the state it was found in.
    ASSERT_EQ(violation, "");
    ASSERT_TRUE(sim.windows.dialogExists());

    // Wind down: answer every box, stop the cycle, let the device finish.
    sim.windows.answerBoxesAfter(Millis(0));
    // Bounded, since answering one box may let another come up.
    for (int i = 0; i < 50 && !sim.windows.openBoxes().empty(); ++i) {
        sim.windows.answerBox();
    }
    sim.windows.click(IDC_STOP);
    // Longer than the longest finite close latency drawn above, 6 s.
    sim.windows.advance(Millis(10000));
    sim.windows.click(IDC_STOP);
    sim.windows.advance(Millis(10000));
    // Asked again because the watcher also ran during the wind-down.
    EXPECT_EQ(violation, "");
    EXPECT_EQ(sim.files.openCount(), 0);
    EXPECT_FALSE(sim.waveOutput.isOpen());
    EXPECT_EQ(sim.waveOutput.opens(), sim.waveOutput.closes());
    EXPECT_EQ(sim.windows.controlText(IDC_STATE), "IDLE");
    EXPECT_EQ(sim.serial.lines("COM1"), LineState{});
    EXPECT_EQ(sim.serial.lines("COM2"), LineState{});
    // Without transmissions the checks on the key would hold with nothing tested.
    EXPECT_GT(transmissions, 100) << "the soak should transmit a lot";
    sim.windows.click(IDCANCEL);
    EXPECT_FALSE(sim.windows.dialogExists());
    EXPECT_EQ(sim.exitCode(), 0);
    EXPECT_EQ(sim.serial.openPorts(), 0);
    int limited = 0;
    for (const char* port : {"COM1", "COM2"}) {
        for (const KeyedSpan& span : keyedSpans(sim.serial, port)) {
            // Must come before the comparison: an open span holds -1, which less its start is
            // negative and would pass as short.
            ASSERT_GE(span.unkeyed.count(), 0) << port << " keyed at the end";
            EXPECT_LE(span.unkeyed - span.keyed, Millis(static_cast<Millis::rep>(span.limitMs)))
                << port << " keyed at " << span.keyed.count() << " ms";
            // Adds 1 when the span is exactly as long as its limit. With a limit of 3000 ms, one
            // from 500 to 3500 ms counts; one from 500 to 1500 ms passes without counting.
            limited += span.unkeyed - span.keyed == Millis(static_cast<Millis::rep>(span.limitMs));
        }
    }
    // Shows that the second run really reaches the limit, and does not pass merely because devices
    // closed in time.
    if (devicesCloseLateOrNever) {
        EXPECT_GT(limited, 10) << "the limit should end many transmissions";
    }
    std::printf(
        "soak: %d messages, %d transmissions, %d device opens, %zu boxes, %d ended by the "
        "limit\n",
        messages, transmissions, sim.waveOutput.opens(), sim.windows.boxesShown().size(), limited);
}

TEST(Soak, TenThousandCyclesOfRandomOperatorActions) {
    soak(false);
}

TEST(Soak, TenThousandCyclesWithDevicesThatReportTheirCloseLateOrNever) {
    soak(true);
}

}  // namespace
}  // namespace quarn
