// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_files.h"

#include <algorithm>
#include <cstring>

namespace quarn::platform::sim {

// Serves file contents from a map keyed by path, while a second map holds each open handle's path,
// position and failure flag. Reads look the file up by path each time, so a change made by the
// test shows at once through handles already open.
void SimFiles::addFile(const std::string& path, std::vector<std::uint8_t> bytes) {
    files_[path].bytes = std::move(bytes);
}

void SimFiles::truncate(const std::string& path, std::uint64_t size) {
    File& file = files_[path];
    if (file.bytes.size() > size) {
        file.bytes.resize(static_cast<std::size_t>(size));
    }
    // Set even when no bytes were dropped, because read() and remaining() take the larger of size
    // and the byte count.
    file.size = size;
}

FileHandle SimFiles::openExclusive(const std::string& path) {
    ++attempts_;
    const auto it = files_.find(path);
    if (it == files_.end() || it->second.heldElsewhere || isOpen(path)) {
        return NO_FILE;
    }
    ++opens_;
    const FileHandle handle = next_++;
    open_[handle] = Open{path, 0, false};
    return handle;
}

std::size_t SimFiles::read(FileHandle file, char* buffer, std::size_t bytes) {
    const auto it = open_.find(file);
    if (it == open_.end() || it->second.failed) {
        return 0;
    }
    Open& open = it->second;
    File& data = files_[open.path];
    const std::uint64_t size = std::max<std::uint64_t>(data.size, data.bytes.size());
    std::uint64_t end = std::min<std::uint64_t>(open.position + bytes, size);
    if (data.failAt && *data.failAt < end) {
        // With failAt 30044, a read of 8192 from 24620 gives 5424 bytes and later ones 0. The max
        // keeps a position already past failAt from moving back.
        end = std::max<std::uint64_t>(*data.failAt, open.position);
        open.failed = true;
    }
    // Used up once met; a read starting exactly at shortAt returns 0 that one time.
    if (data.shortAt && *data.shortAt >= open.position && *data.shortAt < end) {
        end = *data.shortAt;
        data.shortAt.reset();
    }
    const auto count = static_cast<std::size_t>(end > open.position ? end - open.position : 0);
    // What lies in the file's own bytes is copied, the rest is zeros.
    const std::uint64_t spelled = std::min<std::uint64_t>(end, data.bytes.size());
    const auto copied =
        static_cast<std::size_t>(spelled > open.position ? spelled - open.position : 0);
    if (copied > 0) {
        std::memcpy(buffer, data.bytes.data() + open.position, copied);
    }
    std::memset(buffer + copied, 0, count - copied);
    open.position += count;
    return count;
}

bool SimFiles::seek(FileHandle file, std::uint64_t offset) {
    const auto it = open_.find(file);
    if (it == open_.end() || it->second.failed) {
        return false;
    }
    // Not checked against the size: past the end, read() and remaining() give 0.
    it->second.position = offset;
    return true;
}

std::uint64_t SimFiles::remaining(FileHandle file) {
    const auto it = open_.find(file);
    if (it == open_.end()) {
        return 0;
    }
    const auto data = files_.find(it->second.path);
    if (data == files_.end()) {
        return 0;
    }
    // Ignores the failed flag, so bytes that can no longer be read still count.
    const std::uint64_t size =
        std::max<std::uint64_t>(data->second.size, data->second.bytes.size());
    return size > it->second.position ? size - it->second.position : 0;
}

void SimFiles::close(FileHandle file) {
    open_.erase(file);
}

bool SimFiles::isOpen(const std::string& path) const {
    return std::any_of(open_.begin(), open_.end(),
                       [&](const auto& entry) { return entry.second.path == path; });
}

}  // namespace quarn::platform::sim
