// SPDX-License-Identifier: GPL-3.0-or-later
#include "program/event_router.h"

#include "dialog/control_ids.h"
#include "dialog/sender.h"
#include "handlers/block_streamer.h"
#include "handlers/port_selection.h"
#include "handlers/scheduler.h"
#include "handlers/wave_selection.h"

namespace quarn {

using namespace platform;

namespace {

// Runs once at WM_INITDIALOG, before any command line options are applied: those come in a message
// posted only after this one is handled.
void initialiseDialog(Sender& sender, WindowHandle window) {
    sender.platform.windows.setText(window, PROGRAM_CAPTION);
    enableControl(sender, window, IDC_STOP, false);
    for (const int id : {IDC_CHANNELS, IDC_RATE, IDC_BITS, IDC_SAMPLES}) {
        setControlText(sender, window, id, "");
    }
    // The router answers WM_INITDIALOG with 0, which by the Win32 convention keeps the focus set
    // here instead of the default one.
    focusControl(sender, window, IDC_BROWSE);
    takePortText(sender, window);
}

// Cancel is disabled while a transmission runs, so timers and the device
// are idle here.
void cancel(Sender& sender, WindowHandle window) {
    // WM_DESTROY calls this as well, so the port is also let go of when the window ends without
    // Cancel.
    closeKeyingPort(sender);
    closeTransmissionFile(sender);
    endDialog(sender, window, 0);
}

// The low word of wParam is the control's identifier, the high word its notification code:
// 0x03000002 gives 2, IDCANCEL. Only the port command has a result to pass on; the others end in
// 0.
std::int32_t onCommand(Sender& sender, WindowHandle window, WParam wParam) {
    // Only the identifier counts; edit notifications of the text boxes carry
    // identifiers of their own and fall through.
    switch (static_cast<int>(lowWord(wParam))) {
        case IDC_SET_PORT:
            return onSetPort(sender, window);
        case IDC_BROWSE:
            onBrowse(sender, window);
            break;
        case IDC_START:
            onStart(sender, window);
            break;
        case IDC_STOP:
            onStop(sender, window);
            break;
        case IDCANCEL:
            cancel(sender, window);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

// The caller compares the transmission's state with the log after each return, so a handler must
// have its state changes in place by then.
std::int32_t onDialogEvent(Sender& sender, WindowHandle window, std::uint32_t message,
                           WParam wParam, LParam lParam) {
    switch (message) {
        case WM_INITDIALOG:
            initialiseDialog(sender, window);
            break;
        case WM_COMMAND:
            return onCommand(sender, window, wParam);
        case WM_TIMER:
            // wParam is the timer's identifier; a tick with an unknown one is ignored.
            if (wParam == TIMER_INTERVAL) {
                onIntervalTimer(sender, window);
            } else if (wParam == TIMER_COUNTDOWN) {
                onCountdownTimer(sender, window);
            } else if (wParam == TIMER_KEYED_LIMIT) {
                onKeyedLimitTimer(sender, window);
            } else if (wParam == TIMER_ALIVE) {
                onAliveTimer(sender, window);
            }
            break;
        // wParam: the device the notice comes from.
        case MM_WOM_OPEN:
            onDeviceOpen(sender, window, wParam);
            break;
        case MM_WOM_DONE:
            // lParam tells which block is finished, as in the Win32 wave messages.
            onBlockDone(sender, window, wParam, lParam);
            break;
        case MM_WOM_CLOSE:
            onDeviceClose(sender, window, wParam);
            break;
        case WM_DESTROY:
            // Only the port is closed here; runProgram abandons a transmission still under way
            // once the dialog has returned.
            closeKeyingPort(sender);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace quarn
