// SPDX-License-Identifier: GPL-3.0-or-later
// Runs on a device's watchdog thread, one for each open device. It never
// calls ALSA, so it is always free to report the close of a device whose
// worker a stalled server holds.
#include "backends/alsa/alsa_watchdog.h"

namespace quarn::platform::alsa {

void runWatchdog(AlsaWaveOutput::Device& d, AlsaWaveOutput::Shared& shared) {
    nameThisThread("sound-watchdog");
    std::unique_lock lock(d.mutex);
    bool stalled = false;
    while (!d.ended()) {
        d.watchWakes = d.deadline;
        if (d.deadline == NO_DEADLINE) {
            d.watchChanged.wait(lock);
        } else if (Clock::now() >= d.deadline) {
            stalled = !d.quitting;
            d.fail(shared);
        } else {
            d.watchChanged.wait_until(lock, d.deadline);
        }
    }
    lock.unlock();
    if (stalled) {
        shared.log("the sound server did not answer in time; the transmission ended");
    }
}

}  // namespace quarn::platform::alsa
