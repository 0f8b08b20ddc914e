#include "transmit/block_streamer.h"

#include "app/sender.h"

namespace quarn {

// No device is opened yet, so no notification arrives; these do nothing.
void onDeviceOpen(Sender& /*sender*/, platform::WindowHandle /*window*/) {}
void onBlockDone(Sender& /*sender*/, platform::WindowHandle /*window*/,
                 platform::LParam /*header*/) {}
void onDeviceClose(Sender& /*sender*/, platform::WindowHandle /*window*/) {}

}  // namespace quarn
