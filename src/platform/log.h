// SPDX-License-Identifier: GPL-3.0-or-later
// The program's log: one line to stderr for each thing an operator may want
// to read afterwards (under systemd the journal collects it). Never a file of
// the program's own, never a box: what the window shows stays as it is.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quarn::platform {

// How much a line matters to whoever reads the log; the journal keeps it as
// the line's priority (journalctl -p warning shows the first two).
enum class Severity { Error, Warning, Info };

// Writes one line and a newline in one call, so that lines from the worker
// threads and the program's thread never interleave. Safe from any thread;
// a failed write is ignored (there is nowhere left to report it).
//   stderr is the journal:   "<3>quarn-sender: TEXT" (<4> a warning, <6> info),
//                            the priority prefix journald reads and takes off;
//   anywhere else:           "quarn-sender: 2026-12-21 20:10:30.893 TEXT",
//                            the local time it was written.
// Whatever TEXT holds (a file name, a daemon's answer, a library's words),
// the line stays one line of readable UTF-8, as loggableText writes it.
void logLine(Severity severity, std::string_view text);
// An Info line.
void logLine(std::string_view text);

// A command line's error, as other tools write it: "quarn-sender: TEXT" with
// no time (the journal's "<3>" before it where stderr is the journal), then
// "Try 'quarn-sender --help' for more information.".
void badUsageLines(std::string_view text);

// TEXT as one line of UTF-8 that says every byte: a backslash doubled; a
// newline, tab and carriage return as \n, \t, \r; any other control
// character (DEL and those of Unicode's 0x80 to 0x9F included) and every
// byte that is not part of a UTF-8 character as \xNN. So a file name with
// a newline cannot make a line of its own, one with an escape sequence
// cannot move a terminal's cursor, and the journal (and the service
// manager's status) take the line as text: both refuse what is not UTF-8.
std::string loggableText(std::string_view text);

// Whether stderr is the journal is asked of `check` at the next line, once;
// every line after it keeps the answer. Without a check (nullptr, or never
// set) no stream is the journal. main sets the POSIX back end's before
// anything logs; a test sets it again after pointing stderr elsewhere. Not
// while another thread logs.
void setJournalCheck(bool (*check)());

// Lines of a condition that may last, told again at every interval (a file
// with nothing to play, a transmission that runs over its slots): a line
// that comes again unchanged is written once, and once more with how often
// it came meanwhile when another line comes, or at end(). Each at the
// severity it came with.
class FoldedLines {
public:
    void write(Severity severity, const std::string& text);
    // The condition is over (what failed goes out again, the program ends).
    void end();

private:
    std::string last_;
    Severity severity_ = Severity::Info;
    unsigned long long repeats_ = 0;
};

// The local time as the log writes it: "2026-12-21 20:10:30.893", or
// "20:10:30.893" without the date.
std::string logTime(std::chrono::system_clock::time_point at, bool withDate = true);

}  // namespace quarn::platform
