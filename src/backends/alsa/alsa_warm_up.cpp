// SPDX-License-Identifier: GPL-3.0-or-later
// Runs on the output's warm-up thread, at most one for the output's life,
// which loads ALSA's configuration and the sound server's plugin before the
// first Start. A stalled server may hold it for good: the output then leaves
// it behind, and it owns what it uses.
#include "backends/alsa/alsa_warm_up.h"

#include <dlfcn.h>

#include <cstdarg>

namespace quarn::platform::alsa {

namespace {

void ignoreAlsaError(const char*, int, const char*, int, const char*, va_list) {}

// Sets this thread's own handler of ALSA's complaints. Looked up by name:
// Debian 12's alsa-lib declares it without C linkage, so a direct call does
// not link from C++.
void silenceAlsaOnThisThread() {
    complaintsIgnoredHere = true;
    using SetLocal = snd_local_error_handler_t (*)(snd_local_error_handler_t);
    if (auto* setLocal =
            reinterpret_cast<SetLocal>(::dlsym(RTLD_DEFAULT, "snd_lib_error_set_local"))) {
        setLocal(ignoreAlsaError);
    }
}

}  // namespace

void warmUp(AlsaWaveOutput::Shared& shared, const std::string& pcmName) {
    nameThisThread("sound-warm-up");
    silenceAlsaOnThisThread();
    snd_pcm_t* pcm = nullptr;
    if (shared.api->open(&pcm, pcmName.c_str()) >= 0 && pcm != nullptr) {
        shared.api->close(pcm);
    }
    std::lock_guard lock(shared.warmUpMutex);
    shared.warmUpDone = true;
    shared.warmUpChanged.notify_all();
}

}  // namespace quarn::platform::alsa
