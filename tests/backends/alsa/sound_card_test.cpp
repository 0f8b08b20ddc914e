// SPDX-License-Identifier: GPL-3.0-or-later
// The radio's sound card: the name the desktop's sound settings list the
// program's stream by, and the ways an operator sends it to a card other
// than the desktop's default, through the program's ALSA back end and ALSA's
// own configuration as Debian installs it (no .asoundrc of ours): a private
// PulseAudio with two null sinks, "speakers" (the default) and "radio"; and,
// with no sound server, ALSA_CARD choosing between two cards.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dialog/sender.h"
#include "backends/alsa/alsa_wave_output.h"
#include "backends/alsa/sound_stream_name.h"
#include "backends/posix/posix_files.h"
#include "support/child_processes.h"
#include "support/no_devices.h"
#include "support/posted_messages.h"
#include "support/streamer_run.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quarn {
namespace {

using namespace platform;
using Variables = std::vector<std::pair<std::string, std::string>>;

std::vector<std::uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

bool holdsWhole(const std::vector<std::uint8_t>& all, const std::vector<std::uint8_t>& part) {
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

bool silent(const std::vector<std::uint8_t>& all) {
    return std::all_of(all.begin(), all.end(), [](std::uint8_t b) { return b == 0; });
}

using quarn::testing::spawn;
using quarn::testing::stop;

using quarn::testing::commandOutput;

// The environment of a start: every variable that names the stream or picks
// its output cleared, then the operator's own, then the program's names
// added as main() adds them.
void startWith(const Variables& operatorSet) {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name.starts_with("PULSE_PROP") || name.starts_with("PIPEWIRE_") ||
            name == "PULSE_SINK" || name == "ALSA_CARD" || name == "ALSA_PCM_CARD") {
            names.push_back(name);
        }
    }
    for (const std::string& name : names) {
        ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : operatorSet) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    nameSoundStreams(programStreamName());
}

// One second of 16-bit mono at 8000 samples a second.
const std::vector<std::uint8_t>& waveFile() {
    static const std::vector<std::uint8_t> file =
        quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 16000, 16000);
    return file;
}
std::vector<std::uint8_t> samples() {
    return {waveFile().begin() + 44, waveFile().end()};
}

// Plays the file through the program's ALSA back end as a Start does;
// `whilePlaying` runs once the first blocks are queued.
bool play(const std::string& path, const std::function<void()>& whilePlaying = {}) {
    quarn::testing::PostedMessages posted;
    quarn::testing::NoPorts ports;
    quarn::testing::NoChooser chooser;
    PosixFiles files;
    AlsaWaveOutput output(posted, std::make_unique<AlsaApi>());
    Platform platform{posted, ports, files, chooser, output};
    const quarn::testing::StreamerRun run =
        quarn::testing::runStreamer(posted, platform, path, [&](Sender&) {
            if (whilePlaying) {
                whilePlaying();
            }
        });
    return run.openResult == MMSYSERR_NOERROR && run.closed;
}

// The private folders of a test's HOME: ALSA, libpulse and PulseAudio find
// their configuration and sockets there and nowhere else.
void useHome(const quarn::testing::TempDir& home) {
    ::setenv("HOME", home.root().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.root().c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", home.path("run").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // ALSA keeps the configuration it read first for the whole process
    // (files, and what its hooks found): a suite's own must be read anew.
    snd_config_update_free_global();
}

class TwoSinks : public ::testing::Test {
protected:
    static quarn::testing::TempDir& home() {
        static quarn::testing::TempDir dir;
        return dir;
    }
    static std::string server() { return "unix:" + home().path("native"); }
    static bool answers() {
        return std::system(("pactl --server=" + server() + " info >/dev/null 2>&1").c_str()) == 0;
    }
    static void SetUpTestSuite() {
        useHome(home());
        // The first sink loaded is the server's default, as the desktop's
        // speakers are.
        daemon_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                         "--disallow-exit", "--use-pid-file=no",
                         "--load=module-native-protocol-unix socket=" + home().path("native") +
                             " auth-anonymous=1",
                         "--load=module-null-sink sink_name=speakers rate=8000 channels=1 "
                         "format=s16le norewinds=1",
                         "--load=module-null-sink sink_name=radio rate=8000 channels=1 "
                         "format=s16le norewinds=1"});
        ::setenv("PULSE_SERVER", server().c_str(), 1);
        for (int i = 0; i < 100 && !answers(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static void TearDownTestSuite() { stop(daemon_); }
    void SetUp() override {
        useHome(home());
        ::setenv("PULSE_SERVER", server().c_str(), 1);
        if (!answers()) {
            GTEST_SKIP() << "the PulseAudio daemon did not start";
        }
    }
    pid_t record(const std::string& sink, const std::string& captured) {
        return spawn({"parec", "--server=" + server(), "-d", sink + ".monitor", "--raw",
                      "--format=s16le", "--rate=8000", "--channels=1", "--latency-msec=50"},
                     captured);
    }
    static pid_t daemon_;
    quarn::testing::TempDir dir;
};
pid_t TwoSinks::daemon_ = -1;

// The value of KEY in `pactl list sink-inputs`, "" when it is not there.
std::string property(const std::string& listing, const std::string& key) {
    const std::string start = key + " = \"";
    const auto at = listing.find(start);
    if (at == std::string::npos) {
        return "";
    }
    const auto from = at + start.size();
    return listing.substr(from, listing.find('"', from) - from);
}

TEST_F(TwoSinks, TheStreamPlaysOnTheSinkThatPulseSinkNames) {
    const struct {
        const char* what;
        Variables operatorSet;
        const char* heardOn;
        const char* silentOn;
    } cases[] = {
        {"no PULSE_SINK: the server's default", {}, "speakers", "radio"},
        {"PULSE_SINK for one start", {{"PULSE_SINK", "radio"}}, "radio", "speakers"},
    };
    const std::string path = dir.write("one.wav", waveFile());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startWith(c.operatorSet);
        const std::string heard = dir.path("heard.raw");
        const std::string other = dir.path("other.raw");
        const pid_t heardRecorder = record(c.heardOn, heard);
        const pid_t otherRecorder = record(c.silentOn, other);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(play(path));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop(heardRecorder);
        stop(otherRecorder);
        EXPECT_TRUE(holdsWhole(bytesOf(heard), samples()))
            << "the file's samples are not whole on " << c.heardOn;
        EXPECT_FALSE(bytesOf(other).empty()) << c.silentOn << "'s monitor was recorded";
        EXPECT_TRUE(silent(bytesOf(other))) << "nothing but silence on " << c.silentOn;
    }
}

// What the server lists for the stream while it plays, which is what
// pavucontrol and a desktop's sound settings show and key their memory of
// its device on; an operator's own settings win over the program's.
TEST_F(TwoSinks, TheSoundSettingsListTheStreamByTheProgramsName) {
    const struct {
        const char* what;
        Variables operatorSet;
        const char* name;
        const char* icon;
        const char* role;
    } cases[] = {
        {"the program's names", {}, "QUARN sender", "quarn-sender", "production"},
        {"the operator's own name",
         {{"PULSE_PROP_OVERRIDE_application.name", "2 m beacon"}},
         "2 m beacon",
         "quarn-sender",
         "production"},
        {"the operator's own role and icon",
         {{"PULSE_PROP", "media.role=phone"}, {"PULSE_PROP_application.icon_name", "radio"}},
         "QUARN sender",
         "radio",
         "phone"},
    };
    const std::string path = dir.write("one.wav", waveFile());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startWith(c.operatorSet);
        std::string listing;
        EXPECT_TRUE(play(path, [&] {
            for (int i = 0; i < 40 && listing.find("Sink Input") == std::string::npos; ++i) {
                listing = commandOutput("pactl --server=" + server() + " list sink-inputs");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }));
        ASSERT_NE(listing.find("Sink Input"), std::string::npos) << "no stream while playing";
        EXPECT_EQ(property(listing, "application.name"), c.name) << listing;
        EXPECT_EQ(property(listing, "application.icon_name"), c.icon);
        EXPECT_EQ(property(listing, "media.role"), c.role);
        EXPECT_EQ(property(listing, "media.name"), "ALSA Playback");
    }
}

// A machine with no sound server: ALSA's default PCM is the card that
// ALSA_CARD (or ALSA_PCM_CARD) names, and the first card without either.
// There is no hardware here, so this HOME's configuration stands in for the
// cards: each writes what it plays to a file, and "default" reads the card's
// name as /usr/share/alsa/pcm/default.conf does.
class NoSoundServer : public ::testing::Test {
protected:
    static quarn::testing::TempDir& home() {
        static quarn::testing::TempDir dir;
        return dir;
    }
    static std::string cardFile(const std::string& card) { return home().path(card + ".raw"); }
    static void SetUpTestSuite() {
        std::ofstream config(home().path(".asoundrc"));
        config << "pcm.!default {\n"
                  "  @args [ CARD ]\n"
                  "  @args.CARD {\n"
                  "    type string\n"
                  "    default {\n"
                  "      @func getenv\n"
                  "      vars [ ALSA_PCM_CARD ALSA_CARD ]\n"
                  "      default { @func refer name defaults.pcm.card }\n"
                  "    }\n"
                  "  }\n"
                  "  type empty\n"
                  "  slave.pcm { @func concat strings [ \"card_\" $CARD ] }\n"
                  "}\n";
        for (const char* card : {"0", "Radio"}) {
            config << "pcm.card_" << card << " {\n  type file\n  slave.pcm null\n  file \""
                   << cardFile(card) << "\"\n  format raw\n  truncate true\n}\n";
        }
    }
    void SetUp() override {
        useHome(home());
        // Where libpulse would look for a server, none answers; ALSA's
        // pulse hook then leaves "default" to the configuration.
        ::setenv("PULSE_SERVER", ("unix:" + home().path("nobody-listens")).c_str(), 1);
    }
    quarn::testing::TempDir dir;
};

TEST_F(NoSoundServer, AlsaCardPicksTheCardThatDefaultOpens) {
    const struct {
        const char* what;
        Variables operatorSet;
        const char* heardOn;
        const char* silentOn;
    } cases[] = {
        {"no ALSA_CARD: the first card", {}, "0", "Radio"},
        {"ALSA_CARD names the radio's card", {{"ALSA_CARD", "Radio"}}, "Radio", "0"},
    };
    const std::string path = dir.write("one.wav", waveFile());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* card : {"0", "Radio"}) {
            std::filesystem::remove(cardFile(card));
        }
        startWith(c.operatorSet);
        EXPECT_TRUE(play(path));
        EXPECT_EQ(bytesOf(cardFile(c.heardOn)), samples()) << "card " << c.heardOn;
        EXPECT_FALSE(std::filesystem::exists(cardFile(c.silentOn)))
            << "card " << c.silentOn << " was opened";
    }
}

}  // namespace
}  // namespace quarn
