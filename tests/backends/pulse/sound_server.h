// SPDX-License-Identifier: GPL-3.0-or-later
// A private sound server for the pulse back end's tests, on a runtime
// folder of its own: PulseAudio with three null sinks as stations run them,
// or PipeWire as Debian 12's desktop runs it (pipewire, wireplumber and
// pipewire-pulse, on a private session bus). Started and stopped by process
// id; PULSE_SERVER names its socket for libpulse.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quarn::testing {

// The sinks a PulseAudio test server has.
// PLAIN: module-null-sink as it comes: 2 s of latency when idle, rewinds on.
// LOW: without rewinds, so at most 50 ms of latency.
// SLEEPY: suspended once idle for a second, resumed by a stream.
inline const char* const PLAIN = "plain";
inline const char* const LOW = "low";
inline const char* const SLEEPY = "sleepy";

class SoundServer {
public:
    enum class Kind { PulseAudio, PipeWire };

    explicit SoundServer(Kind kind) : kind_(kind) {}
    ~SoundServer() { stop(); }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Empty when it came up; otherwise why not.
    std::string start() {
        const std::string dir = dir_.root();
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir + "/xdg").c_str(), 1);
        if (kind_ == Kind::PulseAudio) {
            ::setenv("PULSE_RUNTIME_PATH", (dir + "/pulse-run").c_str(), 1);
        } else {
            ::unsetenv("PULSE_RUNTIME_PATH");  // pipewire-pulse would put its socket there
        }
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        ::unsetenv("PULSE_SINK");
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
        ::unsetenv("PIPEWIRE_REMOTE");
        std::filesystem::create_directories(dir + "/xdg");
        std::filesystem::permissions(dir + "/xdg", std::filesystem::perms::owner_all);
        return kind_ == Kind::PulseAudio ? startPulse() : startPipewire();
    }

    // A new PulseAudio on the same socket, after the old one was killed.
    std::string restart() {
        reapServer();
        return startPulse();
    }

    void signal(int number) const { ::kill(serverPid(), number); }
    // Kills the process that serves the pulse protocol and waits for it.
    void kill() {
        ::kill(serverPid(), SIGKILL);
        reapServer();
    }

    bool answers() const {
        return std::system(("pactl --server=" + address() + " info >/dev/null 2>&1").c_str()) == 0;
    }
    std::string address() const { return "unix:" + socket_; }
    std::string pactl(const std::string& arguments) const {
        return commandOutput("pactl --server=" + address() + " " + arguments + " 2>/dev/null");
    }
    // The sink's state as pactl lists it: RUNNING, IDLE or SUSPENDED.
    std::string sinkState(const std::string& sink) const {
        std::string text = pactl("list short sinks");
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            if (line.find("\t" + sink + "\t") != std::string::npos) {
                return line.substr(line.rfind('\t') + 1);
            }
            if (end == std::string::npos) {
                break;
            }
            at = end + 1;
        }
        return "";
    }
    bool waitForSinkState(const std::string& sink, const std::string& state,
                          std::chrono::milliseconds within) const {
        for (const auto until = std::chrono::steady_clock::now() + within;
             std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
            if (sinkState(sink) == state) {
                return true;
            }
        }
        return false;
    }
    Kind kind() const { return kind_; }
    // The sink that the tests play to, and its rate.
    const std::string& defaultSink() const { return defaultSink_; }
    std::uint32_t rate() const { return kind_ == Kind::PulseAudio ? 44100 : 48000; }

    void stop() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            if (*it > 0 && ::kill(*it, 0) == 0) {
                ::kill(*it, SIGCONT);
            }
            quarn::testing::stop(*it);
        }
        pids_.clear();
    }

private:
    pid_t serverPid() const { return pids_.empty() ? -1 : pids_.back(); }
    void reapServer() {
        if (!pids_.empty()) {
            int status = 0;
            ::waitpid(pids_.back(), &status, 0);
            pids_.pop_back();
        }
    }
    bool waitUntil(const std::function<bool()>& ready) const {
        for (int i = 0; i < 200; ++i) {
            if (ready()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string startPulse() {
        socket_ = dir_.path("native");
        const pid_t pid =
            spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit",
                   "--use-pid-file=no",
                   "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                   std::string("--load=module-null-sink sink_name=") + PLAIN,
                   std::string("--load=module-null-sink norewinds=1 sink_name=") + LOW,
                   std::string("--load=module-null-sink sink_name=") + SLEEPY,
                   "--load=module-suspend-on-idle timeout=1", "--load=module-stream-restore"});
        if (pid <= 0) {
            return "pulseaudio did not start";
        }
        pids_.push_back(pid);
        ::setenv("PULSE_SERVER", address().c_str(), 1);
        defaultSink_ = PLAIN;
        if (!waitUntil([&] { return answers(); })) {
            return "the PulseAudio daemon did not answer";
        }
        pactl(std::string("set-default-sink ") + PLAIN);
        return "";
    }

    std::string startPipewire() {
        const std::string dir = dir_.root();
        const std::string confDir = dir + "/config/pipewire/pipewire.conf.d";
        std::filesystem::create_directories(confDir);
        defaultSink_ = "speakers";
        std::ofstream(confDir + "/50-null-sink.conf")
            << "context.properties = {\n  default.clock.rate = 48000\n"
               "  default.clock.allowed-rates = [ 48000 ]\n}\n"
               "context.objects = [\n  { factory = adapter\n    args = {\n"
               "      factory.name = support.null-audio-sink\n"
               "      node.name = \"speakers\"\n      node.description = \"speakers\"\n"
               "      media.class = Audio/Sink\n      audio.rate = 48000\n"
               "      audio.channels = 2\n      audio.position = [ FL FR ]\n"
               "      object.linger = true\n    }\n  }\n]\n";
        const std::string bus = commandOutput(
            "dbus-daemon --session --fork --nopidfile --print-address=1 "
            "--print-pid=1 2>/dev/null");
        const std::size_t newline = bus.find('\n');
        if (newline == std::string::npos) {
            return "no session bus (dbus-daemon)";
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.substr(0, newline).c_str(), 1);
        pids_.push_back(static_cast<pid_t>(std::atoi(bus.c_str() + newline + 1)));
        for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
            const pid_t pid = spawn({program});
            if (pid <= 0) {
                return std::string(program) + " did not start";
            }
            pids_.push_back(pid);
            if (std::string(program) == "pipewire" &&
                !waitUntil([&] { return std::filesystem::exists(dir + "/xdg/pipewire-0"); })) {
                return "pipewire did not come up";
            }
        }
        socket_ = dir + "/xdg/pulse/native";
        ::setenv("PULSE_SERVER", address().c_str(), 1);
        // Ready once the pulse side names the null sink the default:
        // wireplumber has chosen it.
        if (!waitUntil([&] { return pactl("get-default-sink").find("speakers") == 0; })) {
            return "PipeWire did not come up with its null sink as the default";
        }
        return "";
    }

    Kind kind_;
    TempDir dir_;
    std::string socket_;
    std::string defaultSink_;
    std::vector<pid_t> pids_;  // the serving process last
};

}  // namespace quarn::testing
