// SPDX-License-Identifier: GPL-3.0-or-later
// Whether the program's stderr is the journal: for a service whose output
// systemd connected to the journal, JOURNAL_STREAM holds the stream's device
// and inode numbers ("DEVICE:INODE", decimal). Only a stderr with those
// numbers counts: a process started from such a service, its stderr sent
// to a file or a pipe, inherits the variable but writes elsewhere.
#pragma once

namespace quarn::platform {

// The check the log asks at its first line (setJournalCheck).
bool stderrIsJournal();

}  // namespace quarn::platform
