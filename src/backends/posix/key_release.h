// SPDX-License-Identifier: GPL-3.0-or-later
// The key brought to idle after the program, whatever ended it: the user
// unit runs `quarn-sender --release-key` with its own options as its
// ExecStopPost, once the service manager is done with the program. At the
// end of its stop time-out the manager kills every process of the unit at
// once, the keying guard with the program, so nothing of the program's own
// unkeys then; an inverted line, rigctld and a CM108 pin stay keyed, and the
// port's lock file stays behind.
//
// Each method as the options name it:
// - a serial port: opened as the program opens it (a port that a live
//   process holds is refused, a stale lock file of a dead one goes), which
//   sets the idle pattern of --ptt-lines and HUPCL as chosen, and closed
//   again, which removes the lock file. Every open of a serial device
//   raises its lines for a moment, so a port that was let go of (the
//   program or its guard removed its lock file, as they do at every close
//   and take-over) is not opened again; where no lock folder is writable
//   nothing can tell, and the port is opened.
// - rigctld: its key read with "t", and "T 0" sent where it is not 0.
// - a CM108 GPIO: opened, which writes the idle report, and closed.
//
// Threads: the program's one thread, with nothing else of the program running.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "backends/posix/ptt_lines.h"

namespace quarn::platform {

// Brings the key that `name` reaches (a COM name, a device path, "rigctld..."
// or "cm108...", as the program opens it) to idle, saying so in the log.
// True when the key is down: released here, or let go of already; false
// when it could not be reached or set (the log says why).
bool releaseKey(const std::string& name, const PttLines& lines,
                const std::vector<std::filesystem::path>& lockFolders = {"/run/lock", "/var/lock"});

}  // namespace quarn::platform
