// SPDX-License-Identifier: GPL-3.0-or-later
// What every window system back end must do alike, pinned once and run on
// the simulated one and on Qt (offscreen). Each case runs a small program
// against the back end as the program's thread would, lets time pass (the
// virtual clock, or the real one), then asks every dialog to close and
// dismisses every box, as an end from outside does.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/qt/qt_window_system.h"
#include "sim/sim_window_system.h"
#include "platform/window_system.h"

namespace quarn::platform {
namespace {

using Millis = std::chrono::milliseconds;
using Elapsed = std::chrono::duration<double, std::milli>;

constexpr std::uint32_t WM_TEST = 0x8001;  // an application's own message
constexpr std::uintptr_t TIMER = 7;

// Hides how time passes, so that each contract case is written once. A case hands run() a program
// that creates its windows and may then block in runDialog or messageBox; once run() has returned,
// the case reads what the Recorder kept.
class BackEnd {
public:
    virtual ~BackEnd() = default;
    virtual WindowSystem& windows() = 0;
    // Runs `program`, lets `span` pass while it waits, then ends it.
    virtual void run(const std::function<void()>& program, Millis span) = 0;
    // Time since the run began.
    virtual Elapsed now() = 0;
};

class SimBackEnd final : public BackEnd {
public:
    WindowSystem& windows() override { return sim_; }
    // Time here is the simulated clock's, moved by advance() once the program has started.
    // endProgram() has to come last, or the program would lose the span it is meant to wait
    // through.
    void run(const std::function<void()>& program, Millis span) override {
        sim_.startProgram(program);
        sim_.advance(span);
        sim_.endProgram();
    }
    Elapsed now() override { return sim_.now(); }

private:
    sim::SimWindowSystem sim_;
};

class QtBackEnd final : public BackEnd {
public:
    WindowSystem& windows() override { return qt_; }
    // The program runs on the calling thread and may block it, so its end has to be armed
    // beforehand. The QTimer fires only from an event loop, the one the program waits in; a
    // program that returns without waiting takes the pending end with it, as the timer is a local.
    void run(const std::function<void()>& program, Millis span) override {
        start_ = std::chrono::steady_clock::now();
        QTimer end;
        end.setSingleShot(true);
        QObject::connect(&end, &QTimer::timeout, [this] { qt_.endOnRequest(); });
        end.start(static_cast<int>(span.count()));
        program();
    }
    Elapsed now() override { return std::chrono::steady_clock::now() - start_; }

private:
    QtWindowSystem qt_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

enum class Kind { Simulated, Qt };

// Called anew for each case and table row, so no window, timer or queued message carries over from
// one to the next.
std::unique_ptr<BackEnd> makeBackEnd(Kind kind) {
    if (kind == Kind::Simulated) {
        return std::make_unique<SimBackEnd>();
    }
    return std::make_unique<QtBackEnd>();
}

// Where the program stood when a message came. createDialog() sets Creating and Running; InBox and
// After are set by the cases themselves, around messageBox().
enum class Phase { Before, Creating, Running, InBox, After };

// One message as it arrived; time and phase are taken at delivery, not when it was posted or fell
// due.
struct Got {
    WindowHandle window;
    std::uint32_t message;
    WParam wParam;
    LParam lParam;
    Elapsed at;
    Phase phase;
};

// A dialog procedure that records what reaches it and, like the program's,
// destroys its window on a close request.
class Recorder {
public:
    explicit Recorder(BackEnd& backEnd) : backEnd_(backEnd) {}

    // The procedure captures this, so the recorder must stay where it is for as long as the dialog
    // can receive messages. The phase changes just before and just after the back end's call,
    // which is what tells a message sent inside it from a later one.
    WindowHandle createDialog() {
        DialogTemplate dialogTemplate;
        dialogTemplate.title = "Contract";
        dialogTemplate.unitsRect = {0, 0, 120, 60};
        dialogTemplate.fontName = "MS Sans Serif";
        phase = Phase::Creating;
        const WindowHandle dialog = backEnd_.windows().createDialog(
            dialogTemplate, NO_WINDOW,
            [this](WindowHandle w, std::uint32_t m, WParam wp, LParam lp) {
                // Recorded before a close is acted on, so anything destroy() sends comes after the
                // request in the list.
                got.push_back({w, m, wp, lp, backEnd_.now(), phase});
                // Ends the dialog on the request made when the span is over, which lets runDialog
                // return and the program finish.
                if (m == WM_SYSCOMMAND && lowWord(wp) == SC_CLOSE) {
                    backEnd_.windows().destroy(w);
                }
                return MessageResult{0};
            });
        phase = Phase::Running;
        return dialog;
    }

    std::vector<Got> all(std::uint32_t message) const {
        std::vector<Got> found;
        for (const Got& g : got) {
            if (g.message == message) {
                found.push_back(g);
            }
        }
        return found;
    }
    // A WM_TIMER carries its timer's id in wParam; ticks under another id are left out.
    std::vector<Got> ticks() const {
        std::vector<Got> found;
        for (const Got& g : all(WM_TIMER)) {
            if (g.wParam == TIMER) {
                found.push_back(g);
            }
        }
        return found;
    }

    Phase phase = Phase::Before;
    std::vector<Got> got;

private:
    BackEnd& backEnd_;
};

class WindowSystemContract : public ::testing::TestWithParam<Kind> {};

TEST_P(WindowSystemContract, WmInitDialogReachesTheProcedureOnceInsideCreateDialog) {
    std::unique_ptr<BackEnd> backEnd = makeBackEnd(GetParam());
    Recorder recorder(*backEnd);
    WindowHandle dialog = NO_WINDOW;
    backEnd->run(
        [&] {
            dialog = recorder.createDialog();
            backEnd->windows().destroy(dialog);
        },
        Millis(0));
    ASSERT_NE(dialog, NO_WINDOW);
    const std::vector<Got> inits = recorder.all(WM_INITDIALOG);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(recorder.got.front().message, WM_INITDIALOG) << "the first message of all";
    EXPECT_EQ(inits[0].phase, Phase::Creating) << "before createDialog returns";
    EXPECT_EQ(inits[0].window, dialog);
    EXPECT_EQ(inits[0].wParam, 0u) << "no control to focus yet";
    EXPECT_EQ(inits[0].lParam, 0);
}

TEST_P(WindowSystemContract, APeriodBelowTenMillisecondsTicksEveryTen) {
    for (const std::uint64_t period : {0u, 1u, 9u, 10u}) {
        SCOPED_TRACE("period " + std::to_string(period) + " ms");
        std::unique_ptr<BackEnd> backEnd = makeBackEnd(GetParam());
        Recorder recorder(*backEnd);
        Elapsed set{0};
        backEnd->run(
            [&] {
                const WindowHandle dialog = recorder.createDialog();
                // Read before setTimer(), so the measured gap can only be longer than the timer's
                // own. Read after it, a tick on time could count as early.
                set = backEnd->now();
                backEnd->windows().setTimer(dialog, TIMER, period);
                backEnd->windows().runDialog(dialog);
            },
            Millis(100));
        const std::vector<Got> ticks = recorder.ticks();
        ASSERT_FALSE(ticks.empty());
        // Tick k comes no sooner than k periods of 10 ms after the set, so
        // 100 ms hold ten at most; the virtual clock gives exactly those.
        std::size_t early = 0;
        // The index starts at 0: the first tick needs 10 ms, the third 30 ms, the tenth 100 ms.
        for (std::size_t k = 0; k < ticks.size(); ++k) {
            early += (ticks[k].at - set).count() < 10.0 * static_cast<double>(k + 1) ? 1 : 0;
        }
        EXPECT_EQ(early, 0u) << "of " << ticks.size() << " ticks";
        EXPECT_LE(ticks.size(), 10u);
        if (GetParam() == Kind::Simulated) {
            // Ticks at 10, 20 and so on to 100 ms: the one due at the very end of the span is
            // delivered too.
            EXPECT_EQ(ticks.size(), 10u);
        }
    }
}

// A timer belongs to a window and an id together. The three rows use the same id, so only the
// window given to killTimer() differs, and the ticks must survive a kill that names the button or
// no window.
TEST_P(WindowSystemContract, KillTimerStopsOnlyTheTimerOfTheWindowItNames) {
    enum class Target { TheDialog, ItsControl, NoWindow };
    const struct {
        Target target;
        bool ticks;
    } cases[] = {
        {Target::TheDialog, false},
        {Target::ItsControl, true},
        {Target::NoWindow, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.target));
        std::unique_ptr<BackEnd> backEnd = makeBackEnd(GetParam());
        WindowSystem& windows = backEnd->windows();
        Recorder recorder(*backEnd);
        backEnd->run(
            [&] {
                const WindowHandle dialog = recorder.createDialog();
                ControlSpec button;
                button.id = 1;
                button.controlClass = ControlClass::Button;
                button.text = "Button";
                button.pixelRect = {10, 10, 60, 30};
                button.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
                const WindowHandle control = windows.createControl(dialog, button);
                windows.setTimer(dialog, TIMER, 20);
                // The kill comes before the dialog's loop starts, so a timer that was really
                // killed leaves no tick at all.
                switch (c.target) {
                    case Target::TheDialog:
                        windows.killTimer(dialog, TIMER);
                        break;
                    case Target::ItsControl:
                        windows.killTimer(control, TIMER);
                        break;
                    case Target::NoWindow:
                        windows.killTimer(NO_WINDOW, TIMER);
                        break;
                }
                windows.runDialog(dialog);
            },
            Millis(200));
        // Only whether ticks came is compared, since their number depends on the real clock under
        // Qt.
        EXPECT_EQ(!recorder.ticks().empty(), c.ticks);
    }
}

TEST_P(WindowSystemContract, AMessagePostedToADestroyedWindowIsNeverDelivered) {
    std::unique_ptr<BackEnd> backEnd = makeBackEnd(GetParam());
    WindowSystem& windows = backEnd->windows();
    Recorder recorder(*backEnd);
    backEnd->run(
        [&] {
            const WindowHandle dialog = recorder.createDialog();
            windows.postMessage(dialog, WM_TEST, 1, 0);  // queued, then the window goes
            windows.destroy(dialog);
            windows.postMessage(dialog, WM_TEST, 2, 0);  // to a window already gone
            // The join makes sure the third post, from another thread, is made before the box's
            // loop starts.
            std::thread device([&] { windows.postMessage(dialog, WM_TEST, 3, 0); });
            device.join();
            recorder.phase = Phase::InBox;  // a loop that would deliver them
            // Blocks until the end of the span dismisses it. Without a loop here the queue would
            // not be emptied and the case would prove nothing.
            windows.messageBox("Still here", "", MB_OK);
            recorder.phase = Phase::After;
        },
        Millis(100));
    EXPECT_TRUE(recorder.all(WM_TEST).empty());
    ASSERT_FALSE(recorder.got.empty());
    EXPECT_EQ(recorder.got.back().message, WM_NCDESTROY) << "nothing after the window's end";
}

TEST_P(WindowSystemContract, ABoxsLoopDeliversTheDialogsTimersAndPostedMessages) {
    std::unique_ptr<BackEnd> backEnd = makeBackEnd(GetParam());
    WindowSystem& windows = backEnd->windows();
    Recorder recorder(*backEnd);
    backEnd->run(
        [&] {
            const WindowHandle dialog = recorder.createDialog();
            windows.setTimer(dialog, TIMER, 20);
            windows.postMessage(dialog, WM_TEST, 0, 0);
            // Set after the post, so a message delivered straight from postMessage() would carry
            // Running and fail the check below.
            recorder.phase = Phase::InBox;
            windows.messageBox("Box", "", MB_OK);
            recorder.phase = Phase::After;
            windows.destroy(dialog);
        },
        Millis(200));
    const std::vector<Got> posted = recorder.all(WM_TEST);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].phase, Phase::InBox);
    std::size_t inBox = 0;
    for (const Got& tick : recorder.ticks()) {
        inBox += tick.phase == Phase::InBox ? 1 : 0;
    }
    // On the real clock one tick is enough; virtual time gives those at 20, 40 and so on to 200
    // ms.
    EXPECT_GE(inBox, 1u);
    if (GetParam() == Kind::Simulated) {
        EXPECT_EQ(inBox, 10u) << "every 20 ms for 200 ms";
    }
}

// The lambda ends each case's name in Simulated or Qt instead of a number, so a failure names its
// back end.
INSTANTIATE_TEST_SUITE_P(BackEnds, WindowSystemContract,
                         ::testing::Values(Kind::Simulated, Kind::Qt),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Simulated ? "Simulated" : "Qt";
                         });

}  // namespace
}  // namespace quarn::platform
