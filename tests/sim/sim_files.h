// SPDX-License-Identifier: GPL-3.0-or-later
// Files in memory for scenario tests: named files with their bytes, files
// held open by another program, and reads that fail or come up short at a
// chosen offset.
//
// Threads: the program's thread while the test waits; set-up and checks on
// the test's thread while the program waits (never both at once).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace quarn::platform::sim {

class SimFiles final : public Files {
public:
    FileHandle openExclusive(const std::string& path) override;
    std::size_t read(FileHandle file, char* buffer, std::size_t bytes) override;
    bool seek(FileHandle file, std::uint64_t offset) override;
    std::uint64_t remaining(FileHandle file) override;
    void close(FileHandle file) override;
    std::string currentDirectory() override { return currentDirectory_; }

    void addFile(const std::string& path, std::vector<std::uint8_t> bytes);
    // The file goes on after its bytes with zeros up to SIZE bytes in all:
    // long samples that a test need not spell out.
    void extendTo(const std::string& path, std::uint64_t size) { files_[path].size = size; }
    void removeFile(const std::string& path) { files_.erase(path); }
    // Another program cuts the file to SIZE bytes, open or not.
    void truncate(const std::string& path, std::uint64_t size);
    void holdElsewhere(const std::string& path, bool held) { files_[path].heldElsewhere = held; }
    // A read that reaches `offset` stops there; every later read fails.
    void failReadAt(const std::string& path, std::size_t offset) { files_[path].failAt = offset; }
    // A read that reaches `offset` stops there once; later reads go on.
    void shortReadAt(const std::string& path, std::size_t offset) { files_[path].shortAt = offset; }
    void setCurrentDirectory(std::string directory) { currentDirectory_ = std::move(directory); }

    bool exists(const std::string& path) const { return files_.count(path) != 0; }
    bool isOpen(const std::string& path) const;
    int openCount() const { return static_cast<int>(open_.size()); }
    int opensSoFar() const { return opens_; }
    int openAttempts() const { return attempts_; }

private:
    struct File {
        std::vector<std::uint8_t> bytes;
        std::uint64_t size = 0;  // at least the bytes' own
        bool heldElsewhere = false;
        std::optional<std::size_t> failAt;
        std::optional<std::size_t> shortAt;
    };
    struct Open {
        std::string path;
        std::uint64_t position = 0;
        bool failed = false;
    };
    std::map<std::string, File> files_;
    std::map<FileHandle, Open> open_;
    FileHandle next_ = 1;
    int opens_ = 0;
    int attempts_ = 0;
    std::string currentDirectory_ = "/home/operator";
};

}  // namespace quarn::platform::sim
