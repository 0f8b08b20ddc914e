// SPDX-License-Identifier: GPL-3.0-or-later
// The program's two lines as one key, for the keying methods that have only
// one (a rig's PTT command, a GPIO pin): keyed while either line is
// asserted, unkeyed when both are deasserted. The program asserts both to
// key and deasserts both to unkey, one line at a time.
#pragma once

#include "platform/serial_ports.h"

namespace quarn::platform {

inline bool keyedBy(const Dcb& dcb) {
    return dcb.fDtrControl != DTR_CONTROL_DISABLE || dcb.fRtsControl != RTS_CONTROL_DISABLE;
}

// Whether `next` asserts a line that `now` does not.
inline bool raises(const Dcb& now, const Dcb& next) {
    return (next.fDtrControl != DTR_CONTROL_DISABLE && now.fDtrControl == DTR_CONTROL_DISABLE) ||
           (next.fRtsControl != RTS_CONTROL_DISABLE && now.fRtsControl == RTS_CONTROL_DISABLE);
}

}  // namespace quarn::platform
