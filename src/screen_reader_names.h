// SPDX-License-Identifier: GPL-3.0-or-later
// What a screen reader calls the dialog's controls whose own text does not
// say what they are: each text box and value label after the caption it sits
// under or beside, and "..." after what it does. Wired with the real window
// system; the captions are the window's own texts.
#pragma once

#include "dialog/control_ids.h"
#include "backends/qt/qt_window_system.h"

namespace quarn {

inline void giveScreenReaderNames(platform::QtWindowSystem& windows) {
    windows.captionControl(IDC_WAV_PATH, "Wav file:");
    windows.captionControl(IDC_INTERVAL, "Enter time in seconds");
    windows.captionControl(IDC_CHANNELS, "Stereo/mono");
    windows.captionControl(IDC_RATE, "Samples per sec.");
    windows.captionControl(IDC_BITS, "Bits per sample:");
    windows.captionControl(IDC_SAMPLES, "Number of samples:");
    // The port box has no caption of its own: it is the number "Set comport"
    // opens, named as the port's message box is. Its tooltip, the device the
    // number reaches, is its description.
    windows.nameControl(IDC_PORT, "Comport", "");
    // Named and described as the chooser it opens is titled.
    windows.nameControl(IDC_BROWSE, "Choose wav-file", "Choose wav-file");
}

}  // namespace quarn
