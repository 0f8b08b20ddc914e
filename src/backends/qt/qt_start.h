// SPDX-License-Identifier: GPL-3.0-or-later
// Starts Qt for the program: on the desktop's display, or with no window at
// all on Qt's offscreen platform. Where no display can be reached, Qt would
// abort the process (exit code 134); this says so in one line instead and
// the program exits with 1.
//
// Threads: made on the program's thread, which becomes Qt's GUI thread,
// before any other thread starts. The message filter it leaves for
// --headless may run on any thread that Qt warns from; it only reads.
#pragma once

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

namespace quarn::platform {

class QtStart {
public:
    // `programName` is argv[0]; Qt sees nothing of the program's own options.
    // Where no platform of Qt's starts, writes the line and ends the process
    // with exit code 1 (nothing of the program is open yet).
    QtStart(const char* programName, bool headless);
    QtStart(const QtStart&) = delete;
    QtStart& operator=(const QtStart&) = delete;
    QApplication& application() const { return *application_; }

private:
    std::vector<std::string> argumentTexts_;
    std::vector<char*> arguments_;
    int argumentCount_ = 0;
    std::unique_ptr<QApplication> application_;
};

// The line written when no display is found, after "quarn-sender: ".
std::string noDisplayText(const std::string& reason);

}  // namespace quarn::platform
