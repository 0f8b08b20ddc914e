// SPDX-License-Identifier: GPL-3.0-or-later
// What the code under test writes to stderr, byte for byte, for tests of the
// log: fd 2 goes to a file of the test's own (or a pipe) while the object
// lives, JOURNAL_STREAM is as the test sets it, and the log decides again,
// with the POSIX back end's check, where its lines go. Afterwards stderr,
// JOURNAL_STREAM and the log are as they were for the other tests (no check:
// lines with the time). One at a time, with no other thread logging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "backends/posix/journal_stream.h"
#include "platform/log.h"

namespace quarn::testing {

class CapturedStderr {
public:
    enum class Kind { File, Pipe };

    explicit CapturedStderr(Kind kind = Kind::File) {
        if (const char* value = std::getenv("JOURNAL_STREAM")) {
            savedStream_ = value;
        }
        int into = -1;
        if (kind == Kind::File) {
            // Two opens: the reader keeps its own offset.
            char name[] = "/tmp/quarn-stderr-XXXXXX";
            into = ::mkstemp(name);
            read_ = ::open(name, O_RDONLY | O_CLOEXEC);
            ::unlink(name);
        } else {
            int ends[2] = {-1, -1};
            if (::pipe2(ends, O_CLOEXEC) == 0) {
                read_ = ends[0];
                into = ends[1];
                ::fcntl(read_, F_SETFL, O_NONBLOCK);
            }
        }
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(into, STDERR_FILENO);
        ::close(into);
        journalStream(std::nullopt);
    }
    ~CapturedStderr() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(read_);
        if (savedStream_) {
            ::setenv("JOURNAL_STREAM", savedStream_->c_str(), 1);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
        platform::setJournalCheck(nullptr);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // "DEVICE:INODE" of what stderr is now, as systemd writes it.
    static std::string stream() {
        struct stat status {};
        ::fstat(STDERR_FILENO, &status);
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }
    // JOURNAL_STREAM set to `value` (unset: nullopt), and the log decides again.
    void journalStream(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("JOURNAL_STREAM", value->c_str(), 1);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
        platform::setJournalCheck(&platform::stderrIsJournal);
    }
    // Everything written since the start or the last call.
    std::string text() {
        std::fflush(stderr);
        std::string all;
        char buffer[4096];
        for (ssize_t got; (got = ::read(read_, buffer, sizeof buffer)) > 0;) {
            all.append(buffer, static_cast<std::size_t>(got));
        }
        return all;
    }

private:
    int read_ = -1;
    int saved_ = -1;
    std::optional<std::string> savedStream_;
};

// Whether TEXT is a time as the log writes it after "quarn-sender: " on a
// stream that is not the journal: "2026-12-21 20:10:30.893". (Matched by
// hand: std::regex trips GCC's uninitialised-use warning under the
// sanitizers.)
inline bool isLogTime(std::string_view text) {
    constexpr std::string_view form = "dddd-dd-dd dd:dd:dd.ddd";
    if (text.size() != form.size()) {
        return false;
    }
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == 'd' ? !digit : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

// Whether LINE is one log line with its time: "quarn-sender: TIME TEXT".
inline bool hasLogTime(std::string_view line) {
    constexpr std::string_view head = "quarn-sender: ";
    constexpr std::size_t TIME = 23;
    return line.substr(0, head.size()) == head && line.size() > head.size() + TIME &&
           isLogTime(line.substr(head.size(), TIME)) && line[head.size() + TIME] == ' ';
}

// The log's text with the time of each line taken out ("quarn-sender:
// 2026-12-21 20:10:30.893 TEXT" reads "quarn-sender: TEXT"), for the tests
// that compare what a back end said, not when.
inline std::string withoutLogTimes(const std::string& text) {
    constexpr std::size_t HEAD = 14;  // "quarn-sender: "
    constexpr std::size_t TIME = 24;  // the time and its space
    std::string out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + from, end - from);
        if (hasLogTime(line)) {
            out.append(line.substr(0, HEAD));
            out.append(line.substr(HEAD + TIME));
        } else {
            out.append(line);
        }
        from = end;
    }
    return out;
}

}  // namespace quarn::testing
