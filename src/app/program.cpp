#include "app/program.h"

#include <memory>

#include "app/event_router.h"
#include "app/sender.h"
#include "app/unattended_start.h"
#include "transmit/block_streamer.h"

namespace quarn {

namespace {

// The program entry's own message, posted to the window at its
// initialisation: it arrives once the window is shown and the loop runs.
constexpr std::uint32_t WM_APPLY_COMMAND_LINE = 0x8000;  // the first of WM_APP's range

}  // namespace

int runProgram(platform::Platform& platform, const CommandLine& commandLine) {
    // "..." pressed for the command line is answered with its path.
    PresetChooser chooser(platform.chooser);
    platform::Platform services{platform.windows, platform.serial, platform.files, chooser,
                                platform.waveOutput};
    // The state lives on the heap for the whole run: the wave device holds
    // the addresses of its blocks.
    auto sender = std::make_unique<Sender>(services);
    Sender& s = *sender;
    const bool apply = commandLine.actsOnWindow();
    showOperatorDialog(
        s, platform::NO_WINDOW,
        [&s, &chooser, &commandLine, apply](platform::WindowHandle window, std::uint32_t message,
                                            platform::WParam wParam, platform::LParam lParam) {
            if (message == WM_APPLY_COMMAND_LINE) {
                applyCommandLine(s.platform.windows, chooser, window, commandLine);
                return 0;
            }
            const std::int32_t result = onDialogEvent(s, window, message, wParam, lParam);
            if (message == platform::WM_INITDIALOG && apply) {
                s.platform.windows.postMessage(window, WM_APPLY_COMMAND_LINE, 0, 0);
            }
            return result;
        });
    abandonTransmission(s);
    return 0;
}

}  // namespace quarn
