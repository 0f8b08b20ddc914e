// SPDX-License-Identifier: GPL-3.0-or-later
// The operator dialog and its router as the operator meets them, on the
// simulated platform: start-up, the ways out, panels, boxes and keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "dialog/control_ids.h"
#include "dialog/operator_dialog.h"
#include "dialog/panels.h"
#include "dialog/sender.h"
#include "program/event_router.h"
#include "support/sim_platform.h"

namespace quarn {
namespace {

using namespace platform;
using namespace platform::sim;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Test-only messages that make the program do one thing on its own thread.
constexpr std::uint32_t TEST_SHOW_TRANSMITTING = 0x0401;
// These numbers lie above WM_USER (0x0400). route() acts on them and then still passes them to
// onDialogEvent like other messages.
constexpr std::uint32_t TEST_SHOW_IDLE = 0x0402;
constexpr std::uint32_t TEST_MESSAGE_BOX = 0x0403;
constexpr std::uint32_t TEST_SET_TIMER = 0x0404;
constexpr std::uintptr_t TEST_TIMER_ID = 7;

// A snapshot taken on entry to route(), before the message has had any effect, so visibility and
// control count show what the router finds at that moment.
struct RouterCall {
    std::uint32_t message;
    WParam wParam;
    LParam lParam;
    int depth;  // 0 when the router was not already running
    bool windowVisible;
    std::size_t controls;
};

// The program entry with the router tapped, so that every message that
// reaches it is seen, with how deeply it was nested.
class TappedProgram {
public:
    // A program still running ends before the log it writes to goes.
    ~TappedProgram() { sim.windows.endProgram(); }

    // start() returns while the dialog is still running, so a test can go on to act on it and read
    // sender->state. The Sender belongs to the program body; the member sender just borrows it. It
    // is set before the dialog opens, because route() needs it from the first message, and nulled
    // before the owner goes.
    void start() {
        sim.start([this](Platform& platform) {
            auto owned = std::make_unique<Sender>(platform);
            sender = owned.get();
            showOperatorDialog(*owned, NO_WINDOW,
                               [this](WindowHandle w, std::uint32_t m, WParam wp, LParam lp) {
                                   return route(w, m, wp, lp);
                               });
            sender = nullptr;
            return 0;
        });
    }

    // Records the call, carries out a test request if there is one, then hands the message to
    // onDialogEvent. It is re-entered when a handler causes another message: Cancel closes the
    // window, and WM_CLOSE arrives before the WM_COMMAND call has returned.
    std::int32_t route(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
        // Pushed before depth is raised, so an outermost call is logged with 0 and stands ahead of
        // the calls nested in it.
        calls.push_back({message, wParam, lParam, depth, sim.windows.dialogVisible(),
                         sim.windows.controls().size()});
        ++depth;
        switch (message) {
            case TEST_SHOW_TRANSMITTING:  // and the device ready
                showTransmittingPanel(*sender, window);
                keyTransmitter(*sender);
                break;
            case TEST_SHOW_IDLE:
                showIdlePanel(*sender, window);
                break;
            case TEST_MESSAGE_BOX:
                // Does not return until the box is answered; messages that arrive meanwhile come
                // through route() at depth 1.
                showMessage(*sender, "Box text", "", 0);
                break;
            case TEST_SET_TIMER:
                sender->platform.windows.setTimer(window, TEST_TIMER_ID, 1000);
                break;
            default:
                break;
        }
        std::int32_t result = 0;
        // With routeCommands false, a button press or edit notification is logged and answered
        // with 0, so a test can press Browse or Start without setting off their work. Cancel is
        // still passed on, so Escape and the Cancel button can end the dialog.
        if (message != WM_COMMAND || routeCommands || lowWord(wParam) == IDCANCEL) {
            result = onDialogEvent(*sender, window, message, wParam, lParam);
        }
        --depth;
        return result;
    }

    std::vector<std::uint32_t> messagesSeen() const {
        std::vector<std::uint32_t> messages;
        for (const RouterCall& c : calls) {
            messages.push_back(c.message);
        }
        return messages;
    }

    // first must not exceed calls.size(). The tests take it from calls.size() before they act, and
    // the log only grows, so the range stays valid even after the program has ended.
    std::vector<RouterCall> callsFrom(std::size_t first) const {
        return {calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end()};
    }

    // Members are destroyed in reverse order, so calls goes before sim. That is why the destructor
    // has to end the program explicitly and cannot leave it to sim.
    SimPlatform sim;
    // Null before start() and again once the dialog has ended; from then on a test has to look
    // through sim instead.
    Sender* sender = nullptr;
    bool routeCommands = true;  // false: commands but Cancel are only recorded
    std::vector<RouterCall> calls;
    int depth = 0;
};

// Inheriting from TappedProgram lets a test call start() directly. Tests that need a fresh run for
// each table row make a local TappedProgram and leave this one unstarted.
class DialogScenario : public ::testing::Test, public TappedProgram {};

TEST_F(DialogScenario, RouterIsInitialisedOnceWithAllControlsBeforeTheWindowShows) {
    start();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, WM_INITDIALOG);
    // Windows itself passes the control due for the focus in this wParam; the router is given the
    // dialog's handle instead.
    EXPECT_EQ(calls[0].wParam, static_cast<WParam>(sim.windows.dialog()));
    EXPECT_EQ(calls[0].controls, 21u);
    EXPECT_FALSE(calls[0].windowVisible);
    EXPECT_EQ(calls[1].message, WM_SIZE);
    EXPECT_EQ(calls[1].wParam, SIZE_RESTORED);
    const Size client = sim.windows.clientSize(sim.windows.dialog());
    EXPECT_EQ(calls[1].lParam, sizeParam(client.width, client.height));
    EXPECT_FALSE(calls[1].windowVisible);
    const std::vector<std::uint32_t> seen = messagesSeen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), WM_INITDIALOG), 1);
    EXPECT_EQ(calls.size(), 2u) << "nothing else reaches the router until the window shows";

    // The dialog manager's own WM_INITDIALOG came to the procedure during creation.
    EXPECT_EQ(sim.windows.delivered().front().message, WM_INITDIALOG);
}

TEST_F(DialogScenario, WindowFirstShowsCentredTitledWithIconAndClearedLabels) {
    // Has to precede start(), which centres the window on the screen size known by then.
    sim.windows.setScreen({1024, 768});
    start();
    SimWindowSystem& w = sim.windows;
    EXPECT_TRUE(w.dialogVisible());
    EXPECT_THAT(w.titlesShown(), ElementsAre("QUARN sender"));  // "Dialog1" is never seen
    // The dialog measures 336 x 134 dialog units. The width is 336 * 6 / 4 = 504; the height is
    // 134 * 13 / 8 = 217.75, which the added 4 rounds to 218. On this screen the corner therefore
    // lands at 260, 275.
    const Rect r = w.dialogRect();
    EXPECT_EQ(r.left, (1024 - (r.right - r.left)) / 2);
    EXPECT_EQ(r.top, (768 - (r.bottom - r.top)) / 2);
    EXPECT_EQ(r.right - r.left, 336 * 6 / 4);  // the simulated font's base units are 6 x 13
    EXPECT_EQ(r.bottom - r.top, (134 * 13 + 4) / 8);
    EXPECT_TRUE(w.hasBigIcon());
    EXPECT_TRUE(w.hasSmallIcon());

    for (const int id : {IDC_CHANNELS, IDC_RATE, IDC_BITS, IDC_SAMPLES}) {
        EXPECT_EQ(w.controlText(id), "") << id;
    }
    EXPECT_EQ(w.controlText(IDC_INTERVAL), "...");
    EXPECT_EQ(w.controlText(IDC_COUNTDOWN), ".... seconds left");
    EXPECT_EQ(w.controlText(IDC_STATE), "IDLE");
    EXPECT_EQ(w.controlText(IDC_PORT), "1");
    EXPECT_FALSE(w.isEnabled(IDC_STOP));
    EXPECT_TRUE(w.isEnabled(IDC_START));
    EXPECT_TRUE(w.isEnabled(IDCANCEL));
    EXPECT_EQ(w.focusedId(), IDC_BROWSE);
    EXPECT_EQ(w.defaultId(), IDC_START);
    EXPECT_EQ(sender->state.keying.portText, "1");
}

TEST_F(DialogScenario, CancelAndEscapeEndTheDialogWithCloseDestroyAndNcDestroyInside) {
    const struct {
        const char* how;
        std::function<void(SimWindowSystem&)> act;
    } ways[] = {
        {"Cancel button", [](SimWindowSystem& w) { w.click(IDCANCEL); }},
        {"Escape", [](SimWindowSystem& w) { w.press(Key::Escape); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        TappedProgram program;
        program.start();
        const std::size_t before = program.calls.size();
        way.act(program.sim.windows);
        EXPECT_TRUE(program.sim.windows.programFinished());
        EXPECT_EQ(program.sim.exitCode(), 0);
        EXPECT_FALSE(program.sim.windows.dialogExists());
        std::vector<std::uint32_t> seen;
        std::vector<int> nesting;
        // The log belongs to the TappedProgram, so it can still be read although the dialog and
        // its Sender are gone.
        for (const RouterCall& c : program.callsFrom(before)) {
            seen.push_back(c.message);
            nesting.push_back(c.depth);
        }
        EXPECT_THAT(seen, ElementsAre(WM_COMMAND, WM_CLOSE, WM_DESTROY, WM_NCDESTROY));
        EXPECT_THAT(nesting, ElementsAre(0, 1, 1, 1)) << "all three arrive inside Cancel";
    }
}

TEST_F(DialogScenario, RealEntryExitsWithZeroOnEveryWayOut) {
    const struct {
        const char* how;
        std::function<void(SimPlatform&)> setUp;
        std::function<void(SimWindowSystem&)> act;
    } ways[] = {
        {"Cancel", {}, [](SimWindowSystem& w) { w.click(IDCANCEL); }},
        {"Escape", {}, [](SimWindowSystem& w) { w.press(Key::Escape); }},
        {"close box", {}, [](SimWindowSystem& w) { w.requestClose(); }},
        {"window cannot be created", [](SimPlatform& s) { s.windows.failDialogCreation(); },
         [](SimWindowSystem&) {}},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        SimPlatform s;
        // Three rows leave setUp empty, and calling an empty std::function would throw.
        // Preparation comes before start(), because a failure of dialog creation has to be in
        // place by then.
        if (way.setUp) {
            way.setUp(s);
        }
        // start() without a body runs the program's own entry. No router is tapped here, so the
        // outcome is judged from the platform alone.
        s.start();
        way.act(s.windows);
        EXPECT_TRUE(s.windows.programFinished());
        EXPECT_EQ(s.exitCode(), 0);
        EXPECT_THAT(s.windows.boxesShown(), IsEmpty());
    }
}

TEST_F(DialogScenario, CloseBoxEndsTheDialogInEitherPanelAndClosesThePort) {
    for (const bool transmitting : {false, true}) {
        SCOPED_TRACE(transmitting ? "transmitting panel" : "idle panel");
        TappedProgram program;
        program.start();
        SimPlatform& s = program.sim;
        program.sender->state.keying.port = s.serial.openForTest("COM1");
        if (transmitting) {
            s.windows.post(TEST_SHOW_TRANSMITTING, 0, 0);
            // Cancel is out of reach while transmitting, so the close box has to work without it.
            // In the line states below DTR comes first, then RTS.
            ASSERT_FALSE(s.windows.isEnabled(IDCANCEL));
            ASSERT_EQ(s.serial.lines("COM1"), (LineState{true, true}));
        }
        const std::size_t before = program.calls.size();
        s.windows.requestClose();
        EXPECT_TRUE(s.windows.programFinished());
        EXPECT_EQ(s.exitCode(), 0);
        std::vector<std::uint32_t> seen;
        for (const RouterCall& c : program.callsFrom(before)) {
            seen.push_back(c.message);
        }
        EXPECT_THAT(seen, ElementsAre(WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY, WM_NCDESTROY));
        EXPECT_FALSE(s.serial.isOpen("COM1")) << "WM_DESTROY closes the keying port";
    }
}

TEST_F(DialogScenario, CancelClosesThePortAndTheDestroyAfterItClosesNothingMore) {
    start();
    sender->state.keying.port = sim.serial.openForTest("COM1");
    const std::size_t before = calls.size();
    sim.windows.click(IDCANCEL);
    EXPECT_FALSE(sim.serial.isOpen("COM1"));
    EXPECT_EQ(sender, nullptr) << "the program has ended";
    EXPECT_EQ(sim.exitCode(), 0);
    // The same four as for a plain Cancel: WM_COMMAND, WM_CLOSE, WM_DESTROY and WM_NCDESTROY.
    EXPECT_EQ(callsFrom(before).size(), 4u);
}

TEST_F(DialogScenario, ActivationNeverReachesTheRouter) {
    start();
    const std::size_t before = calls.size();
    sim.windows.activate(true);
    sim.windows.activate(false);
    EXPECT_THAT(callsFrom(before), IsEmpty());
    std::size_t activations = 0;
    // delivered() lists what the window received, calls what got through to the router, and the
    // test rests on the difference. Counting from the very beginning also shows that start-up
    // brings no activation of its own.
    for (const MessageRecord& m : sim.windows.delivered()) {
        activations += m.message == WM_ACTIVATE ? 1 : 0;
    }
    EXPECT_EQ(activations, 2u) << "the window did get them";
}

TEST_F(DialogScenario, EditNotificationsAndMinimisingChangeNothing) {
    start();
    const std::size_t before = calls.size();
    sim.windows.type(IDC_PORT, "7");
    sim.windows.type(IDC_INTERVAL, "30");
    sim.windows.type(IDC_WAV_PATH, "/tmp/a.wav");
    sim.windows.minimise(true);
    sim.windows.minimise(false);
    std::vector<std::uint32_t> notifications;
    // A control's notification code travels in the high word of the WM_COMMAND wParam. One type()
    // call gives one EN_UPDATE and one EN_CHANGE however long the text is, so three fields give
    // six codes.
    for (const RouterCall& c : callsFrom(before)) {
        if (c.message == WM_COMMAND) {
            notifications.push_back(highWord(c.wParam));
        }
    }
    EXPECT_THAT(notifications,
                ElementsAre(EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE));
    EXPECT_EQ(sender->state.keying.portText, "1") << "only Set comport reads the port box";
    EXPECT_EQ(sim.windows.controlText(IDC_STATE), "IDLE");
    EXPECT_TRUE(sim.windows.isEnabled(IDC_START));
    EXPECT_FALSE(sim.windows.isEnabled(IDC_STOP));
    EXPECT_THAT(sim.windows.boxesShown(), IsEmpty());
    EXPECT_TRUE(sim.windows.dialogExists());
}

TEST_F(DialogScenario, QuitMessageDoesNotEndTheDialog) {
    start();
    // An ordinary message loop stops at WM_QUIT; the dialog's loop is expected to carry on, since
    // it ends with the dialog and not with this message.
    sim.windows.post(WM_QUIT, 0, 0);
    sim.windows.advance(Millis(100));
    EXPECT_TRUE(sim.windows.dialogExists());
    EXPECT_FALSE(sim.windows.programFinished());
}

TEST_F(DialogScenario, PanelsSetButtonsFocusKeyingLinesAndState) {
    start();
    sender->state.keying.port = sim.serial.openForTest("COM1");
    // The rows run in order on one dialog, so each starts from the panel before it. Idle twice
    // running covers repeating a panel, and the last row covers going back to transmitting.
    const struct {
        std::uint32_t request;
        bool start, stop, cancel;
        int focus;
        LineState lines;
        const char* state;
    } panels[] = {
        {TEST_SHOW_TRANSMITTING, false, true, false, IDC_STOP, {true, true}, "TRANSMITTING"},
        {TEST_SHOW_IDLE, true, false, true, IDC_START, {false, false}, "IDLE"},
        {TEST_SHOW_IDLE, true, false, true, IDC_START, {false, false}, "IDLE"},
        {TEST_SHOW_TRANSMITTING, false, true, false, IDC_STOP, {true, true}, "TRANSMITTING"},
    };
    for (const auto& panel : panels) {
        SCOPED_TRACE(panel.state);
        sim.windows.post(panel.request, 0, 0);
        EXPECT_EQ(sim.windows.isEnabled(IDC_START), panel.start);
        EXPECT_EQ(sim.windows.isEnabled(IDC_STOP), panel.stop);
        EXPECT_EQ(sim.windows.isEnabled(IDCANCEL), panel.cancel);
        EXPECT_TRUE(sim.windows.isEnabled(IDC_BROWSE));
        EXPECT_TRUE(sim.windows.isEnabled(IDC_SET_PORT));
        EXPECT_EQ(sim.windows.focusedId(), panel.focus);
        EXPECT_EQ(sim.serial.lines("COM1"), panel.lines);
        EXPECT_EQ(sim.windows.controlText(IDC_STATE), panel.state);
    }
    // DTR changes before RTS, in two separate calls.
    std::vector<LineState> changes;
    for (const LineChange& change : sim.serial.timeline("COM1")) {
        changes.push_back(change.lines);
    }
    // Seven states: the lines as opened, then two for each panel that changes them. The repeated
    // idle panel adds none, because both lines are already down.
    EXPECT_THAT(changes,
                ElementsAre(LineState{false, false}, LineState{true, false}, LineState{true, true},
                            LineState{false, true}, LineState{false, false}, LineState{true, false},
                            LineState{true, true}));
}

TEST_F(DialogScenario, PanelsWithoutPortOrWithFailingLinesReportNothing) {
    start();
    sim.windows.post(TEST_SHOW_TRANSMITTING, 0, 0);  // no port open
    EXPECT_EQ(sim.windows.controlText(IDC_STATE), "TRANSMITTING");
    EXPECT_EQ(sim.serial.setCalls(), 0);
    sender->state.keying.port = sim.serial.openForTest("COM1");
    sim.serial.failSetState(true);
    sim.windows.post(TEST_SHOW_IDLE, 0, 0);
    EXPECT_EQ(sim.windows.controlText(IDC_STATE), "IDLE");
    // The count was still 0 before the idle panel, so both calls belong to it: failing to lower
    // DTR does not keep it from trying RTS.
    EXPECT_EQ(sim.serial.setCalls(), 2) << "both lines were tried";
    EXPECT_THAT(sim.windows.boxesShown(), IsEmpty());
}

TEST_F(DialogScenario, KeyboardFollowsTabStopsEnterAndEscape) {
    // Enter on a button sends a real command; held back from onDialogEvent, it leaves a record and
    // does nothing else.
    routeCommands = false;
    start();
    SimWindowSystem& w = sim.windows;
    // From IDC_BROWSE, Tab wraps to the first tab stop; disabled Stop is skipped.
    std::vector<int> order;
    // Six enabled stops, and the seventh press comes round to Start again. IDC_PORT is not among
    // them: Tab passes it by, which is why the rows below set the focus directly.
    for (int i = 0; i < 7; ++i) {
        w.press(Key::Tab);
        order.push_back(w.focusedId());
    }
    EXPECT_THAT(order, ElementsAre(IDC_START, IDC_INTERVAL, IDC_SET_PORT, IDCANCEL, IDC_WAV_PATH,
                                   IDC_BROWSE, IDC_START));
    w.press(Key::ShiftTab);
    EXPECT_EQ(w.focusedId(), IDC_BROWSE);

    // Enter on a button presses that button; in a text box it presses the default button, Start.
    const struct {
        int focus;  // where the focus is when Enter is pressed
        int command;
    } enters[] = {
        {IDC_INTERVAL, IDC_START},    {IDC_WAV_PATH, IDC_START}, {IDC_PORT, IDC_START},
        {IDC_SET_PORT, IDC_SET_PORT}, {IDC_BROWSE, IDC_BROWSE},
    };
    for (const auto& enter : enters) {
        w.setFocus(w.findControl(w.dialog(), enter.focus));
        const std::size_t before = calls.size();
        w.press(Key::Enter);
        // Asserted before calls.back() is read; the exact count also rules out a second command
        // from the same key.
        ASSERT_EQ(calls.size(), before + 1) << enter.focus;
        EXPECT_EQ(calls.back().message, WM_COMMAND);
        EXPECT_EQ(static_cast<int>(lowWord(calls.back().wParam)), enter.command) << enter.focus;
    }

    // While transmitting, Start and Cancel are disabled: Enter in a text box
    // and Escape give nothing.
    w.post(TEST_SHOW_TRANSMITTING, 0, 0);
    // The transmitting panel has put the focus on Stop, where Enter would press it. From a text
    // box Enter goes to the default button, which is disabled now.
    w.setFocus(w.findControl(w.dialog(), IDC_INTERVAL));
    const std::size_t before = calls.size();
    w.press(Key::Enter);
    w.press(Key::Escape);
    w.click(IDCANCEL);
    w.click(IDC_START);
    EXPECT_THAT(callsFrom(before), IsEmpty());
    EXPECT_TRUE(w.dialogExists());
}

TEST_F(DialogScenario, MessageBoxComesAfterFiveMillisecondsAndLeavesTheDialogUsable) {
    routeCommands = false;
    start();
    SimWindowSystem& w = sim.windows;
    // Started before the box so that its first tick falls while the box is open. The box appears 5
    // ms after it is asked for, and advancing 1000 ms more passes the tick at 1000 but stays short
    // of the one at 2000.
    w.post(TEST_SET_TIMER, 0, 0);
    const Millis asked = w.now();
    // post() comes back with the box on screen and the handler still waiting inside showMessage.
    // Its route() call has not returned, which is why the calls below have depth 1.
    w.post(TEST_MESSAGE_BOX, 0, 0);
    ASSERT_EQ(w.openBoxes().size(), 1u);
    const MessageBoxRecord box = w.openBoxes().front();
    EXPECT_EQ(box.text, "Box text");
    EXPECT_EQ(box.caption, "");
    EXPECT_EQ(box.style, 0u);
    EXPECT_EQ(box.shownAt, asked + Millis(5));

    const std::size_t before = calls.size();
    w.click(IDC_BROWSE);        // a click on an enabled button
    w.post(MM_WOM_DONE, 0, 0);  // a device notification
    w.advance(Millis(1000));    // a timer tick
    w.press(Key::Escape);       // the dialog's keyboard is not offered
    w.press(Key::Enter);
    w.press(Key::Tab);
    std::vector<std::uint32_t> seen;
    for (const RouterCall& c : callsFrom(before)) {
        seen.push_back(c.message);
        EXPECT_EQ(c.depth, 1) << "handled inside the handler that opened the box";
    }
    EXPECT_THAT(seen, ElementsAre(WM_COMMAND, MM_WOM_DONE, WM_TIMER));
    EXPECT_TRUE(w.dialogExists());

    w.answerBox();
    EXPECT_THAT(w.openBoxes(), IsEmpty());
    // Escape becomes an IDCANCEL command, which route() passes on even with routeCommands false,
    // so the program ends.
    w.press(Key::Escape);  // the keyboard is back once the box is gone
    EXPECT_TRUE(w.programFinished());
}

TEST_F(DialogScenario, CloseBoxWhileAMessageBoxIsOpenEndsOnceTheBoxIsAnswered) {
    start();
    sim.windows.post(TEST_MESSAGE_BOX, 0, 0);
    // The window is destroyed at once, nested inside the handler that waits in its box. That
    // handler must still return before the program can finish.
    sim.windows.requestClose();
    EXPECT_FALSE(sim.windows.dialogExists());
    EXPECT_FALSE(sim.windows.programFinished()) << "the handler still waits in its box";
    sim.windows.answerBox();
    EXPECT_TRUE(sim.windows.programFinished());
    EXPECT_EQ(sim.exitCode(), 0);
}

TEST_F(DialogScenario, MissingControlOrIconLeavesTheRestWorking) {
    // Both failures are arranged before start(), which creates the controls and sets the icons.
    // One control of the usual 21 is then absent, leaving 20.
    sim.windows.failControlCreation(IDC_COUNTDOWN);
    sim.windows.setResources({});
    start();
    EXPECT_EQ(sim.windows.controls().size(), 20u);
    EXPECT_EQ(sim.windows.control(IDC_COUNTDOWN), nullptr);
    EXPECT_FALSE(sim.windows.hasBigIcon());
    EXPECT_FALSE(sim.windows.hasSmallIcon());
    EXPECT_TRUE(sim.windows.dialogVisible());
    EXPECT_EQ(sim.windows.focusedId(), IDC_BROWSE);
    sim.windows.click(IDCANCEL);
    EXPECT_EQ(sim.exitCode(), 0);
}

TEST_F(DialogScenario, IconIsFoundWithoutRegardToCaseAndDestroyedWithTheWindow) {
    sim.windows.setResources({"Icon1"});
    start();
    EXPECT_TRUE(sim.windows.hasBigIcon());
    EXPECT_TRUE(sim.windows.hasSmallIcon());
    // The big and the small icon are counted separately, and the fall to 0 after Cancel shows that
    // both are released with the window.
    EXPECT_EQ(sim.windows.liveIcons(), 2);
    sim.windows.click(IDCANCEL);
    EXPECT_EQ(sim.windows.liveIcons(), 0);
}

}  // namespace
}  // namespace quarn
