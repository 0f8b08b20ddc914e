// SPDX-License-Identifier: GPL-3.0-or-later
// Qt's own messages (a warning of QStandardPaths, a plugin that complains)
// go to the program's log, with its prefix and a severity, instead of
// reaching stderr bare.
//
// Threads: installed on the program's thread before Qt starts; the handler
// runs on whichever thread Qt reports from (the log is safe from any).
#pragma once

namespace quarn::platform {

// From here on, every message of Qt is a line of the log: "Qt: TEXT", a
// warning for Qt's warnings, an error for its critical and fatal ones
// (after a fatal one Qt still ends the program), info for the rest.
void routeQtMessages();

}  // namespace quarn::platform
