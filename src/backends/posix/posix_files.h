// SPDX-License-Identifier: GPL-3.0-or-later
// Files on POSIX. An open file is held exclusively: this program's own
// handles are checked against each other by device and inode, and an
// advisory lock (flock) is taken so that another instance of the program
// finds the file in use too. Only regular files open: a device or a pipe
// chosen by mistake would never reach its end, and the transmission with it.
//
// A refusal says why in the log (the box the program shows names only the
// file): once for each name until it changes or the file opens, since a
// station tries again at every interval.
//
// Threads: the program's one thread only, and each call checks that: a file
// handle holds no lock, and a second thread would have to bring one.
#pragma once

#include <map>
#include <set>
#include <thread>
#include <utility>

#include "platform/files.h"

namespace quarn::platform {

class PosixFiles final : public Files {
public:
    PosixFiles() = default;
    ~PosixFiles() override;
    PosixFiles(const PosixFiles&) = delete;
    PosixFiles& operator=(const PosixFiles&) = delete;

    FileHandle openExclusive(const std::string& path) override;
    std::size_t read(FileHandle file, char* buffer, std::size_t bytes) override;
    bool seek(FileHandle file, std::uint64_t offset) override;
    std::uint64_t remaining(FileHandle file) override;
    void close(FileHandle file) override;
    std::string currentDirectory() override;

private:
    using FileId = std::pair<unsigned long long, unsigned long long>;  // device, inode
    struct Open {
        int descriptor;
        FileId id;
    };
    // Ends the program when a second thread calls: the first caller's is the one.
    void checkThread();
    void refuse(const std::string& path, const std::string& why);

    std::thread::id thread_;
    std::map<FileHandle, Open> open_;
    std::set<FileId> held_;
    std::map<std::string, std::string> refused_;  // the last reason logged for each name
    FileHandle next_ = 1;
};

}  // namespace quarn::platform
