// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's choices made in the window as an operator makes them:
// "..." pressed with the chooser answering the path, the number typed in the
// port box and "Set comport" pressed, the interval typed, Start pressed. The
// same handlers run, with the same boxes, as for the operator's own presses.
#pragma once

#include <optional>
#include <string>

#include "platform/dialog_manager.h"
#include "platform/file_chooser.h"
#include "program/command_line.h"

namespace quarn {

// The platform's chooser, answered once with a path given in advance.
class PresetChooser final : public platform::FileChooser {
public:
    explicit PresetChooser(platform::FileChooser& chooser) : chooser_(chooser) {}
    void answerNext(std::string path) { preset_ = std::move(path); }
    void forget() { preset_.reset(); }
    std::string chooseOpenFile(const platform::OpenFileRequest& request) override;

private:
    platform::FileChooser& chooser_;
    std::optional<std::string> preset_;
};

// Applies the options to the shown dialog, in the order "...", port,
// interval, Start. Each step waits in its boxes as the operator's press
// would; a window that is gone meanwhile takes no further step.
void applyCommandLine(platform::DialogManager& windows, PresetChooser& chooser,
                      platform::WindowHandle dialog, const CommandLine& options);

}  // namespace quarn
