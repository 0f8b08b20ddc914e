// SPDX-License-Identifier: GPL-3.0-or-later
// Files as the program uses them: a wave file opened for reading, held
// exclusively while it is open, read front to back, closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn::platform {

using FileHandle = std::uint32_t;
constexpr FileHandle NO_FILE = 0;

class Files {
public:
    virtual ~Files() = default;
    // An existing regular file, for reading only. Refused (NO_FILE) while any
    // other handle to the same file is open, in this program or in another
    // instance of it; nothing is ever created.
    virtual FileHandle openExclusive(const std::string& path) = 0;
    // Up to `bytes` from the current position, which moves on by what was
    // read; fewer only at the end of the file or on an error.
    virtual std::size_t read(FileHandle file, char* buffer, std::size_t bytes) = 0;
    // Moves the position to `offset` bytes from the start; false if it cannot.
    virtual bool seek(FileHandle file, std::uint64_t offset) = 0;
    // Bytes from the current position to the end of the file, as it stands
    // now; 0 for a handle that is not open or a size that cannot be found.
    virtual std::uint64_t remaining(FileHandle file) = 0;
    virtual void close(FileHandle file) = 0;
    virtual std::string currentDirectory() = 0;
};

}  // namespace quarn::platform
