// SPDX-License-Identifier: GPL-3.0-or-later
// The file-open chooser: modal to its owner, with its own loop in which the
// owner's timers and posted messages keep arriving.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/messages.h"

namespace quarn::platform {

constexpr std::uint32_t OFN_FILEMUSTEXIST = 0x00001000;
constexpr std::uint32_t OFN_HIDEREADONLY = 0x00000004;
constexpr std::uint32_t OFN_LONGNAMES = 0x00200000;

struct FileFilter {
    std::string description;  // "Wav-Files (*.wav)"
    std::string pattern;      // "*.wav"
};

struct OpenFileRequest {
    WindowHandle owner = NO_WINDOW;
    std::string title;
    std::vector<FileFilter> filters;  // the first is selected
    std::string defaultExtension;     // added to a typed name that has none
    std::string initialDirectory;
    std::uint32_t flags = 0;
};

class FileChooser {
public:
    virtual ~FileChooser() = default;
    // The full path of the chosen file; empty when cancelled or failed.
    virtual std::string chooseOpenFile(const OpenFileRequest& request) = 0;
};

}  // namespace quarn::platform
