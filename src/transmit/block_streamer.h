// Streams the wave file to the output device in two alternating blocks:
// each block the device returns is refilled from the file and queued again.
// Every byte of sample data is played, in order, to the end of the file and
// nothing after it; the device is closed once it holds no block. Stop cuts
// at once with a reset.
#pragma once

#include <cstddef>

#include "platform/messages.h"
#include "platform/wave_output.h"

namespace quarn {

struct Sender;

// Points both block headers at their blocks, full length, and prepares them
// with the device just opened for a file of this format.
void prepareBlocks(Sender& sender, const platform::WaveFormat& format);

// Fills one block from the transmission's file; the number of bytes to play
// from it: 8192 for a full block, fewer at the end (whole frames), 0 when the
// file is done or the read failed.
std::size_t readBlock(Sender& sender, std::size_t block);

// The window has gone with a transmission still running: the device is
// stopped and closed and the file closed, as the end of the process would,
// before the blocks it holds go with the state.
void abandonTransmission(Sender& sender);

void onDeviceOpen(Sender& sender, platform::WindowHandle window);
void onBlockDone(Sender& sender, platform::WindowHandle window, platform::LParam header);
void onDeviceClose(Sender& sender, platform::WindowHandle window);

}  // namespace quarn
