// SPDX-License-Identifier: GPL-3.0-or-later
// What the program writes to stderr, for the scenario tests that read the
// log (the program's own lines, without the journal's or a terminal's form).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quarn::testing {

// What the program writes to stderr while it lives.
class LogCapture {
public:
    LogCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    ~LogCapture() {
        restore();
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        std::fflush(stderr);
        std::string all;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            all.append(buffer, got);
        }
        return all;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_;
    int saved_ = -1;
};

}  // namespace quarn::testing
