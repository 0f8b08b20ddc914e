// SPDX-License-Identifier: GPL-3.0-or-later
// What the keying methods beside the serial ports say in the log about an
// open that failed, and about a keying device that fails while open: each
// thing once, until it changes. A station retrying a daemon that is down, or
// an interface that is unplugged, would otherwise say so at every
// transmission, for days.
//
// Threads: the program's one thread only.
#pragma once

#include <map>
#include <string>

#include "platform/log.h"

namespace quarn::platform {

// The last refusal logged of each name, until it opens.
class OpenRefusals {
public:
    // "could not open NAME: WHY", unless that was the last thing said of it.
    void refuse(const std::string& name, const std::string& why) {
        const std::string line = "could not open " + name + ": " + why;
        std::string& last = last_[name];
        if (last != line) {
            last = line;
            logLine(Severity::Error, line);
        }
    }
    // Says the refusal before is over, if there was one.
    void opened(const std::string& name, const std::string& device) {
        if (last_.erase(name) > 0) {
            logLine(Severity::Info,
                    "opened " + name + " (" + device + "): the refusal before is over");
        }
    }

private:
    std::map<std::string, std::string> last_;
};

// The last trouble logged of one open device, until it works again.
class TroubleLog {
public:
    void say(Severity severity, const std::string& line) {
        if (line != last_) {
            last_ = line;
            logLine(severity, line);
        }
    }
    // Says, once, that the device works again after a trouble.
    void over(const std::string& line) {
        if (!last_.empty()) {
            last_.clear();
            logLine(Severity::Info, line);
        }
    }

private:
    std::string last_;
};

}  // namespace quarn::platform
