#include "platform/log.h"

#include <cstdio>
#include <string>

namespace quarn::platform {

void logLine(std::string_view text) {
    std::string line = "quarn-sender: ";
    line.append(text);
    line.push_back('\n');
    // One call: the stream's lock keeps the line whole against other threads.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quarn::platform
