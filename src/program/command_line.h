// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of an unattended station: what an operator would do in
// the window at every start (choose the file, set the port, type the
// interval, press Start), given once, and whether to run with no window.
// Parsing only: nothing here opens a file, a port or a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

struct CommandLine {
    std::optional<std::string> file;      // --file PATH
    std::optional<std::string> port;      // --port N or --port /dev/PATH
    std::optional<std::string> interval;  // --interval SECONDS
    bool start = false;                   // --start
    // Where the audio goes: "pulse" (a sound server's own protocol: PulseAudio,
    // or PipeWire through pipewire-pulse) or "alsa"; none: ALSA's default output.
    std::optional<std::string> sound;  // --sound pulse|alsa
    std::optional<std::string> sink;   // --sink NAME, as `pactl list short sinks` names it
    bool headless = false;             // --headless

    // How the transmitter is keyed, beyond what the window offers; none
    // given: both lines of the serial port, as the window keys.
    std::optional<std::string> ptt;       // --ptt serial|rigctld[:HOST:PORT]|cm108[:PATH][:GPIO]
    std::optional<std::string> pttLines;  // --ptt-lines LIST, as the serial back end reads it
    std::uint32_t txDelayMs = 0;          // --tx-delay MS: keyed this long before the audio
    std::uint32_t txTailMs = 0;           // --tx-tail MS: and this long after it
    bool align = false;                   // --align: on whole multiples of the interval
    std::optional<std::string> cwId;      // --cw-id CALL, in Morse after the message
    std::int32_t cwWpm = 20;              // --cw-wpm N
    bool cwFast = false;                  // --cw-fast: above 20 words per minute
    std::int32_t cwToneHz = 800;          // --cw-tone HZ
    std::uint32_t cwIdEverySec = 0;       // --cw-id-every SECONDS; 0: every transmission
    // A termination signal during a transmission waits this long at most
    // for its end, then cuts it.
    std::uint32_t endWaitSec = 30;  // --end-wait SECONDS
    // Only bring the key these options name to idle, as after the program.
    bool releaseKey = false;  // --release-key
    bool help = false;        // --help
    bool version = false;     // --version

    // --tx-timeout SECONDS: the longest keyed span whatever the file says
    // (a repeater's transmit time-out timer); none: the file's length bounds it.
    std::optional<std::uint32_t> txTimeoutSec;

    // Whether any option acts on the window.
    bool actsOnWindow() const { return file || port || interval || start || keysByPeer(); }
    // --ptt names a keying method with a name of its own (rigctld, cm108).
    bool keysByPeer() const { return ptt && *ptt != "serial"; }
    // What keys the transmitter, as the port box and the keying back end
    // take it: the --ptt method's name, or --port's number or path.
    std::optional<std::string> keyingPort() const { return keysByPeer() ? ptt : port; }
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
