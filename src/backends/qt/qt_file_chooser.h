// SPDX-License-Identifier: GPL-3.0-or-later
// The file-open chooser on Qt's own file dialog, window-modal to its owner.
// It runs a local event loop, so the owner's timers and posted messages keep
// arriving while it is open.
//
// Threads: the program's, which is Qt's GUI thread, only.
#pragma once

#include "platform/file_chooser.h"
#include "backends/qt/qt_window_system.h"

namespace quarn::platform {

class QtFileChooser final : public FileChooser {
public:
    explicit QtFileChooser(QtWindowSystem& windows) : windows_(windows) {}
    std::string chooseOpenFile(const OpenFileRequest& request) override;

private:
    QtWindowSystem& windows_;
};

}  // namespace quarn::platform
