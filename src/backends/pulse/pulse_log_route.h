// SPDX-License-Identifier: GPL-3.0-or-later
// libpulse writes its own complaints to stderr, bare ("Failed to load
// cookie file from cookie: Permission denied" at every connection, where the
// server lets the program in without a cookie all the same). They go to the
// program's log instead: "sound server library: TEXT", each text once, as a
// warning at most. Where libpulse fails the program, the program's own line
// says so as an error; the library's words are the background.
//
// libpulse keeps its logging to itself (pulsecore, no public header), so the
// functions are looked up by name in the loaded library; where one is
// missing, libpulse writes to stderr as before. The operator's PULSE_LOG_*
// variables still win.
//
// Threads: started on the program's thread before any libpulse call; one
// thread of its own reads the library's lines for as long as the program
// runs.
#pragma once

namespace quarn::platform {

// True when libpulse's lines now reach the log.
bool routePulseLog();

}  // namespace quarn::platform
