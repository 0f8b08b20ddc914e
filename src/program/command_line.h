// The command line of an unattended station: what an operator would do in
// the window at every start (choose the file, set the port, type the
// interval, press Start), given once, and whether to run with no window.
// Parsing only: nothing here opens a file, a port or a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarn {

struct CommandLine {
    std::optional<std::string> file;      // --file PATH
    std::optional<std::string> port;      // --port N
    std::optional<std::string> interval;  // --interval SECONDS
    bool start = false;                   // --start
    // Where the audio goes: "pulse" (a sound server's own protocol: PulseAudio,
    // or PipeWire through pipewire-pulse) or "alsa"; none: ALSA's default output.
    std::optional<std::string> sound;  // --sound pulse|alsa
    std::optional<std::string> sink;   // --sink NAME, as `pactl list short sinks` names it
    bool headless = false;             // --headless
    bool help = false;                 // --help
    bool version = false;              // --version

    // Whether any option acts on the window.
    bool actsOnWindow() const { return file || port || interval || start; }
};

struct ParsedCommandLine {
    CommandLine options;
    std::string error;  // one line for the operator; empty when the usage is good
};

// GNU style: "--name VALUE" or "--name=VALUE", an unambiguous abbreviation of
// a name, "--" before nothing else. `arguments` leaves out the program's name.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The synopsis and one line for each option, ending in a newline.
std::string usageText();

}  // namespace quarn
