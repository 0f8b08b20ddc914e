// SPDX-License-Identifier: GPL-3.0-or-later
// The watchdog thread of an ALSA wave output device (its code is in
// alsa_watchdog.cpp, and only that thread runs it).
#pragma once

#include "backends/alsa/alsa_device.h"

namespace quarn::platform::alsa {

// The body of a device's watchdog thread, started by open(): fails the
// device when an ALSA call of its worker runs past its deadline, so that a
// stalled server still ends the transmission. Returns once the device has
// ended.
void runWatchdog(AlsaWaveOutput::Device& d, AlsaWaveOutput::Shared& shared);

}  // namespace quarn::platform::alsa
