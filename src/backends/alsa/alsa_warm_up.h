// SPDX-License-Identifier: GPL-3.0-or-later
// The warm-up thread of the ALSA wave output (its code is in
// alsa_warm_up.cpp, and only that thread runs it).
#pragma once

#include <string>

#include "backends/alsa/alsa_device.h"

namespace quarn::platform::alsa {

// The body of the thread that AlsaWaveOutput::warmUp() starts: opens the PCM
// and closes it at once, with ALSA's complaints on this thread silenced,
// then tells shared.warmUpChanged that it is done.
void warmUp(AlsaWaveOutput::Shared& shared, const std::string& pcmName);

// Set on the warm-up's thread: what ALSA says there is not the log's (the
// open of the first Start says it again if it still holds).
inline thread_local bool complaintsIgnoredHere = false;

}  // namespace quarn::platform::alsa
