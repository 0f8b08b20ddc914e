// SPDX-License-Identifier: GPL-3.0-or-later
// The worker thread of an ALSA wave output device (its code is in
// alsa_worker.cpp, and only that thread runs it).
#pragma once

#include "backends/alsa/alsa_device.h"

namespace quarn::platform::alsa {

// The body of a device's worker thread, started by open(), and the only
// code that calls ALSA for the device: opens the PCM and reports the open,
// copies the written blocks into ALSA's buffer and returns them, drops the
// buffer at a reset, drains it at the close and reports the close, and
// closes the PCM. Returns once the device has ended, setting workerDone.
void runWorker(AlsaWaveOutput::Device& d, AlsaWaveOutput::Shared& shared);

}  // namespace quarn::platform::alsa
