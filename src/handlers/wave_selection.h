// SPDX-License-Identifier: GPL-3.0-or-later
// The "..." button: the operator chooses a wave file; the window shows what
// its header says and proposes its length plus 2 seconds as the interval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devices/wave_header.h"
#include "platform/file_chooser.h"
#include "platform/files.h"

namespace quarn {

struct Sender;

constexpr std::uint32_t CHOOSER_FLAGS =
    platform::OFN_HIDEREADONLY | platform::OFN_FILEMUSTEXIST | platform::OFN_LONGNAMES;

void onBrowse(Sender& sender, platform::WindowHandle window);

// What "..." makes of a chosen file: its header when the window can show
// it, or else the text of the box that says why not. For "..." itself and
// for a start with no one to answer that box.
struct WaveFileChoice {
    std::optional<WaveHeader> header;
    std::string problem;
    // The bytes of samples the file holds now, which are what will play:
    // fewer than the header says when its data size runs past the file's
    // end (a recorder that wrote to a pipe leaves 0xFFFFFFFF there).
    std::uint64_t heldBytes = 0;
};
WaveFileChoice examineChosenFile(platform::Files& files, const std::string& path);

// The chooser, starting in the current directory with no name filled in.
// `filterText` holds description|pattern pairs. The full path, or empty
// when the operator cancelled.
std::string chooseOpenFile(Sender& sender, platform::WindowHandle owner, const std::string& title,
                           const std::string& filterText, const std::string& defaultExtension,
                           std::uint32_t flags);

}  // namespace quarn
