// SPDX-License-Identifier: GPL-3.0-or-later
// How the desktop's sound settings (and pavucontrol) list this program's
// stream and remember the device it plays to. ALSA's plugins name a stream
// after the process's binary unless its environment says otherwise: ALSA's
// pulse plugin goes through libpulse, which reads PULSE_PROP_<key>,
// PULSE_PROP_OVERRIDE_<key>, PULSE_PROP and PULSE_PROP_OVERRIDE; PipeWire's
// ALSA plugin reads PIPEWIRE_ALSA (and, over it, PIPEWIRE_PROPS).
#pragma once

#include <string>

namespace quarn::platform {

struct SoundStreamName {
    std::string application;   // application.name
    std::string icon;          // application.icon_name: the desktop entry's Icon=
    std::string pulseRole;     // media.role as PulseAudio spells it
    std::string pipewireRole;  // the same role as PipeWire spells it
};

// "QUARN sender", its icon, and the role "production": a feed to a
// transmitter is neither a call (the "phone" role pauses the desktop's music
// and is routed to headsets) nor an event sound, and no policy of PulseAudio
// or WirePlumber moves or silences a production stream.
SoundStreamName programStreamName();

// Adds to this process's environment the variables that give every stream
// ALSA opens from now on this name, each only where the operator has set
// nothing for that key, so that an operator's own settings stay in force.
// Call before any other thread runs (setenv is not safe beside getenv).
void nameSoundStreams(const SoundStreamName& name);

}  // namespace quarn::platform
