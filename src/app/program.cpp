#include "app/program.h"

#include <memory>

#include "app/event_router.h"
#include "app/sender.h"
#include "transmit/block_streamer.h"

namespace quarn {

int runProgram(platform::Platform& platform) {
    // The state lives on the heap for the whole run: the wave device holds
    // the addresses of its blocks.
    auto sender = std::make_unique<Sender>(platform);
    Sender& s = *sender;
    showOperatorDialog(s, platform::NO_WINDOW,
                       [&s](platform::WindowHandle window, std::uint32_t message,
                            platform::WParam wParam, platform::LParam lParam) {
                           return onDialogEvent(s, window, message, wParam, lParam);
                       });
    abandonTransmission(s);
    return 0;
}

}  // namespace quarn
