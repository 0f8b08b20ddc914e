// The wave file of a transmission and its close.
#pragma once

#include <optional>

#include "platform/files.h"
#include "platform/platform.h"

namespace quarn {

// An open wave file: its handle and, through the handle, its position.
struct WaveFile {
    platform::FileHandle handle = platform::NO_FILE;
};

// Closes the file if there is one and leaves none; closing none does nothing.
void closeWaveFile(platform::Platform& platform, std::optional<WaveFile>& file);

}  // namespace quarn
