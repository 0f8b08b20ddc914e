// SPDX-License-Identifier: GPL-3.0-or-later
// The window system in memory, on a virtual clock, for tests.
//
// The program runs on a thread of its own and the test on its thread, but
// never both at once: the program runs until every loop it is in has nothing
// left to do at the current virtual time, then hands control back to the
// test, which acts as the operator, moves the clock or answers boxes.
//
// Time moves only when the test says so. Posted messages come before timer
// messages, as on a desktop; a timer that comes due more than once while the
// program is busy gives one message. Message boxes stay open until the test
// answers them, or until a chosen virtual delay has passed, and their loops
// keep delivering the dialog's messages meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_system.h"

namespace quarn::platform::sim {

using Millis = std::chrono::milliseconds;

enum class Key { Tab, ShiftTab, Enter, Escape };

struct MessageRecord {
    Millis time;
    WindowHandle window;
    std::uint32_t message;
    WParam wParam;
    LParam lParam;
};

struct MessageBoxRecord {
    int serial = 0;
    std::string text;
    std::string caption;  // as asked for; an empty caption shows the default one
    std::uint32_t style = 0;
    Millis shownAt{0};
    std::optional<Millis> answeredAt;
};

struct SimControl {
    WindowHandle handle = NO_WINDOW;
    ControlSpec definition;
    bool enabled = true;
};

class SimWindowSystem final : public WindowSystem {
public:
    static constexpr const char* DEFAULT_BOX_CAPTION = "Message";

    SimWindowSystem();
    ~SimWindowSystem() override;

    // --- WindowSystem, called by the program on its thread.
    WindowHandle createDialog(const DialogTemplate& dialogTemplate, WindowHandle owner,
                              DialogProcedure procedure) override;
    Rect mapDialogRect(WindowHandle dialog, Rect units) override;
    Size clientSize(WindowHandle window) override;
    WindowHandle createControl(WindowHandle dialog, const ControlSpec& definition) override;
    void setDefaultButton(WindowHandle dialog, int id) override;
    WindowHandle findControl(WindowHandle dialog, int id) override;
    bool exists(WindowHandle window) override;
    void setText(WindowHandle window, const std::string& text) override;
    std::string text(WindowHandle window) override;
    void enable(WindowHandle window, bool enabled) override;
    void setFocus(WindowHandle window) override;
    IconHandle loadIcon(std::string_view name, int size) override;
    void setIcon(WindowHandle window, IconSlot slot, IconHandle icon) override;
    void destroyIcon(IconHandle icon) override;
    void show(WindowHandle window) override;
    void runDialog(WindowHandle dialog) override;
    void destroy(WindowHandle window) override;
    MessageResult sendMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                              LParam lParam) override;
    void postMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                     LParam lParam) override;
    void setTimer(WindowHandle window, std::uintptr_t id, std::uint64_t periodMs) override;
    void killTimer(WindowHandle window, std::uintptr_t id) override;
    int messageBox(const std::string& text, const std::string& caption,
                   std::uint32_t style) override;
    void sleep(std::chrono::milliseconds duration) override;

    // --- Set-up before the program starts.
    // Dialog base units of the simulated dialog font (pixels per 4 x 8 units).
    void setBaseUnits(int x, int y) { baseUnitX_ = x, baseUnitY_ = y; }
    void setScreen(Size screen) { screen_ = screen; }
    // Names the program's resources hold; "ICON1" unless changed.
    void setResources(std::vector<std::string> names) { resources_ = std::move(names); }
    void failControlCreation(int id) { failingControls_.push_back(id); }
    void failDialogCreation() { failDialog_ = true; }
    // Every box opened from now on is answered after this virtual delay.
    void answerBoxesAfter(std::optional<Millis> delay) { boxDelay_ = delay; }
    // Called on the program's thread after every message the dialog handled.
    void watchMessages(std::function<void(const MessageRecord&)> watcher) {
        watcher_ = std::move(watcher);
    }

    // --- The operator, from the test thread. Each runs the program until it
    // is idle again.
    void click(int id);
    void press(Key key);
    void type(int id, const std::string& text);  // replaces the text, as typed
    void requestClose();                         // close box, Alt+F4
    void activate(bool active);
    void minimise(bool minimised);
    void post(std::uint32_t message, WParam wParam, LParam lParam);  // to the dialog
    void answerBox();               // dismisses the newest open box
    void advance(Millis duration);  // moves the clock, delivering what comes due
    void settle();                  // runs the program until it is idle now

    // Runs at a virtual time on the test thread while the program waits;
    // the simulated devices use it.
    void schedule(Millis at, std::function<void()> action);

    // --- What the operator sees, from the test thread.
    Millis now() const { return now_; }
    WindowHandle dialog() const { return dialog_; }
    bool dialogExists() const;
    bool dialogVisible() const { return visible_; }
    std::string dialogTitle() const { return dialogTitle_; }
    std::vector<std::string> titlesShown() const { return titlesShown_; }
    Rect dialogRect() const;  // screen position of the client area once shown
    const std::vector<SimControl>& controls() const { return controls_; }
    const SimControl* control(int id) const;
    std::string controlText(int id) const;
    bool isEnabled(int id) const;
    int focusedId() const;  // 0 when nothing has the focus
    int defaultId() const { return defaultId_; }
    bool hasBigIcon() const { return bigIcon_ != NO_ICON; }
    bool hasSmallIcon() const { return smallIcon_ != NO_ICON; }
    int liveIcons() const { return static_cast<int>(icons_.size()); }
    bool timerRunning(std::uintptr_t id) const;
    std::optional<std::uint64_t> timerPeriod(std::uintptr_t id) const;
    std::vector<MessageBoxRecord> openBoxes() const;
    const std::vector<MessageBoxRecord>& boxesShown() const { return boxes_; }
    // Every message handed to the dialog procedure, in order.
    const std::vector<MessageRecord>& delivered() const { return delivered_; }
    int deepestBoxNesting() const { return deepestNesting_; }
    int modalLoops() const { return modalLoops_; }

    // The loop of another window that is modal to the dialog (the file
    // chooser), on the program thread: until done(), the dialog's timers and
    // posted messages are delivered; clicks, keys and close requests are not.
    void runModalLoop(const std::function<bool()>& done);

    // --- The program thread: started by the test harness.
    void startProgram(std::function<void()> entry);
    bool programFinished() const { return finished_; }
    // Ends a program that is still running: boxes return at once and the
    // window gets a close request. Joins the program thread.
    void endProgram();

private:
    struct Window {
        bool isDialog = false;
        WindowHandle parent = NO_WINDOW;
        DialogProcedure procedure;
    };
    enum class InputKind { Posted, Click, Key, Close, Activate, Minimise };
    struct Input {
        InputKind kind = InputKind::Posted;
        MessageRecord message{};
        int controlId = 0;
        Key key = Key::Tab;
        bool flag = false;
    };
    struct Timer {
        std::uint64_t period = 0;  // ms
        Millis due{0};
        std::uint64_t order = 0;
    };
    struct Scheduled {
        Millis at;
        std::uint64_t order;
        std::function<void()> action;
    };

    // Program side.
    std::optional<Input> nextInput(const std::function<bool()>& done);
    void dispatch(const Input& input, bool dialogKeyboard);
    void keyboard(Key key);
    MessageResult deliver(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam);
    void yieldToTest();
    SimControl* controlByHandle(WindowHandle handle);
    SimControl* controlById(int id);
    // Test side.
    void queue(Input input);
    void resumeProgram();
    void handOver();
    bool runDueActions();
    std::optional<Millis> nextEventTime() const;

    std::map<WindowHandle, Window> windows_;
    std::vector<SimControl> controls_;  // creation order
    WindowHandle dialog_ = NO_WINDOW;
    WindowHandle focus_ = NO_WINDOW;
    int defaultId_ = 0;
    std::string dialogTitle_;
    std::vector<std::string> titlesShown_;
    bool visible_ = false;
    bool centre_ = false;
    Size client_;
    Size screen_{1024, 768};
    int baseUnitX_ = 6;
    int baseUnitY_ = 13;
    std::vector<std::string> resources_{"ICON1"};
    std::vector<int> failingControls_;
    bool failDialog_ = false;
    std::map<IconHandle, int> icons_;
    IconHandle bigIcon_ = NO_ICON;
    IconHandle smallIcon_ = NO_ICON;
    std::uint32_t nextHandle_ = 1;

    std::deque<Input> inputs_;
    std::map<std::uintptr_t, Timer> timers_;
    std::vector<Scheduled> scheduled_;
    std::uint64_t order_ = 0;
    Millis now_{0};
    std::vector<MessageBoxRecord> boxes_;
    std::optional<Millis> boxDelay_;
    int boxNesting_ = 0;
    int deepestNesting_ = 0;
    int modalLoops_ = 0;
    std::vector<MessageRecord> delivered_;
    std::function<void(const MessageRecord&)> watcher_;

    // The hand-over between the two threads.
    mutable std::mutex mutex_;
    std::condition_variable turnChanged_;
    bool programTurn_ = false;
    bool finished_ = false;
    bool ending_ = false;
    bool started_ = false;
    std::thread program_;
};

}  // namespace quarn::platform::sim
