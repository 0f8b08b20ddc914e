// SPDX-License-Identifier: GPL-3.0-or-later
// Which of a serial port's two modem-control outputs key the transmitter,
// and how, as stations wire them: a line keys when asserted (the usual
// interface), keys when deasserted (an inverting transistor stage: asserted
// while idle), or is not wired and stays deasserted.
//
// The program keeps setting its own logical lines, DTR and RTS on to key and
// off to unkey; PosixSerialPorts maps each to the physical line with this.
// An option's text names them: "dtr,rts" (the default: both key when
// asserted), "rts", "dtr,-rts" ("-" for an inverted line).
//
// Threads: a plain value.
#pragma once

#include <string>
#include <string_view>

#include "backends/posix/keying_guard.h"

namespace quarn::platform {

enum class LineUse {
    Unused,    // always deasserted; the program's setting of it is ignored
    Keyed,     // asserted while keyed
    Inverted,  // asserted while idle, deasserted while keyed
};

struct PttLines {
    LineUse dtr = LineUse::Keyed;
    LineUse rts = LineUse::Keyed;

    // TIOCM_DTR and TIOCM_RTS bits below: logical ones as the program sets
    // them, physical ones as the port's lines stand.

    // The lines in use (not Unused).
    int chosen() const;
    bool anyInverted() const;
    // The physical lines for the program's logical ones.
    int physical(int logical) const;
    // The program's logical lines read back from the physical ones; an
    // unused line reads as the program last set it (`lastSet`).
    int logical(int physical, int lastSet) const;
    // The physical lines while unkeyed, and while keyed.
    int idle() const { return physical(0); }
    int keyed() const { return physical(TIOCM_DTR | TIOCM_RTS); }
    // What the guard and the crash handler do to unkey: every line that is
    // deasserted when idle is cleared, every other one set.
    IdleAction idleAction() const;
    // As the option names it: "dtr,rts", "-rts", "dtr,-rts".
    std::string text() const;

    bool operator==(const PttLines&) const = default;
};

struct ParsedPttLines {
    PttLines lines;     // with an error: none in use
    std::string error;  // one line for the operator; empty when the list is good
};

// The text of --ptt-lines: a comma-separated list of "dtr" and "rts", each
// at most once and each optionally preceded by "-" (inverted); a line not
// named is unused. An empty list, another word or a line named twice is an
// error.
ParsedPttLines parsePttLines(std::string_view list);

}  // namespace quarn::platform
