// SPDX-License-Identifier: GPL-3.0-or-later
// The services the program runs on; main.cpp and the tests choose the back ends.
#pragma once

#include "platform/file_chooser.h"
#include "platform/files.h"
#include "platform/serial_ports.h"
#include "platform/wave_output.h"
#include "platform/window_system.h"

namespace quarn::platform {

struct Platform {
    WindowSystem& windows;
    SerialPorts& serial;
    Files& files;
    FileChooser& chooser;
    WaveOutput& waveOutput;
};

}  // namespace quarn::platform
