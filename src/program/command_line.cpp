// SPDX-License-Identifier: GPL-3.0-or-later
#include "program/command_line.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string_view>

#include "devices/morse_identification.h"
#include "text/number_text.h"

namespace quarn {

namespace {

// Turns the argument list into a CommandLine and an error text, which is empty on success. For
// each option, takeOption finds its row in OPTIONS, has checkValue judge the value and only then
// lets apply store it. Once the arguments are used up, checkTogether judges the combinations,
// which has to wait because options may come in any order. The `seen` list carries what was typed
// from the one to the other. The first error ends the parsing, and errors are returned as text,
// not printed.
enum class Option {
    File,
    Port,
    Interval,
    Start,
    Sound,
    Sink,
    Headless,
    Ptt,
    PttLines,
    TxDelay,
    TxTail,
    Align,
    CwId,
    CwWpm,
    CwFast,
    CwTone,
    CwIdEvery,
    TxTimeout,
    EndWait,
    ReleaseKey,
    Help,
    Version
};

struct OptionRow {
    std::string_view name;
    Option option;
    // Decides how takeOption reads the argument: with true the value follows "=" or is the next
    // argument, with false a "=" is an error.
    bool takesValue;
};

// A new option needs a row here, an enumerator, a case in apply and, if its values are limited, a
// check in checkValue. The order of the rows does not affect the lookup, but a new name can make
// an abbreviation ambiguous that used to work.
constexpr std::array<OptionRow, 22> OPTIONS = {{
    {"file", Option::File, true},
    {"port", Option::Port, true},
    {"interval", Option::Interval, true},
    {"start", Option::Start, false},
    {"sound", Option::Sound, true},
    {"sink", Option::Sink, true},
    {"headless", Option::Headless, false},
    {"ptt", Option::Ptt, true},
    {"ptt-lines", Option::PttLines, true},
    {"tx-delay", Option::TxDelay, true},
    {"tx-tail", Option::TxTail, true},
    {"align", Option::Align, false},
    {"cw-id", Option::CwId, true},
    {"cw-wpm", Option::CwWpm, true},
    {"cw-fast", Option::CwFast, false},
    {"cw-tone", Option::CwTone, true},
    {"cw-id-every", Option::CwIdEvery, true},
    {"tx-timeout", Option::TxTimeout, true},
    {"end-wait", Option::EndWait, true},
    {"release-key", Option::ReleaseKey, false},
    {"help", Option::Help, false},
    {"version", Option::Version, false},
}};

// The one-letter spellings, as other tools have them.
struct ShortOptionRow {
    // Held with its dash, because takeOption compares it with the whole argument; `name` likewise
    // keeps its two dashes, unlike the names in OPTIONS.
    std::string_view letter;
    std::string_view name;
};

constexpr std::array<ShortOptionRow, 2> SHORT_OPTIONS = {{
    {"-h", "--help"},
    {"-V", "--version"},
}};

// A day: a transmit time-out is minutes at most; a day still bounds a
// transmission that nothing else would.
constexpr std::uint32_t LONGEST_TX_TIMEOUT_SEC = 86400;

// Signs, spaces and empty text fail, so "-1", "+5" and "" are refused wherever a number is read
// through this. Comparing the characters directly keeps the locale out of it.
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
    // Both sides of the first point need digits: "1.5" passes, while ".5", "5." and "1.2.3" do
    // not, the last because "2.3" is not all digits.
    return allDigits(text.substr(0, point)) && allDigits(text.substr(point + 1));
}

// The row that `name` names exactly or is the start of no other; null and
// the error otherwise.
const OptionRow* findOption(std::string_view name, std::string& error) {
    const OptionRow* found = nullptr;
    int matches = 0;
    for (const OptionRow& row : OPTIONS) {
        // An exact name wins at once, even when it also begins a longer one. Without this, "ptt"
        // would be ambiguous with "ptt-lines" and "cw-id" with "cw-id-every".
        if (row.name == name) {
            return &row;
        }
        // A prefix match does not end the loop, since a later row may match exactly or make the
        // prefix ambiguous: "tx-t" fits both tx-tail and tx-timeout, while "tx-d" fits tx-delay
        // alone. An empty name, as in "--=x", is kept from matching every row.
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

// A whole number of at most `top`, as decimal digits; none otherwise.
std::optional<std::uint32_t> wholeUpTo(std::string_view text, std::uint32_t top) {
    // Ten digits are enough for the largest 32-bit number, and the most they can say, 9999999999,
    // fits the 64-bit sum, so the loop cannot overflow. Leading zeros count towards the ten.
    if (!allDigits(text) || text.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= top ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value))
                        : std::nullopt;
}

// rigctld's address after "rigctld:": HOST:PORT, HOST a name or an address
// ([...] for IPv6), PORT 1 to 65535.
bool isHostAndPort(std::string_view text) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:4532"
    // splits into "[::1]" and "4532". A colon in first place means an empty host, and refusing it
    // here lets front() and back() below rely on at least one character.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    const std::optional<std::uint32_t> port = wholeUpTo(text.substr(colon + 1), 65535);
    const std::string_view host = text.substr(0, colon);
    const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
    // An IPv6 address without brackets fails here: "::1:4532" leaves the host "::1", which still
    // holds colons.
    const bool plain = host.find_first_of("[]:/ ") == std::string_view::npos;
    return port && *port > 0 && (bracketed || plain);
}

// cm108's choice after "cm108:": a hidraw path, a GPIO from 1 to 8, or both.
bool isCm108Choice(std::string_view text) {
    // wholeUpTo accepts 0, so the lower bound needs its own test.
    const auto isGpio = [](std::string_view gpio) {
        const std::optional<std::uint32_t> n = wholeUpTo(gpio, 8);
        return n && *n >= 1;
    };
    // A leading slash is what tells a path from a GPIO number. Empty text goes to isGpio and fails
    // there, so "cm108:" with nothing after it is refused.
    if (text.empty() || text.front() != '/') {
        return isGpio(text);
    }
    const std::size_t colon = text.rfind(':');
    // With a colon, the path before it must be more than the bare slash and the rest must be a
    // GPIO: "/dev/hidraw0:3" passes, "/:3" and "/dev/hidraw0:9" do not. Only the form is judged;
    // the path is not opened.
    return colon == std::string_view::npos ? text.size() > 1
                                           : colon > 1 && isGpio(text.substr(colon + 1));
}

bool isPttMethod(std::string_view value) {
    if (value == "serial" || value == "rigctld" || value == "cm108") {
        return true;
    }
    // Taking the first 8 characters of a shorter value just gives the whole value, so short text
    // is simply unequal. The substr(8) inside runs only after the prefix has matched, when the
    // position is sure to exist.
    if (value.substr(0, 8) == "rigctld:") {
        return isHostAndPort(value.substr(8));
    }
    return value.substr(0, 6) == "cm108:" && isCm108Choice(value.substr(6));
}

// Returns the message for a value the option does not take, or empty text when it may be stored.
// The value must not be empty, since front() is called on it; takeOption sees to that. Options
// with no test here, such as --file, --sink and --ptt-lines, are passed on as typed.
std::string checkValue(Option option, const std::string& value) {
    if (option == Option::Port && !allDigits(value) && value.front() != '/') {
        return "--port takes the number of a COM port or a device path, not '" + value + "'";
    }
    if (option == Option::Ptt && !isPttMethod(value)) {
        return "--ptt takes serial, rigctld[:HOST:PORT] or cm108[:/dev/hidrawN][:GPIO], not '" +
               value + "'";
    }
    if ((option == Option::TxDelay || option == Option::TxTail) && !wholeUpTo(value, 10000)) {
        return std::string(option == Option::TxDelay ? "--tx-delay" : "--tx-tail") +
               " takes milliseconds from 0 to 10000, not '" + value + "'";
    }
    if (option == Option::CwId) {
        // A call sign, not a message: the identification is made whole in memory.
        constexpr std::size_t LONGEST_CALL = 40;
        // Tested before morseCallError, so an overlong value gets the message about length
        // whatever characters it holds.
        if (value.size() > LONGEST_CALL) {
            return "--cw-id takes a call sign of at most 40 characters";
        }
        if (const std::optional<std::string> error = morseCallError(value)) {
            return *error;
        }
    }
    if (option == Option::CwWpm) {
        // The upper bound comes first, so the cast to a signed number cannot change the value. A
        // speed such as 25 passes here; whether it also needs --cw-fast is left to checkTogether,
        // as that option may come later.
        const std::optional<std::uint32_t> wpm = wholeUpTo(value, FASTEST_CW_WPM);
        if (!wpm || !isMorseSpeed(static_cast<std::int32_t>(*wpm))) {
            return "--cw-wpm takes words per minute from " + std::to_string(SLOWEST_CW_WPM) +
                   " to " + std::to_string(FASTEST_CW_WPM) + ", not '" + value + "'";
        }
    }
    if (option == Option::CwTone) {
        const std::optional<std::uint32_t> hz = wholeUpTo(value, HIGHEST_CW_TONE_HZ);
        if (!hz || !isMorseTone(static_cast<std::int32_t>(*hz))) {
            return "--cw-tone takes a tone in Hz from " + std::to_string(LOWEST_CW_TONE_HZ) +
                   " to " + std::to_string(HIGHEST_CW_TONE_HZ) + ", not '" + value + "'";
        }
    }
    if (option == Option::CwIdEvery && !wholeUpTo(value, 86400)) {
        return "--cw-id-every takes seconds from 0 to 86400, not '" + value + "'";
    }
    if (option == Option::EndWait && !wholeUpTo(value, 86400)) {
        return "--end-wait takes seconds from 0 to 86400, not '" + value + "'";
    }
    // Must come before the range test that follows: it lets no minus sign through, so the lowest
    // 32-bit number cannot be something the user typed and can serve there as the mark of a value
    // out of range.
    if (option == Option::Interval && !isSeconds(value)) {
        return "--interval takes a number of seconds, not '" + value + "'";
    }
    // The interval box holds a signed 32-bit number of seconds: beyond it the
    // window would take the text as too short, and go on at 2 s.
    if (option == Option::Interval &&
        toInt32(parseNumber(value)) == std::numeric_limits<std::int32_t>::min()) {
        return "--interval takes seconds from 0 to 2147483647, not '" + value + "'";
    }
    if (option == Option::TxTimeout) {
        const std::optional<std::uint32_t> seconds = wholeUpTo(value, LONGEST_TX_TIMEOUT_SEC);
        // Zero seconds is refused here, although --end-wait and --cw-id-every accept it.
        if (!seconds || *seconds == 0) {
            return "--tx-timeout takes seconds from 1 to " +
                   std::to_string(LONGEST_TX_TIMEOUT_SEC) + ", not '" + value + "'";
        }
    }
    if (option == Option::Sound && value != "pulse" && value != "alsa") {
        return "--sound takes pulse or alsa, not '" + value + "'";
    }
    return {};
}

// Stores a value that checkValue has already accepted; it reports no errors itself. An option
// given twice simply overwrites, so the last one counts. The port and the interval stay text,
// which keeps a fraction such as "1.5" as typed.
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
        case Option::Ptt:
            options.ptt = value;
            break;
        case Option::PttLines:
            options.pttLines = value;
            break;
        case Option::TxDelay:
            // The limit has to equal the one in checkValue. If it were lower here, a value
            // accepted there would silently be stored as 0, since value_or is otherwise never
            // called on to supply one. The same goes for the other numbers below.
            options.txDelayMs = wholeUpTo(value, 10000).value_or(0);
            break;
        case Option::TxTail:
            options.txTailMs = wholeUpTo(value, 10000).value_or(0);
            break;
        case Option::Align:
            options.align = true;
            break;
        case Option::CwId:
            options.cwId = value;
            break;
        case Option::CwWpm:
            options.cwWpm = static_cast<std::int32_t>(wholeUpTo(value, FASTEST_CW_WPM).value_or(0));
            break;
        case Option::CwFast:
            options.cwFast = true;
            break;
        case Option::CwTone:
            options.cwToneHz =
                static_cast<std::int32_t>(wholeUpTo(value, HIGHEST_CW_TONE_HZ).value_or(0));
            break;
        case Option::CwIdEvery:
            options.cwIdEverySec = wholeUpTo(value, 86400).value_or(0);
            break;
        case Option::TxTimeout:
            // Takes the optional as it comes, without a fallback number; checkValue has already
            // ruled out both an empty result and 0.
            options.txTimeoutSec = wholeUpTo(value, LONGEST_TX_TIMEOUT_SEC);
            break;
        case Option::EndWait:
            options.endWaitSec = wholeUpTo(value, 86400).value_or(0);
            break;
        case Option::ReleaseKey:
            options.releaseKey = true;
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
                       CommandLine& options, std::vector<Option>& seen) {
    std::string argument = arguments[i];
    // A short spelling is replaced by its long one and then treated like any other option. Only
    // the whole argument counts, so letters run together, as in "-hV", end as an unknown option.
    for (const ShortOptionRow& row : SHORT_OPTIONS) {
        if (argument == row.letter) {
            argument = row.name;
        }
    }
    // Only the wording depends on the dash: "-x" is an unknown option, while "song.wav", a lone
    // "-" and an empty argument are unexpected arguments.
    if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
        return argument.size() > 1 && argument[0] == '-' ? "unknown option '" + argument + "'"
                                                         : "unexpected argument '" + argument + "'";
    }
    const std::size_t equals = argument.find('=');
    // For "--port=3" the equals sign is at 6, so 4 characters from position 2 give "port". The
    // view points into `argument`, which therefore must not change from here on.
    const std::string_view name = std::string_view(argument).substr(
        2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::string error;
    const OptionRow* row = findOption(name, error);
    if (row == nullptr) {
        return error;
    }
    // The full name from the table, so that the messages below name the option clearly when it was
    // abbreviated, as "--int" for --interval.
    const std::string spelled = "--" + std::string(row->name);
    std::string value;
    if (row->takesValue) {
        if (equals != std::string::npos) {
            // Only the first equals sign separates, so "--file=a=b" gives the value "a=b".
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like, which lets "--ptt-lines -rts"
            // work; by the same rule "--file --start" names a file "--start". Advancing `i`, a
            // reference to the caller's index, keeps the value from being read again as an option.
            value = arguments[++i];
        }
        // Covers three cases at once: no argument left, "--port=" with nothing after it, and an
        // empty next argument.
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
    // Reached only when every test has passed, so a refused value leaves `options` as it was.
    apply(options, row->option, value);
    seen.push_back(row->option);
    return {};
}

// The options that only mean something beside another.
std::string checkTogether(const CommandLine& options, const std::vector<Option>& seen) {
    // Asks whether the option was typed, which the stored numbers cannot tell: "--cw-wpm 20"
    // without --cw-id is refused although 20 is also the default.
    const auto given = [&](Option option) {
        return std::find(seen.begin(), seen.end(), option) != seen.end();
    };
    if (options.start && !options.file) {
        return "--start needs --file: there is nothing to transmit";
    }
    // This message and the next dereference options.ptt, so keysByPeer must be true only when
    // --ptt was given.
    if (options.keysByPeer() && options.port) {
        return "--port keys by a serial port; --ptt " + *options.ptt + " keys without one";
    }
    if (options.keysByPeer() && options.pttLines) {
        return "--ptt-lines chooses a serial port's lines; --ptt " + *options.ptt +
               " keys without one";
    }
    // The order of this list, not that of the command line, decides which option is named:
    // "--cw-fast --cw-tone 700" without --cw-id complains about --cw-tone.
    for (const auto& [option, name] :
         {std::pair{Option::CwWpm, "--cw-wpm"}, std::pair{Option::CwTone, "--cw-tone"},
          std::pair{Option::CwIdEvery, "--cw-id-every"}, std::pair{Option::CwFast, "--cw-fast"}}) {
        if (given(option) && !options.cwId) {
            return std::string(name) + " needs --cw-id: there is no call sign to send";
        }
    }
    constexpr std::int32_t USUAL_FASTEST_WPM = 20;
    // Exactly 20 passes without --cw-fast; 21 does not. Only the stored speed is compared, so of
    // several --cw-wpm options the last one decides.
    if (options.cwWpm > USUAL_FASTEST_WPM && !options.cwFast) {
        return "--cw-wpm " + std::to_string(options.cwWpm) +
               " is faster than 20 words per minute, the most an identification usually "
               "takes; add --cw-fast to send it so";
    }
    return {};
}

}  // namespace

// On an error, `options` still holds whatever was stored before it and checkTogether may not have
// run, so the result is usable only when `error` is empty. --help and --version are merely
// recorded: "--help --start" still fails for want of --file.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    ParsedCommandLine parsed;
    std::vector<Option> seen;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // Ends the options, and as the program takes no plain arguments, anything after it is an
        // error, even a known option. A "--" that directly follows an option wanting a value never
        // gets here, because takeOption has consumed it as that value.
        if (arguments[i] == "--") {
            if (i + 1 < arguments.size()) {
                parsed.error = "unexpected argument '" + arguments[i + 1] + "'";
                return parsed;
            }
            break;
        }
        parsed.error = takeOption(arguments, i, parsed.options, seen);
        if (!parsed.error.empty()) {
            return parsed;
        }
    }
    parsed.error = checkTogether(parsed.options, seen);
    return parsed;
}

// The ranges and defaults are typed into the text by hand, so a changed limit, such as
// LONGEST_TX_TIMEOUT_SEC or the 10000 ms of --tx-delay, has to be changed here as well. The pieces
// join into one string, so each line needs its own line end.
std::string usageText() {
    return "Usage: quarn-sender [--file PATH] [--port N] [--interval SECONDS] [--start]\n"
           "                    [--sound pulse|alsa] [--sink NAME] [--headless]\n"
           "                    [--ptt METHOD] [--ptt-lines LIST] [--tx-delay MS] [--tx-tail MS]\n"
           "                    [--align] [--cw-id CALL [--cw-wpm N] [--cw-fast] [--cw-tone HZ]\n"
           "                    [--cw-id-every SECONDS]] [--tx-timeout SECONDS]\n"
           "                    [--end-wait SECONDS] [--release-key] [-h|--help] [-V|--version]\n"
           "Transmits a WAV file through a radio transmitter keyed by a serial port's\n"
           "DTR and RTS lines, again and again. Without options the window opens as\n"
           "always; each option does what an operator does in it, in this order:\n"
           "  --file PATH          choose PATH with \"...\"\n"
           "  --port N|PATH        type N (or a device path, /dev/ttyUSB0) in the port box\n"
           "                       and press \"Set comport\"\n"
           "  --interval SECONDS   type SECONDS in the interval box\n"
           "  --start              press Start once the window is shown (needs --file)\n"
           "  --sound pulse|alsa   play through the sound server's own protocol (PulseAudio,\n"
           "                       or PipeWire's pulse server; the default when one answers)\n"
           "                       or through ALSA's default output\n"
           "  --sink NAME          the sound server's sink to play to (pactl list short sinks)\n"
           "  --headless           run with no window and no display; boxes go to the log\n"
           "The keying and what a transmission carries, beyond the window:\n"
           "  --ptt METHOD         serial (the port's lines, the default),\n"
           "                       rigctld[:HOST:PORT] (its T command; localhost:4532), or\n"
           "                       cm108[:/dev/hidrawN][:GPIO] (a USB sound interface's GPIO,\n"
           "                       3 unless given)\n"
           "  --ptt-lines LIST     which serial lines key: dtr, rts, or both (dtr,rts, the\n"
           "                       default); -rts or -dtr for a line asserted when idle\n"
           "  --tx-delay MS        key this long before the audio (0 to 10000, default 0)\n"
           "  --tx-tail MS         stay keyed this long after it (0 to 10000, default 0)\n"
           "  --align              start each transmission on a whole multiple of the\n"
           "                       interval from local midnight (600: :00, :10, :20 ...)\n"
           "  --cw-id CALL         send CALL in Morse after the message, in the same keyed span\n"
           "  --cw-wpm N           its speed in words per minute (5 to 20, default 20)\n"
           "  --cw-fast            let --cw-wpm go above 20, up to 60\n"
           "  --cw-tone HZ         its tone (100 to 3000, default 800)\n"
           "  --cw-id-every SECONDS  send it only when this long has passed since the last\n"
           "  --tx-timeout SECONDS  keyed at most this long, whatever the file says\n"
           "                       (1 to 86400; a transmission that reaches it is cut short)\n"
           "  --end-wait SECONDS   at a termination signal during a transmission, wait this\n"
           "                       long at most for it to end, then cut it (default 30)\n"
           "  --release-key        only bring the key that the other options name to idle\n"
           "                       (the lines, rigctld's T 0, the CM108 pin) and remove a\n"
           "                       stale lock, as after the program; the unit's ExecStopPost\n"
           "  -h, --help           print this and exit\n"
           "  -V, --version        print the version, copyright and licence and exit\n"
           "Exit status: 0, or 1 when no display is found (with --release-key: when the\n"
           "key could not be brought to idle), or 2 for bad usage.\n";
}

}  // namespace quarn
