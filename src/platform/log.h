// The program's log: one line to stderr for each thing an operator may want
// to read afterwards (under systemd the journal collects it). Never a file of
// the program's own, never a box: what the window shows stays as it is.
#pragma once

#include <string_view>

namespace quarn::platform {

// Writes "quarn-sender: TEXT" and a newline in one call, so that lines from
// the worker threads and the program's thread never interleave. Safe from
// any thread; a failed write is ignored (there is nowhere left to report it).
void logLine(std::string_view text);

}  // namespace quarn::platform
