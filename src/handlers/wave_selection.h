// The "..." button: the operator chooses a wave file; the window shows what
// its header says and proposes its length plus 2 seconds as the interval.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_chooser.h"

namespace quarn {

struct Sender;

constexpr std::uint32_t CHOOSER_FLAGS =
    platform::OFN_HIDEREADONLY | platform::OFN_FILEMUSTEXIST | platform::OFN_LONGNAMES;

void onBrowse(Sender& sender, platform::WindowHandle window);

// The chooser, starting in the current directory with no name filled in.
// `filterText` holds description|pattern pairs. The full path, or empty
// when the operator cancelled.
std::string chooseOpenFile(Sender& sender, platform::WindowHandle owner, const std::string& title,
                           const std::string& filterText, const std::string& defaultExtension,
                           std::uint32_t flags);

}  // namespace quarn
