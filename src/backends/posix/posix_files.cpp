// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/posix/posix_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"

namespace quarn::platform {

namespace {

// A close the program goes on after: said in the system's words.
void closeDescriptor(int fd) {
    if (::close(fd) != 0) {
        // Saved first, since building the text and logging may change errno.
        const int error = errno;
        logLine(Severity::Warning,
                std::string("could not close a wave file: ") + std::strerror(error));
    }
}

}  // namespace

void PosixFiles::checkThread() {
    const std::thread::id caller = std::this_thread::get_id();
    // A default-made id belongs to no running thread, so it stands for "no caller yet". The first
    // call binds the object, not its construction.
    if (thread_ == std::thread::id()) {
        thread_ = caller;
    } else if (thread_ != caller) {
        logLine(Severity::Error, "the wave files were called from a second thread");
        std::abort();
    }
}

PosixFiles::~PosixFiles() {
    for (const auto& [handle, file] : open_) {
        closeDescriptor(file.descriptor);
    }
}

void PosixFiles::refuse(const std::string& path, const std::string& why) {
    // A path not refused before gets an empty entry here, which differs from a real reason, so its
    // first refusal is logged.
    std::string& last = refused_[path];
    if (last != why) {
        last = why;
        logLine(Severity::Warning, "could not open " + path + ": " + why);
    }
}

FileHandle PosixFiles::openExclusive(const std::string& path) {
    checkThread();
    // c_str() would end at an embedded NUL, and the open would reach a different, shorter name
    // than the one given.
    if (path.empty() || path.find('\0') != std::string::npos) {
        return NO_FILE;
    }
    // Non-blocking, so that a pipe's open does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        refuse(path, std::strerror(error));
        return NO_FILE;
    }
    // Zeroed so that a mode of 0 after a failed fstat tells that failure apart from a file of the
    // wrong kind; only then is the saved errno used as the reason.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = errno;
        closeDescriptor(fd);
        refuse(path, S_ISDIR(status.st_mode) ? "it is a folder"
                     : status.st_mode != 0   ? "it is not a regular file"
                                             : std::strerror(error));
        return NO_FILE;
    }
    const FileId id{static_cast<unsigned long long>(status.st_dev),
                    static_cast<unsigned long long>(status.st_ino)};
    // Looked up before the flock, which would also refuse a second open by this program but blame
    // another one. Device and inode match whatever the spelling, so a symbolic or hard link to an
    // open file is caught.
    if (held_.count(id) != 0) {
        closeDescriptor(fd);
        refuse(path, "this program has it open already");
        return NO_FILE;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        closeDescriptor(fd);
        // Only programs that lock it too take the lock: another running
        // copy of this one, most likely.
        refuse(path, error == EWOULDBLOCK ? "another program has it in use (it holds its lock)"
                                          : std::strerror(error));
        return NO_FILE;
    }
    // Forgets the last reason, so the same refusal is logged again if it comes back after this
    // success.
    refused_.erase(path);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    const FileHandle handle = next_++;
    // open_ and held_ change together, here and in close(); an id left in held_ would refuse its
    // file for as long as this object lives.
    open_[handle] = Open{fd, id};
    held_.insert(id);
    return handle;
}

std::size_t PosixFiles::read(FileHandle file, char* buffer, std::size_t bytes) {
    checkThread();
    const auto it = open_.find(file);
    if (it == open_.end()) {
        return 0;
    }
    const int fd = it->second.descriptor;
    std::size_t total = 0;
    // One read may return less than asked: of 4096 bytes, 1000 may come first and 3096 in the next
    // round. A result below `bytes` therefore means the end of the file or an error.
    while (total < bytes) {
        const ssize_t got = ::read(fd, buffer + total, bytes - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            logLine(Severity::Error,
                    std::string("could not read a wave file: ") + std::strerror(error));
        }
        if (got <= 0) {
            break;  // end of file, or an error: what was read stands
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

bool PosixFiles::seek(FileHandle file, std::uint64_t offset) {
    checkThread();
    const auto it = open_.find(file);
    // off_t is signed, so a larger offset would turn negative in the cast. An offset past the end
    // is accepted, and remaining() then gives 0.
    if (it == open_.end() || offset > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    return ::lseek(it->second.descriptor, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::uint64_t PosixFiles::remaining(FileHandle file) {
    checkThread();
    const auto it = open_.find(file);
    if (it == open_.end()) {
        return 0;
    }
    struct stat status {};
    // Moving by 0 from the current place only reports the position. At 44 in a file of 1000 bytes,
    // 956 remain; a position at or past the end returns 0 below, as the difference would wrap when
    // made unsigned.
    const off_t position = ::lseek(it->second.descriptor, 0, SEEK_CUR);
    if (::fstat(it->second.descriptor, &status) != 0 || position < 0 ||
        status.st_size <= position) {
        return 0;
    }
    return static_cast<std::uint64_t>(status.st_size - position);
}

void PosixFiles::close(FileHandle file) {
    checkThread();
    const auto it = open_.find(file);
    if (it == open_.end()) {
        return;
    }
    // The id is read through the iterator, so the entry in open_ must be erased last.
    closeDescriptor(it->second.descriptor);  // releases the lock as well
    held_.erase(it->second.id);
    open_.erase(it);
}

std::string PosixFiles::currentDirectory() {
    checkThread();
    // A path too long for the buffer makes getcwd fail, and the caller gets an empty string, as
    // for any other failure.
    std::vector<char> buffer(PATH_MAX + 1);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        return {};
    }
    return buffer.data();
}

}  // namespace quarn::platform
