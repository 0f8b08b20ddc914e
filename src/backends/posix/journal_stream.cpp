#include "backends/posix/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace quarn::platform {

namespace {

// A decimal number and nothing else: no sign, no space.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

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
    const std::optional<std::uint64_t> device = parseDecimal(text.substr(0, colon));
    const std::optional<std::uint64_t> inode = parseDecimal(text.substr(colon + 1));
    struct stat status {};
    if (!device || !inode || ::fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    return static_cast<std::uint64_t>(status.st_dev) == *device &&
           static_cast<std::uint64_t>(status.st_ino) == *inode;
}

}  // namespace quarn::platform
