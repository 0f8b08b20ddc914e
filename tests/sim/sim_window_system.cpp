// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_window_system.h"

#include <algorithm>
#include <cctype>

namespace quarn::platform::sim {

namespace {

// Runs a program's dialog on a thread of its own against simulated windows in virtual time. The
// program's thread and the test's take turns: handOver gives programTurn_ to the program and
// waits, yieldToTest gives it back. The program waits in nextInput, which takes queued inputs
// first, then due timers, and yields when there is neither. The test queues inputs or moves the
// clock with advance, and resumeProgram lets the program run until it waits with no scheduled
// action due. Messages reach the dialog's procedure through deliver, which records them.
int mulDiv(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    // Rounds to nearest, halves away from zero, for a positive c. With 7, 5 and 4, (35 + 2) / 4
    // gives 9 for 8.75; with -7, (-35 - 2) / 4 gives -9.
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

bool sameName(const std::string& a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast is needed because tolower is undefined for negative values other than
               // EOF, and a plain char may be negative.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A group box belongs to the Button class too and differs in the type bits of its style. Every
// other button type, a check box included, passes as clickable here.
bool isPushButton(const ControlSpec& definition) {
    return definition.controlClass == ControlClass::Button &&
           (definition.style & BS_TYPEMASK) != BS_GROUPBOX;
}

}  // namespace

SimWindowSystem::SimWindowSystem() = default;

SimWindowSystem::~SimWindowSystem() {
    // The program's thread uses the members, so it has to end before they go; destroying a
    // std::thread that is still joinable would also terminate the process.
    endProgram();
}

// ---------------------------------------------------------------- program side

WindowHandle SimWindowSystem::createDialog(const DialogTemplate& dialogTemplate,
                                           WindowHandle /*owner*/, DialogProcedure procedure) {
    // destroy leaves dialog_ set, so a second dialog is refused even after the first is gone.
    if (failDialog_ || dialog_ != NO_WINDOW) {
        return NO_WINDOW;
    }
    const WindowHandle handle = nextHandle_++;
    windows_[handle] = Window{true, NO_WINDOW, std::move(procedure)};
    // Set before WM_INITDIALOG goes out, because the calls the procedure makes from there compare
    // their window with dialog_.
    dialog_ = handle;
    dialogTitle_ = dialogTemplate.title;
    centre_ = (dialogTemplate.style & DS_CENTER) != 0;
    const Rect& units = dialogTemplate.unitsRect;
    // Dialog units are quarters of the base width and eighths of the base height. With base units
    // of 8 and 16, a template of 100 by 50 units has a client area of 200 by 100 pixels.
    client_ = {mulDiv(units.right - units.left, baseUnitX_, 4),
               mulDiv(units.bottom - units.top, baseUnitY_, 8)};
    // The dialog manager's own WM_INITDIALOG during creation.
    deliver(handle, WM_INITDIALOG, 0, 0);
    return handle;
}

Rect SimWindowSystem::mapDialogRect(WindowHandle dialog, Rect units) {
    if (dialog != dialog_ || !exists(dialog)) {
        return {};
    }
    // Each edge is scaled and rounded by itself, so two rectangles that share an edge in units
    // share it in pixels too.
    return {mulDiv(units.left, baseUnitX_, 4), mulDiv(units.top, baseUnitY_, 8),
            mulDiv(units.right, baseUnitX_, 4), mulDiv(units.bottom, baseUnitY_, 8)};
}

Size SimWindowSystem::clientSize(WindowHandle window) {
    if (window == dialog_ && exists(window)) {
        return client_;
    }
    if (const SimControl* c = controlByHandle(window)) {
        return {c->definition.pixelRect.right - c->definition.pixelRect.left,
                c->definition.pixelRect.bottom - c->definition.pixelRect.top};
    }
    return {};
}

WindowHandle SimWindowSystem::createControl(WindowHandle dialog, const ControlSpec& definition) {
    if (dialog != dialog_ || !exists(dialog) ||
        std::find(failingControls_.begin(), failingControls_.end(), definition.id) !=
            failingControls_.end()) {
        return NO_WINDOW;
    }
    const WindowHandle handle = nextHandle_++;
    windows_[handle] = Window{false, dialog, {}};
    // The order of creation is also the Tab order, since keyboard walks controls_ in sequence.
    controls_.push_back(SimControl{handle, definition, (definition.style & WS_DISABLED) == 0});
    return handle;
}

void SimWindowSystem::setDefaultButton(WindowHandle dialog, int id) {
    if (dialog == dialog_ && exists(dialog)) {
        defaultId_ = id;
    }
}

WindowHandle SimWindowSystem::findControl(WindowHandle dialog, int id) {
    if (dialog != dialog_ || !exists(dialog)) {
        return NO_WINDOW;
    }
    const SimControl* c = controlById(id);
    return c != nullptr ? c->handle : NO_WINDOW;
}

bool SimWindowSystem::exists(WindowHandle window) {
    return windows_.count(window) != 0;
}

void SimWindowSystem::setText(WindowHandle window, const std::string& text) {
    if (window == dialog_ && exists(window)) {
        dialogTitle_ = text;
        // titlesShown_ holds titles that were visible. One set before the dialog appears is added
        // by show, and only in its last form.
        if (visible_) {
            titlesShown_.push_back(text);
        }
    } else if (SimControl* c = controlByHandle(window)) {
        c->definition.text = text;
    }
}

std::string SimWindowSystem::text(WindowHandle window) {
    if (window == dialog_ && exists(window)) {
        return dialogTitle_;
    }
    const SimControl* c = controlByHandle(window);
    return c != nullptr ? c->definition.text : std::string();
}

void SimWindowSystem::enable(WindowHandle window, bool enabled) {
    if (SimControl* c = controlByHandle(window)) {
        c->enabled = enabled;
    }
}

void SimWindowSystem::setFocus(WindowHandle window) {
    if (controlByHandle(window) != nullptr) {
        focus_ = window;
    }
}

IconHandle SimWindowSystem::loadIcon(std::string_view name, int size) {
    for (const std::string& resource : resources_) {
        if (sameName(resource, name)) {
            // Icons and windows draw on the same counter, so an icon's handle never equals a
            // window's.
            const IconHandle handle = nextHandle_++;
            icons_[handle] = size;
            return handle;
        }
    }
    return NO_ICON;
}

void SimWindowSystem::setIcon(WindowHandle window, IconSlot slot, IconHandle icon) {
    if (window != dialog_ || !exists(window) || icons_.count(icon) == 0) {
        return;
    }
    (slot == IconSlot::Big ? bigIcon_ : smallIcon_) = icon;
}

void SimWindowSystem::destroyIcon(IconHandle icon) {
    icons_.erase(icon);
}

void SimWindowSystem::show(WindowHandle window) {
    if (window == dialog_ && exists(window)) {
        visible_ = true;
        titlesShown_.push_back(dialogTitle_);
    }
}

void SimWindowSystem::runDialog(WindowHandle dialog) {
    while (exists(dialog)) {
        const std::optional<Input> input = nextInput([&] { return !exists(dialog); });
        if (!input) {
            break;
        }
        // Here the keyboard reaches the dialog; message boxes and modal loops pass false.
        dispatch(*input, true);
    }
}

void SimWindowSystem::destroy(WindowHandle window) {
    if (!exists(window)) {
        return;
    }
    if (window != dialog_) {
        windows_.erase(window);
        std::erase_if(controls_, [&](const SimControl& c) { return c.handle == window; });
        return;
    }
    if (windows_[window].procedure == nullptr) {
        return;  // already being destroyed
    }
    // WM_DESTROY arrives while the controls still exist. WM_NCDESTROY comes after they are gone,
    // but before the dialog's own entry is erased, or deliver would not find the procedure.
    deliver(window, WM_DESTROY, 0, 0);
    for (const SimControl& c : controls_) {
        windows_.erase(c.handle);
    }
    controls_.clear();
    focus_ = NO_WINDOW;
    deliver(window, WM_NCDESTROY, 0, 0);
    windows_.erase(window);
    // A timer left behind would make nextInput go on producing WM_TIMER for a dialog that is gone.
    timers_.clear();
    visible_ = false;
}

MessageResult SimWindowSystem::sendMessage(WindowHandle window, std::uint32_t message,
                                           WParam wParam, LParam lParam) {
    if (window == dialog_) {
        return deliver(window, message, wParam, lParam);
    }
    const SimControl* c = controlByHandle(window);
    // The click becomes WM_COMMAND to the dialog and is handled before sendMessage returns. A
    // disabled button takes none.
    if (c != nullptr && message == BM_CLICK && isPushButton(c->definition) && c->enabled) {
        return deliver(dialog_, WM_COMMAND, commandParam(c->definition.id, BN_CLICKED),
                       static_cast<LParam>(c->handle));
    }
    return 0;
}

// The message waits in inputs_ and the program is not resumed; callers on the test side do that
// themselves. The time stored here is not the one recorded at delivery, as deliver reads the clock
// again.
void SimWindowSystem::postMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                                  LParam lParam) {
    Input input;
    input.kind = InputKind::Posted;
    input.message = MessageRecord{now_, window, message, wParam, lParam};
    inputs_.push_back(input);
}

void SimWindowSystem::setTimer(WindowHandle window, std::uintptr_t id, std::uint64_t periodMs) {
    if (window != dialog_ || !exists(window)) {
        return;
    }
    // The minimum also keeps a period of zero out, with which the timer would stay due and
    // nextInput would never yield.
    const std::uint64_t period = std::max(periodMs, USER_TIMER_MINIMUM);
    // Setting an identifier already in use restarts that timer with the new period. The order
    // number settles which of two timers due together goes first.
    timers_[id] = Timer{period, now_ + Millis(period), order_++};
}

void SimWindowSystem::killTimer(WindowHandle window, std::uintptr_t id) {
    // Only the dialog has timers here; another window's identifier is not its.
    if (window != dialog_) {
        return;
    }
    timers_.erase(id);
}

int SimWindowSystem::messageBox(const std::string& text, const std::string& caption,
                                std::uint32_t style) {
    // The box is found again by index each time, because a handler run from the loop below can
    // open another box, and growing boxes_ could leave a reference dangling.
    const int serial = static_cast<int>(boxes_.size());
    boxes_.push_back(MessageBoxRecord{serial, text, caption, style, now_, std::nullopt});
    // Once the program is being ended nobody answers boxes, so this one returns at once and does
    // not hold up the shutdown.
    if (ending_) {
        boxes_[static_cast<std::size_t>(serial)].answeredAt = now_;
        return IDOK;
    }
    if (boxDelay_) {
        schedule(now_ + *boxDelay_, [this, serial] {
            auto& box = boxes_[static_cast<std::size_t>(serial)];
            // If the test has answered first, its earlier time stands.
            if (!box.answeredAt) {
                box.answeredAt = now_;
            }
        });
    }
    ++boxNesting_;
    deepestNesting_ = std::max(deepestNesting_, boxNesting_);
    // The box's own loop: the dialog's messages go on, its keyboard does not.
    for (;;) {
        // A handler may open a further box, whose loop then runs inside this one. An outer box
        // answered first still returns only after the inner one has.
        const std::optional<Input> input = nextInput([&] {
            return ending_ || boxes_[static_cast<std::size_t>(serial)].answeredAt.has_value();
        });
        if (!input) {
            break;
        }
        dispatch(*input, false);
    }
    --boxNesting_;
    auto& box = boxes_[static_cast<std::size_t>(serial)];
    // Still unanswered here when the shutdown ended the loop.
    if (!box.answeredAt) {
        box.answeredAt = now_;
    }
    return IDOK;
}

void SimWindowSystem::sleep(std::chrono::milliseconds duration) {
    // Moves the clock without giving up the turn, so timers and scheduled actions that fall due
    // meanwhile wait until the program next asks for input.
    now_ += duration;
}

void SimWindowSystem::runModalLoop(const std::function<bool()>& done) {
    ++modalLoops_;
    // The shutdown ends the loop even if done() never becomes true. While modalLoops_ is above
    // zero, dispatch drops everything but posted messages.
    while (const std::optional<Input> input = nextInput([&] { return ending_ || done(); })) {
        dispatch(*input, false);
    }
    --modalLoops_;
}

std::optional<SimWindowSystem::Input> SimWindowSystem::nextInput(
    const std::function<bool()>& done) {
    for (;;) {
        // Asked before each input is taken and again after each yield, since a handler or the test
        // may have changed the answer. Inputs still queued are left for the loop outside.
        if (done()) {
            return std::nullopt;
        }
        if (!inputs_.empty()) {
            Input input = inputs_.front();
            inputs_.pop_front();
            return input;
        }
        // Timers come after everything queued, as WM_TIMER does on Windows. Of those due, the
        // earliest goes first, and equal times go in the order they were set.
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due <= now_ &&
                (due == timers_.end() || it->second.due < due->second.due ||
                 (it->second.due == due->second.due && it->second.order < due->second.order))) {
                due = it;
            }
        }
        if (due != timers_.end()) {
            Timer& timer = due->second;
            // With a period of 100, due at 100 and taken at 350, the next time would be 200, which
            // has passed, so it becomes 450.
            timer.due += Millis(timer.period);
            if (timer.due <= now_) {
                timer.due = now_ + Millis(timer.period);  // missed ticks give one message
            }
            Input input;
            input.kind = InputKind::Posted;
            input.message = MessageRecord{now_, dialog_, WM_TIMER, due->first, 0};
            return input;
        }
        yieldToTest();
    }
}

void SimWindowSystem::dispatch(const Input& input, bool dialogKeyboard) {
    if (modalLoops_ > 0 && input.kind != InputKind::Posted) {
        return;  // the dialog takes no input while a window modal to it is open
    }
    switch (input.kind) {
        case InputKind::Posted:
            deliver(input.message.window, input.message.message, input.message.wParam,
                    input.message.lParam);
            break;
        case InputKind::Click: {
            // Looked up when the click is taken, not when the test made it, so a button disabled
            // or removed in between gets no command.
            SimControl* c = controlById(input.controlId);
            if (c != nullptr && c->enabled && isPushButton(c->definition)) {
                focus_ = c->handle;
                deliver(dialog_, WM_COMMAND, commandParam(c->definition.id, BN_CLICKED),
                        static_cast<LParam>(c->handle));
            }
            break;
        }
        case InputKind::Key:
            if (dialogKeyboard) {
                keyboard(input.key);
            }
            break;
        case InputKind::Close:
            // Nothing is closed here: the dialog goes only if the program's own handling of
            // SC_CLOSE leads to destroy.
            deliver(dialog_, WM_SYSCOMMAND, SC_CLOSE, 0);
            break;
        case InputKind::Activate:
            deliver(dialog_, WM_ACTIVATE, input.flag ? WA_ACTIVE : WA_INACTIVE, 0);
            break;
        case InputKind::Minimise:
            deliver(dialog_, WM_SIZE, input.flag ? SIZE_MINIMIZED : SIZE_RESTORED,
                    sizeParam(client_.width, client_.height));
            break;
    }
}

void SimWindowSystem::keyboard(Key key) {
    auto command = [this](const SimControl& c) {
        deliver(dialog_, WM_COMMAND, commandParam(c.definition.id, BN_CLICKED),
                static_cast<LParam>(c.handle));
    };
    switch (key) {
        case Key::Tab:
        case Key::ShiftTab: {
            const int count = static_cast<int>(controls_.size());
            int at = -1;
            for (int i = 0; i < count; ++i) {
                if (controls_[static_cast<std::size_t>(i)].handle == focus_) {
                    at = i;
                }
            }
            const int step = key == Key::Tab ? 1 : -1;
            // Without a focused control the start lies just outside the list. With three controls,
            // Tab goes from -1 to 0, and Shift+Tab from 3 to (3 - 1 + 3) % 3 = 2.
            int i = at < 0 ? (step > 0 ? -1 : count) : at;
            // At most one full round, so the search ends even when no control can take the focus,
            // which then stays as it was.
            for (int n = 0; n < count; ++n) {
                i = (i + step + count) % count;
                const SimControl& c = controls_[static_cast<std::size_t>(i)];
                if (c.enabled && (c.definition.style & WS_TABSTOP) != 0) {
                    focus_ = c.handle;
                    break;
                }
            }
            break;
        }
        case Key::Enter: {
            // A focused button takes Enter ahead of the default one; from an edit field, or with
            // no focus, the default button gets it.
            const SimControl* focused = controlByHandle(focus_);
            if (focused != nullptr && isPushButton(focused->definition) && focused->enabled) {
                command(*focused);
            } else if (const SimControl* def = controlById(defaultId_);
                       def != nullptr && def->enabled) {
                command(*def);
            }
            break;
        }
        case Key::Escape:
            // Cancel's command, but not while the Cancel button is disabled.
            if (const SimControl* cancel = controlById(IDCANCEL);
                cancel != nullptr && cancel->enabled) {
                command(*cancel);
            }
            break;
    }
}

MessageResult SimWindowSystem::deliver(WindowHandle window, std::uint32_t message, WParam wParam,
                                       LParam lParam) {
    const auto it = windows_.find(window);
    // Controls have no procedure, so a message for one of them, or for a window already gone, ends
    // here unrecorded.
    if (it == windows_.end() || !it->second.isDialog || !it->second.procedure) {
        return 0;
    }
    const MessageRecord record{now_, window, message, wParam, lParam};
    // Recorded before the procedure runs, so a message sent from inside it stands after its cause
    // in the list. The watcher sees them the other way round, the inner message first.
    delivered_.push_back(record);
    const DialogProcedure procedure = it->second.procedure;  // the window may go meanwhile
    const MessageResult result = procedure(window, message, wParam, lParam);
    if (watcher_) {
        watcher_(record);
    }
    return result;
}

void SimWindowSystem::yieldToTest() {
    std::unique_lock lock(mutex_);
    programTurn_ = false;
    turnChanged_.notify_all();
    // Both threads wait on the same condition variable, so each goes by programTurn_ and not by
    // the wake-up alone. The wait releases the mutex, which lets the other side take its turn.
    turnChanged_.wait(lock, [this] { return programTurn_; });
}

SimControl* SimWindowSystem::controlByHandle(WindowHandle handle) {
    for (SimControl& c : controls_) {
        if (c.handle == handle) {
            return &c;
        }
    }
    return nullptr;
}

SimControl* SimWindowSystem::controlById(int id) {
    for (SimControl& c : controls_) {
        if (c.definition.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------------- test side

void SimWindowSystem::startProgram(std::function<void()> entry) {
    // Held while the thread starts. The program needs this mutex to yield or to report its end, so
    // it can do neither before the test is waiting below.
    std::unique_lock lock(mutex_);
    started_ = true;
    programTurn_ = true;
    program_ = std::thread([this, entry = std::move(entry)] {
        entry();
        // Taken only after entry has returned, as the program locks the same mutex whenever it
        // yields. The end and the turn change together, so the waiting test wakes to find
        // finished_ already set.
        std::lock_guard done(mutex_);
        finished_ = true;
        programTurn_ = false;
        turnChanged_.notify_all();
    });
    turnChanged_.wait(lock, [this] { return !programTurn_; });
}

void SimWindowSystem::handOver() {
    std::unique_lock lock(mutex_);
    // With no program to give the turn back, the wait below would never end.
    if (!started_ || finished_) {
        return;
    }
    programTurn_ = true;
    turnChanged_.notify_all();
    turnChanged_.wait(lock, [this] { return !programTurn_; });
}

bool SimWindowSystem::runDueActions() {
    bool ran = false;
    for (;;) {
        auto due = std::min_element(scheduled_.begin(), scheduled_.end(),
                                    [](const Scheduled& a, const Scheduled& b) {
                                        // Actions planned for the same time run in the order they
                                        // were scheduled.
                                        return a.at != b.at ? a.at < b.at : a.order < b.order;
                                    });
        if (due == scheduled_.end() || due->at > now_) {
            return ran;
        }
        // Taken out of the list before it runs, because the action may schedule others and the
        // iterator might not survive that. The next search also finds new actions that are due
        // already.
        const std::function<void()> action = std::move(due->action);
        scheduled_.erase(due);
        action();
        ran = true;
    }
}

void SimWindowSystem::resumeProgram() {
    // The program runs until it waits; whatever has come due meanwhile at
    // this same moment (a planned answer, a device's notice) runs, and the
    // program goes on again.
    do {
        handOver();
    } while (!finished_ && runDueActions());
}

void SimWindowSystem::endProgram() {
    if (!started_) {
        return;
    }
    // Set before the first request, so that message boxes and modal loops give up their waits and
    // the requests reach the dialog's own loop.
    ending_ = true;
    // One request may not be enough, because the program decides what SC_CLOSE does.
    for (int attempt = 0; attempt < 1000 && !finished_; ++attempt) {
        requestClose();
    }
    if (program_.joinable()) {
        program_.join();
    }
}

void SimWindowSystem::queue(Input input) {
    inputs_.push_back(input);
    // Comes back when the program waits again or has ended, so a test can check the effect of its
    // input straight away.
    resumeProgram();
}

void SimWindowSystem::click(int id) {
    Input input;
    input.kind = InputKind::Click;
    input.controlId = id;
    queue(input);
}

void SimWindowSystem::press(Key key) {
    Input input;
    input.kind = InputKind::Key;
    input.key = key;
    queue(input);
}

void SimWindowSystem::type(int id, const std::string& text) {
    SimControl* c = controlById(id);
    if (c == nullptr || !c->enabled || c->definition.controlClass != ControlClass::Edit) {
        return;
    }
    // The text changes before the notices are queued, so a handler that reads the field sees the
    // new content. The whole text is replaced at once, with one EN_UPDATE and one EN_CHANGE
    // however long it is.
    c->definition.text = text;
    focus_ = c->handle;
    postMessage(dialog_, WM_COMMAND, commandParam(id, EN_UPDATE), static_cast<LParam>(c->handle));
    postMessage(dialog_, WM_COMMAND, commandParam(id, EN_CHANGE), static_cast<LParam>(c->handle));
    resumeProgram();
}

void SimWindowSystem::requestClose() {
    Input input;
    input.kind = InputKind::Close;
    queue(input);
}

void SimWindowSystem::activate(bool active) {
    Input input;
    input.kind = InputKind::Activate;
    input.flag = active;
    queue(input);
}

void SimWindowSystem::minimise(bool minimised) {
    Input input;
    input.kind = InputKind::Minimise;
    input.flag = minimised;
    queue(input);
}

void SimWindowSystem::post(std::uint32_t message, WParam wParam, LParam lParam) {
    postMessage(dialog_, message, wParam, lParam);
    resumeProgram();
}

void SimWindowSystem::answerBox() {
    // Searched from the newest, since with nested boxes the innermost one's loop is running. With
    // no open box the program is merely resumed.
    for (auto it = boxes_.rbegin(); it != boxes_.rend(); ++it) {
        if (!it->answeredAt) {
            it->answeredAt = now_;
            break;
        }
    }
    resumeProgram();
}

void SimWindowSystem::schedule(Millis at, std::function<void()> action) {
    // A time already past is accepted; the action then runs the next time due actions are looked
    // for.
    scheduled_.push_back(Scheduled{at, order_++, std::move(action)});
}

std::optional<Millis> SimWindowSystem::nextEventTime() const {
    std::optional<Millis> next;
    for (const auto& [id, timer] : timers_) {
        if (!next || timer.due < *next) {
            next = timer.due;
        }
    }
    for (const Scheduled& s : scheduled_) {
        if (!next || s.at < *next) {
            next = s.at;
        }
    }
    return next;
}

void SimWindowSystem::settle() {
    resumeProgram();
}

void SimWindowSystem::advance(Millis duration) {
    // Fixed before the program runs, so time the program itself spends in sleep counts towards the
    // duration and is not added to it.
    const Millis target = now_ + duration;
    resumeProgram();
    while (!finished_) {
        const std::optional<Millis> next = nextEventTime();
        // Stops at each event on the way. With a timer of 100 ms set at 0, advance(250) from 0
        // halts at 100 and 200 and then goes on to 250.
        if (!next || *next > target) {
            break;
        }
        // A sleep may have carried the clock past this event; the maximum keeps time from running
        // backwards.
        now_ = std::max(now_, *next);
        // Runs ahead of the program, so a notice posted by a device at this moment is queued
        // before a timer due at the same moment is looked at.
        runDueActions();
        resumeProgram();
    }
    now_ = std::max(now_, target);
    resumeProgram();
}

// -------------------------------------------------------------- observations

bool SimWindowSystem::dialogExists() const {
    return windows_.count(dialog_) != 0;
}

Rect SimWindowSystem::dialogRect() const {
    // On a screen 1920 wide, a client area of 400 starts at (1920 - 400) / 2 = 760 and ends at
    // 1160.
    const int x = centre_ ? (screen_.width - client_.width) / 2 : 0;
    const int y = centre_ ? (screen_.height - client_.height) / 2 : 0;
    return {x, y, x + client_.width, y + client_.height};
}

const SimControl* SimWindowSystem::control(int id) const {
    for (const SimControl& c : controls_) {
        if (c.definition.id == id) {
            return &c;
        }
    }
    return nullptr;
}

std::string SimWindowSystem::controlText(int id) const {
    const SimControl* c = control(id);
    return c != nullptr ? c->definition.text : std::string();
}

bool SimWindowSystem::isEnabled(int id) const {
    const SimControl* c = control(id);
    return c != nullptr && c->enabled;
}

int SimWindowSystem::focusedId() const {
    // The handle in focus_ can outlive its control, as destroying a single control leaves it set;
    // the search then finds nothing and the result is 0.
    for (const SimControl& c : controls_) {
        if (c.handle == focus_) {
            return c.definition.id;
        }
    }
    return 0;
}

bool SimWindowSystem::timerRunning(std::uintptr_t id) const {
    return timers_.count(id) != 0;
}

std::optional<std::uint64_t> SimWindowSystem::timerPeriod(std::uintptr_t id) const {
    const auto it = timers_.find(id);
    return it == timers_.end() ? std::nullopt : std::optional(it->second.period);
}

std::vector<MessageBoxRecord> SimWindowSystem::openBoxes() const {
    // Holds copies, oldest box first, so a list already taken does not change when a box is
    // answered later.
    std::vector<MessageBoxRecord> open;
    for (const MessageBoxRecord& box : boxes_) {
        if (!box.answeredAt) {
            open.push_back(box);
        }
    }
    return open;
}

}  // namespace quarn::platform::sim
