// SPDX-License-Identifier: GPL-3.0-or-later
// The "..." button as the operator meets it: the chooser's request, the four
// outcomes of a press, and the window's labels and interval afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialog/control_ids.h"
#include "support/sim_platform.h"
#include "support/sim_station.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using namespace platform;
using namespace platform::sim;
using quarn::testing::waveBytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text of the six controls that a press of the button can change, kept as strings so that
// number formatting is compared too. The tables and shown() fill it by position, so a new or moved
// member means changing each of those initialisers.
struct Shown {
    std::string path, channels, rate, bits, samples, interval;
};

Shown shown(const SimWindowSystem& w) {
    return {w.controlText(IDC_WAV_PATH), w.controlText(IDC_CHANNELS), w.controlText(IDC_RATE),
            w.controlText(IDC_BITS),     w.controlText(IDC_SAMPLES),  w.controlText(IDC_INTERVAL)};
}

// Uses EXPECT rather than ASSERT, so one mismatch does not hide the others. A failure is reported
// at a line in here, which is why the table tests add a SCOPED_TRACE naming their case.
void expectShown(const SimWindowSystem& w, const Shown& expected) {
    const Shown s = shown(w);
    EXPECT_EQ(s.path, expected.path);
    EXPECT_EQ(s.channels, expected.channels);
    EXPECT_EQ(s.rate, expected.rate);
    EXPECT_EQ(s.bits, expected.bits);
    EXPECT_EQ(s.samples, expected.samples);
    EXPECT_EQ(s.interval, expected.interval);
}

// Each test gets a station of its own, started with one good file in place. sim and choose() come
// from SimStation.
class WaveSelection : public ::testing::Test, public quarn::testing::SimStation {
protected:
    void SetUp() override {
        sim.files.addFile("/sounds/beacon.wav", waveBytes("RIFF", 1, 2, 44100, 16, 1764000, 64));
        // 44 bytes of header, then the data: 1764000 / (44100 frames * 2 channels * 2 bytes) = 10
        // s.
        sim.files.extendTo("/sounds/beacon.wav", 44 + 1764000);  // 10 s of samples
        sim.start();
    }
};

TEST_F(WaveSelection, ChooserIsAskedForAnExistingWaveFileFromTheCurrentDirectory) {
    sim.files.setCurrentDirectory("/home/operator/sounds");
    sim.windows.click(IDC_BROWSE);
    // The click leaves the chooser open because no answer was prepared, so its request can be
    // examined before answer() closes it.
    ASSERT_TRUE(sim.chooser.isOpen());
    ASSERT_EQ(sim.chooser.requests().size(), 1u);
    const OpenFileRequest& r = sim.chooser.requests().front();
    EXPECT_EQ(r.owner, sim.windows.dialog());
    EXPECT_EQ(r.title, "Choose wav-file");
    // Ends the test here if the count is wrong, since filters[0] below needs an element.
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].description, "Wav-Files (*.wav)");
    EXPECT_EQ(r.filters[0].pattern, "*.wav");
    EXPECT_EQ(r.defaultExtension, "wav");
    EXPECT_EQ(r.initialDirectory, "/home/operator/sounds");
    EXPECT_EQ(r.flags, 0x00201004u);
    // An empty path stands for a cancelled chooser, here as in the tables below.
    sim.chooser.answer("");
    EXPECT_FALSE(sim.chooser.isOpen());
}

// Every case starts a platform of its own, so labels or boxes left by one outcome cannot pass for
// the result of the next.
TEST(WaveSelectionOutcomes, EachOutcomeOfAPressLeavesTheWindowAsItShould) {
    const Shown initial{"", "", "", "", "", "..."};
    const struct {
        const char* outcome;
        std::string path;
        Shown window;
        const char* boxText;  // nullptr: no box
    } cases[] = {
        {"chooser cancelled", "", initial, nullptr},
        {"file cannot be opened",
         "/sounds/held.wav",
         {"/sounds/held.wav", "", "", "", "", "..."},
         "Could not open /sounds/held.wav"},
        {"file is missing",
         "/sounds/gone.wav",
         {"/sounds/gone.wav", "", "", "", "", "..."},
         "Could not open /sounds/gone.wav"},
        {"riff in lower case",
         "/sounds/riff.wav",
         {"/sounds/riff.wav", "", "", "", "", "..."},
         "The file /sounds/riff.wav is not a standard wav-file"},
        {"3 bytes",
         "/sounds/tiny.wav",
         {"/sounds/tiny.wav", "", "", "", "", "..."},
         "The file /sounds/tiny.wav is not a standard wav-file"},
        {"header accepted",
         "/sounds/beacon.wav",
         {"/sounds/beacon.wav", "Stereo", "44100", "16", "441000", "12"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        SimPlatform s;
        s.files.addFile("/sounds/beacon.wav", waveBytes("RIFF", 1, 2, 44100, 16, 1764000, 64));
        s.files.extendTo("/sounds/beacon.wav", 44 + 1764000);  // 10 s of samples
        // Like an acceptable file except for the case of its tag, so the refusal shows that the
        // tag is compared exactly.
        s.files.addFile("/sounds/riff.wav", waveBytes("riff", 1, 2, 44100, 16, 100, 100));
        // The header is a good one: only the hold on the next line makes this file fail, and it
        // must fail at opening, not as a non-standard file.
        s.files.addFile("/sounds/held.wav", waveBytes("RIFF", 1, 2, 44100, 16, 100, 100));
        s.files.holdElsewhere("/sounds/held.wav", true);
        // Shorter than the four-character tag itself.
        s.files.addFile("/sounds/tiny.wav", {'R', 'I', 'F'});
        s.start();
        // The answer is set before the click, so the chooser is already over when the window is
        // read.
        s.chooser.willChoose(c.path);
        s.windows.click(IDC_BROWSE);
        // Read while a failure's box is still unanswered: the path box must already hold the
        // refused path by then.
        expectShown(s.windows, c.window);
        if (c.boxText == nullptr) {
            EXPECT_THAT(s.windows.boxesShown(), IsEmpty());
        } else {
            // An ASSERT, because front() needs a box; a failure here also skips the remaining
            // cases.
            ASSERT_EQ(s.windows.openBoxes().size(), 1u);
            const MessageBoxRecord box = s.windows.openBoxes().front();
            EXPECT_EQ(box.text, c.boxText);
            EXPECT_EQ(box.caption, "QUARN sender");
            EXPECT_EQ(box.style, 16u);
            s.windows.answerBox();
        }
        // Checked after refusals as well as after success, so an early return that kept the file
        // open would show.
        EXPECT_EQ(s.files.openCount(), 0) << "the examination closes its file";
        EXPECT_FALSE(s.files.exists("/sounds/gone.wav")) << "nothing is created";
    }
}

TEST(WaveSelectionOutcomes, LabelsShowWhatTheHeaderSays) {
    // Samples are dataSize * 8 / (channels * bits), with the fraction kept: 1000001 * 8 / 32 =
    // 250000.25. The interval is the whole seconds of play plus 2: 250000.25 / 44100 is 5.67 s, so
    // 5 + 2 = 7. With no rate the length counts as 0 s, giving 2. The last case would need
    // 34359738360 s and stops at 2147483647, the largest signed 32-bit value. Any channel count
    // other than 1 is labelled Stereo, even 0.
    const struct {
        const char* name;
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint16_t bits;
        std::uint32_t dataSize;
        Shown window;
    } cases[] = {
        {"16-bit stereo", 2, 44100, 16, 1764000, {"", "Stereo", "44100", "16", "441000", "12"}},
        {"8-bit mono", 1, 11025, 8, 5000, {"", "Mono", "11025", "8", "5000", "2"}},
        {"odd data length", 2, 44100, 16, 1000001, {"", "Stereo", "44100", "16", "250000.25", "7"}},
        {"12-bit mono", 1, 8000, 12, 1001, {"", "Mono", "8000", "12", "667.333333333333", "2"}},
        {"no channels",
         0,
         8000,
         16,
         1000,
         {"", "Stereo", "8000", "16", "9.99999999999999E+998", "2"}},
        {"3 channels", 3, 8000, 8, 24000, {"", "Stereo", "8000", "8", "8000", "3"}},
        {"6 channels", 6, 8000, 16, 96000, {"", "Stereo", "8000", "16", "8000", "3"}},
        {"no rate", 1, 0, 8, 100, {"", "Mono", "0", "8", "100", "2"}},
        {"unknown length",
         1,
         1,
         1,
         4294967295u,
         {"", "Mono", "1", "1", "34359738360", "2147483647"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimPlatform s;
        const std::string path = std::string("/sounds/") + c.name + ".wav";
        s.files.addFile(path, waveBytes("RIFF", 1, c.channels, c.rate, c.bits, c.dataSize, 8));
        // Widened to 64 bits before adding: 44 + 4294967295 would wrap to 43 in 32 bits.
        s.files.extendTo(path, 44 + std::uint64_t{c.dataSize});  // all the samples it says
        s.start();
        s.chooser.willChoose(path);
        s.windows.click(IDC_BROWSE);
        Shown expected = c.window;
        // The table leaves the path empty because it is built from the case's name.
        expected.path = path;
        expectShown(s.windows, expected);
        EXPECT_THAT(s.windows.boxesShown(), IsEmpty());
    }
}

TEST_F(WaveSelection, FailedPressAfterAGoodOneLeavesTheGoodFilesValues) {
    choose("/sounds/beacon.wav");
    const Shown good{"/sounds/beacon.wav", "Stereo", "44100", "16", "441000", "12"};
    expectShown(sim.windows, good);
    // Differs from the 12 the file gave, so a cancel or failure that recalculated the interval
    // would be noticed.
    sim.windows.type(IDC_INTERVAL, "30");

    choose("");  // cancelled: the path box empties, nothing else changes
    Shown afterCancel = good;
    afterCancel.path = "";
    afterCancel.interval = "30";
    expectShown(sim.windows, afterCancel);

    choose("/sounds/missing.wav");
    // Built on the state after the cancel: the typed 30 and the first file's labels must outlast
    // both presses.
    Shown afterFailure = afterCancel;
    afterFailure.path = "/sounds/missing.wav";
    expectShown(sim.windows, afterFailure);
    // The failure's box is answered before the button is pressed again.
    sim.windows.answerBox();

    choose("/sounds/beacon.wav");  // an accepted choice replaces what was typed
    expectShown(sim.windows, good);
}

TEST_F(WaveSelection, TimersAndDeviceMessagesGoOnWhileTheChooserIsOpen) {
    sim.windows.click(IDC_BROWSE);
    ASSERT_TRUE(sim.chooser.isOpen());
    // Marks where the delivered messages stand, so that those from starting up and from the click
    // are left out below.
    const std::size_t before = sim.windows.delivered().size();
    sim.windows.post(MM_WOM_DONE, 0, 0);
    sim.windows.click(IDC_START);  // the dialog takes no input behind its chooser
    sim.windows.press(Key::Escape);
    sim.windows.requestClose();
    std::vector<std::uint32_t> seen;
    for (std::size_t i = before; i < sim.windows.delivered().size(); ++i) {
        seen.push_back(sim.windows.delivered()[i].message);
    }
    // Matches the whole list: a click, key or close that got through to the dialog would add an
    // entry and fail.
    EXPECT_THAT(seen, ElementsAre(MM_WOM_DONE));
    EXPECT_TRUE(sim.windows.dialogExists());
    // The chooser must still be usable after the ignored input, and its answer must still reach
    // the labels.
    sim.chooser.answer("/sounds/beacon.wav");
    EXPECT_EQ(sim.windows.controlText(IDC_RATE), "44100");
}

}  // namespace
}  // namespace quarn
