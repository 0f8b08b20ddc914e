// Lowers DTR and RTS of every open keying port when the program crashes,
// before the kernel writes a core dump: the guard process unkeys only once
// the program is gone, and a large dump can take most of a second.
//
// Threads: watch and forget on the program's one thread; the lowering runs
// in the crash's signal handler, on whichever thread crashed, with
// async-signal-safe calls only.
#pragma once

namespace quarn::platform {

// The port's descriptor is lowered on a crash from now until forgetPort.
void watchPortForCrash(int fd);
void forgetPortForCrash(int fd);

}  // namespace quarn::platform
