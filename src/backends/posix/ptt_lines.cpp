// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/ptt_lines.h"

namespace quarn::platform {

namespace {

// Unused lines belong in this mask too, so that idleAction() clears them along with the keyed
// ones.
constexpr int BOTH = TIOCM_DTR | TIOCM_RTS;

struct Line {
    int bit;
    const char* name;
    LineUse PttLines::*use;
};
// The order here is the order text() writes, whatever order the option gave: "rts,dtr" comes back
// as "dtr,rts".
constexpr Line LINES[] = {{TIOCM_DTR, "dtr", &PttLines::dtr}, {TIOCM_RTS, "rts", &PttLines::rts}};

}  // namespace

int PttLines::chosen() const {
    int mask = 0;
    for (const Line& line : LINES) {
        mask |= this->*line.use != LineUse::Unused ? line.bit : 0;
    }
    return mask;
}

bool PttLines::anyInverted() const {
    return dtr == LineUse::Inverted || rts == LineUse::Inverted;
}

// With "dtr,-rts", both logical lines on give DTR alone, and both off give RTS alone.
int PttLines::physical(int logical) const {
    int bits = 0;
    for (const Line& line : LINES) {
        const bool on = (logical & line.bit) != 0;
        const LineUse use = this->*line.use;
        if ((use == LineUse::Keyed && on) || (use == LineUse::Inverted && !on)) {
            bits |= line.bit;
        }
    }
    return bits;
}

int PttLines::logical(int physical, int lastSet) const {
    int bits = 0;
    for (const Line& line : LINES) {
        const bool up = (physical & line.bit) != 0;
        const LineUse use = this->*line.use;
        // An unused line stays deasserted, so its physical state cannot tell what the program set.
        // With "rts", a physical RTS and a `lastSet` of both lines read back as both on.
        const bool on = use == LineUse::Unused  ? (lastSet & line.bit) != 0
                        : use == LineUse::Keyed ? up
                                                : !up;
        bits |= on ? line.bit : 0;
    }
    return bits;
}

// The two masks never overlap and together cover both lines: "dtr,-rts" clears DTR and sets RTS.
IdleAction PttLines::idleAction() const {
    return IdleAction::lines(BOTH & ~idle(), idle());
}

std::string PttLines::text() const {
    std::string text;
    for (const Line& line : LINES) {
        const LineUse use = this->*line.use;
        if (use != LineUse::Unused) {
            text += (text.empty() ? "" : ",") + std::string(use == LineUse::Inverted ? "-" : "") +
                    line.name;
        }
    }
    return text;
}

ParsedPttLines parsePttLines(std::string_view list) {
    ParsedPttLines parsed;
    // A default PttLines keys on both lines, so this is set first and every error return leaves
    // none in use.
    parsed.lines = PttLines{LineUse::Unused, LineUse::Unused};
    if (list.empty()) {
        parsed.error = "--ptt-lines: the list names no line: give dtr, rts, -dtr or -rts";
        return parsed;
    }
    PttLines named{LineUse::Unused, LineUse::Unused};
    // `<=` lets a trailing comma yield an empty last word, which is refused: "dtr," has size 4 and
    // starts its second word at 4. Without one, `start` ends at size + 1.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        const std::string_view word = list.substr(start, end - start);
        // Only one "-" is taken off, so "--dtr" looks up "-dtr" and is refused.
        const bool inverted = !word.empty() && word.front() == '-';
        const std::string_view name = inverted ? word.substr(1) : word;
        const Line* line = nullptr;
        for (const Line& each : LINES) {
            line = name == each.name ? &each : line;
        }
        if (line == nullptr) {
            parsed.error =
                "--ptt-lines: \"" + std::string(word) + "\" is not dtr, rts, -dtr or -rts";
            return parsed;
        }
        LineUse& use = named.*line->use;
        // Unused doubles as "not named yet", so "dtr,-dtr" is refused as well as "dtr,dtr".
        if (use != LineUse::Unused) {
            parsed.error = "--ptt-lines: \"" + std::string(word) + "\" names " + line->name +
                           " a second time: each line at most once";
            return parsed;
        }
        use = inverted ? LineUse::Inverted : LineUse::Keyed;
        start = end + 1;
    }
    parsed.lines = named;
    return parsed;
}

}  // namespace quarn::platform
