// SPDX-License-Identifier: GPL-3.0-or-later
// The file chooser for scenario tests: it records what it was asked for and
// stays open, modal to the dialog, until the test answers it, or answers by
// itself with a planned choice after a virtual delay.
//
// Threads: the program's thread while the test waits; answers come from the
// test's thread while the program waits (never both at once).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_chooser.h"
#include "sim/sim_window_system.h"

namespace quarn::platform::sim {

class SimFileChooser final : public FileChooser {
public:
    explicit SimFileChooser(SimWindowSystem& windows) : windows_(windows) {}

    std::string chooseOpenFile(const OpenFileRequest& request) override;

    // The next time the chooser opens it gives this path ("" cancels) after
    // the delay; choices are used in the order planned.
    void willChoose(std::string path, Millis delay = Millis(0));
    // Answers the open chooser now and runs the program until it is idle.
    void answer(std::string path);

    bool isOpen() const { return !answers_.empty(); }
    const std::vector<OpenFileRequest>& requests() const { return requests_; }

private:
    struct Plan {
        std::string path;
        Millis delay;
    };
    SimWindowSystem& windows_;
    std::deque<Plan> plans_;
    std::vector<OpenFileRequest> requests_;
    // One answer slot per chooser that is open, innermost last.
    std::vector<std::optional<std::string>> answers_;
};

}  // namespace quarn::platform::sim
