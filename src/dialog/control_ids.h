// SPDX-License-Identifier: GPL-3.0-or-later
// Identifiers of the operator dialog's controls and of its window timers.
#pragma once

#include <cstdint>

#include "platform/messages.h"

namespace quarn {

constexpr int IDC_STATIC = -1;
constexpr int IDC_WAV_LABEL = 1001;
constexpr int IDC_WAV_PATH = 1002;
constexpr int IDC_BROWSE = 1003;
constexpr int IDC_START = 1004;
constexpr int IDC_STOP = 1005;
constexpr int IDC_CHANNELS = 1014;
constexpr int IDC_RATE = 1015;
constexpr int IDC_BITS = 1016;
constexpr int IDC_SAMPLES = 1017;
constexpr int IDC_INTERVAL = 1018;
constexpr int IDC_COUNTDOWN = 1020;
constexpr int IDC_STATE = 1021;
constexpr int IDC_PORT = 2002;
constexpr int IDC_SET_PORT = 2003;
using platform::IDCANCEL;

constexpr std::uintptr_t TIMER_INTERVAL = 0;
constexpr std::uintptr_t TIMER_COUNTDOWN = 1;
// Ends a transmission that has kept the transmitter keyed as long as it may.
constexpr std::uintptr_t TIMER_KEYED_LIMIT = 2;
// While keyed: tells the port that the program's thread still runs.
constexpr std::uintptr_t TIMER_ALIVE = 3;
constexpr std::uint64_t ALIVE_PERIOD_MS = 100;

}  // namespace quarn
