// SPDX-License-Identifier: GPL-3.0-or-later
// The wave output device on a sound server that speaks PulseAudio's protocol
// (PulseAudio itself, or PipeWire through pipewire-pulse), through libpulse's
// asynchronous API, so that the device sees the server's own clock, latency
// and state.
//
// Threads: the program's thread calls the WaveOutput operations; one
// libpulse mainloop thread per output makes every libpulse call, for all of
// its devices; the notices reach the program as posted messages. The
// program's thread never takes the mainloop's lock and never waits on the
// server: it changes a device's own fields under the device's mutex, which
// nobody holds across a libpulse call, and wakes the mainloop through an
// eventfd. Each device has a context (connection) and a stream of its own,
// so a server that was killed leaves nothing behind for the next open.
//
// States, changed only under the device's mutex:
//
//   Opening -- stream ready, sink running, --> Playing -- close() --> Draining --> Closed
//      |       its latency known: MM_WOM_OPEN     |                      |
//      |                                          |                      |
//      +-- refused, or not ready -----------------+--- the server dies, -+----> Failed
//          within OPEN_WAIT_MS                         stalls, or the sink
//                                                      takes nothing
//
// Opening: open() has returned the handle at once; the device posts
// MM_WOM_OPEN only once the first sample written would reach the sink within
// FIRST_SAMPLE_MS, so that the program keys the transmitter then and the
// carrier never stands silent. Playing: a block's bytes go into the stream
// as soon as it has room and the block is returned (MM_WOM_DONE) in the same
// step; the returns of one server request are posted together. Closed:
// MM_WOM_CLOSE is posted just after the server has played the last sample:
// on PulseAudio when the stream's clock reaches the end of what was written
// (END_MARGIN_MS later, so never before), on PipeWire when its drain
// completes (its pulse layer reports too small a latency for its clock to
// be trusted). Failed, and terminal: every block is returned and
// MM_WOM_CLOSE posted at once (without MM_WOM_OPEN if the device never
// opened), and the stream is disconnected so that a server that resumes
// plays nothing more of it. reset() returns every block at once and the
// stream's buffer is flushed. On PulseAudio a closed device's stream stays
// on the sink until the sink has played what it rendered of it (a stream
// that leaves makes the sink take that back, and a null sink's monitor then
// shifts or drops audio it has passed on), and the next device's stream
// comes on the sink only after it has left (one already there lost the
// start of its message on a null sink's monitor: see connectWhenAlone()).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/message_poster.h"
#include "platform/wave_output.h"

namespace quarn::platform {

struct PulseStatistics {
    // The stream ran dry while audio was still to come: silence went on the air.
    int underruns = 0;
    // Devices that failed, stalled or never became ready, and closed by themselves.
    int failures = 0;
    // The bytes of the last transmission that the sink took from the stream,
    // in the file's format: what was played, not what was handed over.
    std::uint64_t bytesPlayed = 0;
    // As the server names itself ("pulseaudio 16.1", "PulseAudio (on PipeWire
    // 0.3.65) 15.0.0"), and the sink the last device played to.
    std::string serverName;
    std::string sinkName;
};

class PulseWaveOutput final : public WaveOutput {
public:
    // SINK: the sink's name; empty for the server's default, which PULSE_SINK
    // also names, and the server's routing of this program's streams.
    explicit PulseWaveOutput(MessagePoster& poster, std::string sink = "");
    // Waits at most EXIT_WAIT_MS for the mainloop to let go of its streams.
    ~PulseWaveOutput() override;
    PulseWaveOutput(const PulseWaveOutput&) = delete;
    PulseWaveOutput& operator=(const PulseWaveOutput&) = delete;

    // Returns at once: the device posts MM_WOM_OPEN once ready, or
    // MM_WOM_CLOSE alone when it cannot be within OPEN_WAIT_MS.
    std::uint32_t open(WaveOutHandle* device, const WaveFormatExtensible& format,
                       WindowHandle notify) override;
    std::uint32_t prepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t write(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t reset(WaveOutHandle device) override;
    std::uint32_t unprepareHeader(WaveOutHandle device, WAVEHDR* header) override;
    std::uint32_t close(WaveOutHandle device) override;
    // What the sink has taken of the device's audio (its read index).
    std::uint32_t getPosition(WaveOutHandle device, std::uint64_t& bytes) override;

    PulseStatistics statistics() const;

    // Whether a server of PulseAudio's protocol answers (PULSE_SERVER, or
    // the usual places), without starting one; waits at most WAIT_MS.
    static bool serverAnswers(int waitMs = PROBE_WAIT_MS);

    // The stream's buffer on the server, and the size of its requests for
    // more, as aplay and paplay run theirs.
    static constexpr int TARGET_MS = 500;
    static constexpr int REQUEST_MS = 125;
    // How long a device may take to be ready before it fails.
    static constexpr int OPEN_WAIT_MS = 5000;
    // The first sample written after MM_WOM_OPEN reaches the sink within this.
    static constexpr int FIRST_SAMPLE_MS = 50;
    // How long after the stream's clock reaches the end MM_WOM_CLOSE is
    // posted on PulseAudio, so that it is never before the last sample.
    static constexpr int END_MARGIN_MS = 10;
    // How long the server may leave a question unanswered, and the sink's
    // clock may stand (beyond the sink's own latency) with audio waiting.
    static constexpr int ANSWER_MS = 1000;
    static constexpr int STALL_MS = 1000;
    static constexpr int PROBE_WAIT_MS = 1000;
    static constexpr int EXIT_WAIT_MS = 1000;

    struct Device;
    struct Loop;

private:
    std::shared_ptr<Device> find(WaveOutHandle handle) const;
    void reap();

    MessagePoster& poster_;
    std::string sink_;
    std::shared_ptr<Loop> loop_;
    WaveOutHandle next_ = 1;
};

}  // namespace quarn::platform
