// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "backends/posix/decimal_text.h"

namespace quarn::platform {

// Compares the device and inode that JOURNAL_STREAM names with what fstat reports for stderr; an
// unset or malformed variable, or a failed fstat, gives false.
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    const std::string_view text(stream);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    // "8:1234" gives 8 and 1234; "8:" and "8:12:3" leave a second half that parseDecimal refuses.
    const std::optional<std::uint64_t> device = parseDecimal(text.substr(0, colon));
    const std::optional<std::uint64_t> inode = parseDecimal(text.substr(colon + 1));
    struct stat status {};
    if (!device || !inode || ::fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    // Both must match, since an inode number is unique only within its device.
    return static_cast<std::uint64_t>(status.st_dev) == *device &&
           static_cast<std::uint64_t>(status.st_ino) == *inode;
}

}  // namespace quarn::platform
