#include "program/command_line.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace quarn {

namespace {

enum class Option { File, Port, Interval, Start, Sound, Sink, Headless, Help, Version };

struct OptionRow {
    std::string_view name;
    Option option;
    bool takesValue;
};

constexpr std::array<OptionRow, 9> OPTIONS = {{
    {"file", Option::File, true},
    {"port", Option::Port, true},
    {"interval", Option::Interval, true},
    {"start", Option::Start, false},
    {"sound", Option::Sound, true},
    {"sink", Option::Sink, true},
    {"headless", Option::Headless, false},
    {"help", Option::Help, false},
    {"version", Option::Version, false},
}};

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whole seconds, or seconds with a decimal fraction, as the interval box reads them.
bool isSeconds(std::string_view text) {
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) {
        return allDigits(text);
    }
    return allDigits(text.substr(0, point)) && allDigits(text.substr(point + 1));
}

// The row that `name` names exactly or is the start of no other; null and
// the error otherwise.
const OptionRow* findOption(std::string_view name, std::string& error) {
    const OptionRow* found = nullptr;
    int matches = 0;
    for (const OptionRow& row : OPTIONS) {
        if (row.name == name) {
            return &row;
        }
        if (!name.empty() && row.name.substr(0, name.size()) == name) {
            found = &row;
            ++matches;
        }
    }
    if (matches == 1) {
        return found;
    }
    error = std::string(matches == 0 ? "unknown option '--" : "ambiguous option '--") +
            std::string(name) + "'";
    return nullptr;
}

std::string checkValue(Option option, const std::string& value) {
    if (option == Option::Port && !allDigits(value)) {
        return "--port takes the number of a COM port, not '" + value + "'";
    }
    if (option == Option::Interval && !isSeconds(value)) {
        return "--interval takes a number of seconds, not '" + value + "'";
    }
    if (option == Option::Sound && value != "pulse" && value != "alsa") {
        return "--sound takes pulse or alsa, not '" + value + "'";
    }
    return {};
}

void apply(CommandLine& options, Option option, const std::string& value) {
    switch (option) {
        case Option::File:
            options.file = value;
            break;
        case Option::Port:
            options.port = value;
            break;
        case Option::Interval:
            options.interval = value;
            break;
        case Option::Start:
            options.start = true;
            break;
        case Option::Sound:
            options.sound = value;
            break;
        case Option::Sink:
            options.sink = value;
            break;
        case Option::Headless:
            options.headless = true;
            break;
        case Option::Help:
            options.help = true;
            break;
        case Option::Version:
            options.version = true;
            break;
    }
}

// Takes the option at arguments[i] (and its value, moving i past it) into
// `options`; the error, or empty.
std::string takeOption(const std::vector<std::string>& arguments, std::size_t& i,
                       CommandLine& options) {
    const std::string& argument = arguments[i];
    if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
        return argument.size() > 1 && argument[0] == '-' ? "unknown option '" + argument + "'"
                                                         : "unexpected argument '" + argument + "'";
    }
    const std::size_t equals = argument.find('=');
    const std::string_view name = std::string_view(argument).substr(
        2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::string error;
    const OptionRow* row = findOption(name, error);
    if (row == nullptr) {
        return error;
    }
    const std::string spelled = "--" + std::string(row->name);
    std::string value;
    if (row->takesValue) {
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        }
        if (value.empty()) {
            return "option '" + spelled + "' needs a value";
        }
        error = checkValue(row->option, value);
        if (!error.empty()) {
            return error;
        }
    } else if (equals != std::string::npos) {
        return "option '" + spelled + "' takes no value";
    }
    apply(options, row->option, value);
    return {};
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    ParsedCommandLine parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--") {
            if (i + 1 < arguments.size()) {
                parsed.error = "unexpected argument '" + arguments[i + 1] + "'";
                return parsed;
            }
            break;
        }
        parsed.error = takeOption(arguments, i, parsed.options);
        if (!parsed.error.empty()) {
            return parsed;
        }
    }
    if (parsed.options.start && !parsed.options.file) {
        parsed.error = "--start needs --file: there is nothing to transmit";
    }
    return parsed;
}

std::string usageText() {
    return "Usage: quarn-sender [--file PATH] [--port N] [--interval SECONDS] [--start]\n"
           "                    [--sound pulse|alsa] [--sink NAME] [--headless] [--help]\n"
           "                    [--version]\n"
           "Transmits a WAV file through a radio transmitter keyed by a serial port's\n"
           "DTR and RTS lines, again and again. Without options the window opens as\n"
           "always; each option does what an operator does in it, in this order:\n"
           "  --file PATH          choose PATH with \"...\"\n"
           "  --port N             type N in the port box and press \"Set comport\"\n"
           "  --interval SECONDS   type SECONDS in the interval box\n"
           "  --start              press Start once the window is shown (needs --file)\n"
           "  --sound pulse|alsa   play through the sound server's own protocol (PulseAudio,\n"
           "                       or PipeWire's pulse server; the default when one answers)\n"
           "                       or through ALSA's default output\n"
           "  --sink NAME          the sound server's sink to play to (pactl list short sinks)\n"
           "  --headless           run with no window and no display; boxes go to the log\n"
           "  --help               print this and exit\n"
           "  --version            print the version and exit\n"
           "Exit status: 0, or 1 when no display is found, or 2 for bad usage.\n";
}

}  // namespace quarn
