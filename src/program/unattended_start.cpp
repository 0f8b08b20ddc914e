// SPDX-License-Identifier: GPL-3.0-or-later
#include "program/unattended_start.h"

#include "dialog/control_ids.h"

namespace quarn {

using namespace platform;

std::string PresetChooser::chooseOpenFile(const OpenFileRequest& request) {
    if (preset_) {
        std::string path = std::move(*preset_);
        // Moving the string out leaves the optional engaged, so without this reset the next call
        // would return the moved-from string instead of asking chooser_.
        preset_.reset();
        return path;
    }
    return chooser_.chooseOpenFile(request);
}

void applyCommandLine(DialogManager& windows, PresetChooser& chooser, WindowHandle dialog,
                      const CommandLine& options) {
    // A click as the operator's: a disabled button does nothing.
    const auto click = [&](int id) {
        windows.sendMessage(windows.findControl(dialog, id), BM_CLICK, 0, 0);
        // The button's handler has run by the time sendMessage returns, and the dialog may be
        // gone; the file and port steps then return before looking up another control.
        return windows.exists(dialog);
    };
    if (options.file) {
        chooser.answerNext(*options.file);
        const bool open = click(IDC_BROWSE);
        // A disabled button leaves the path unconsumed, and it would answer a later press.
        chooser.forget();  // the operator's own presses open the chooser
        if (!open) {
            return;
        }
    }
    if (const std::optional<std::string> port = options.keyingPort()) {
        windows.setText(windows.findControl(dialog, IDC_PORT), *port);
        if (!click(IDC_SET_PORT)) {
            return;
        }
    }
    if (options.interval) {
        windows.setText(windows.findControl(dialog, IDC_INTERVAL), *options.interval);
    }
    // Comes last so that file, port and interval are already set; with no step after it, click's
    // result is not needed.
    if (options.start) {
        click(IDC_START);
    }
}

}  // namespace quarn
