// SPDX-License-Identifier: GPL-3.0-or-later
// Streams the wave file to the output device in two alternating blocks:
// each block the device returns is refilled from the file and queued again.
// Every byte of sample data is played, in order, to the end of the "data"
// chunk (or of the file, when it is shorter) and nothing after it; the device is closed once it
// holds no block. Stop cuts at once with a reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dialog/sender_state.h"
#include "platform/messages.h"
#include "platform/wave_output.h"

namespace quarn {

struct Sender;

// The transmission's values (SenderState::transmission) are written here only.

// What the keyed span carries besides the file (none by default).
void setKeyedExtras(Sender& sender, const KeyedExtras& extras);
// The most those add to one keyed span, in ms.
std::uint64_t keyedExtrasMs(const KeyedExtras& extras);

// What Start's opening of a transmission came to.
struct OpenedTransmission {
    // NothingToPlay: the file opened, in a format the device could play, but
    // holds not one whole frame of samples; it is closed again, the device is
    // not opened and nothing is keyed.
    enum class Result { Opened, FileFailed, DeviceFailed, NothingToPlay };
    Result result = Result::FileFailed;
    // Opened: the bytes of sample data the streamer will hand over, and
    // the format the device plays.
    std::uint64_t sampleBytes = 0;
    platform::WaveFormat format{};
};

// Opens the file exclusively and the device for its format, notifying
// `window`, with the blocks prepared. When the device refuses, the file is
// closed again and nothing is held.
OpenedTransmission openTransmission(Sender& sender, platform::WindowHandle window,
                                    const std::string& path);
// Whether a transmission still holds its device or its file: running, or
// closing and not yet reported closed.
bool transmissionHeld(const Sender& sender);
// Closes the transmission's file, if one is open, and leaves the device alone.
void closeTransmissionFile(Sender& sender);
// Stop: no block is refilled any more and the device returns every block at once.
void stopTransmission(Sender& sender);
// The most the transmission under way may still take, in ms, by its keyed
// span's limit (the file, what the keying adds and the margin) counted from
// its beginning; 0 when none runs.
std::uint64_t transmissionRestMs(const Sender& sender);

// Points both block headers at their blocks, full length, and prepares them
// with the device just opened for a file of this format.
void prepareBlocks(Sender& sender, const platform::WaveFormat& format);

// Fills one block from the transmission's file; the number of bytes to play
// from it: 8192 for a full block, fewer at the end of the samples (whole
// frames), 0 when they are done or the read failed.
std::size_t readBlock(Sender& sender, std::size_t block);

// Ends the transmission without waiting for the device: it is reset, its
// headers unprepared and it is closed and forgotten, and the file is closed.
// For a window that has gone with a transmission still running (before the
// blocks the device holds go with the state), and for a transmission that
// has reached its keyed limit.
void abandonTransmission(Sender& sender, bool atKeyedLimit = false);

// The device's notices, with the device they come from (wParam). At the
// open, unless Stop came first, the transmitter is keyed and the keyed
// limit armed, and the first blocks go to the device. A notice of
// any device but the transmission's own changes nothing: a device that was
// let go of before it closed may still report, during a later transmission.
void onDeviceOpen(Sender& sender, platform::WindowHandle window, platform::WParam device);
void onBlockDone(Sender& sender, platform::WindowHandle window, platform::WParam device,
                 platform::LParam header);
void onDeviceClose(Sender& sender, platform::WindowHandle window, platform::WParam device);
// While keyed, every ALIVE_PERIOD_MS: the port hears that the program runs;
// a port whose guard has lowered the lines ends the transmission.
void onAliveTimer(Sender& sender, platform::WindowHandle window);

}  // namespace quarn
