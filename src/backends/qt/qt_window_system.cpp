// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/qt/qt_window_system.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QValidator>
#include <algorithm>
#include <climits>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "backends/qt/backdrop_label.h"
#include "backends/qt/dialog_widget.h"
#include "platform/log.h"

// The resources are linked from a static library, so they are registered by hand.
static void registerProgramResources() {
    Q_INIT_RESOURCE(resources);
}

namespace quarn::platform {

namespace {

constexpr const char* RESOURCE_FOLDER = ":/res";
constexpr const char* PREFERRED_DIALOG_FONT = "DejaVu Sans";
constexpr const char* DEFAULT_BOX_CAPTION = "Message";

// a * b / c, rounded half away from zero.
int mulDiv(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

QString toQt(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string fromQt(const QString& text) {
    return text.toStdString();
}

// Every call from Qt's loop into the program goes through here: an exception
// must not cross a slot, where Qt would end the program. It is logged, the
// call counts as not handled (`fallback`), and the loop goes on.
template <typename Result, typename Call>
Result guarded(const char* where, Result fallback, Call&& call) {
    try {
        return call();
    } catch (const std::exception& failure) {
        logLine(Severity::Error, std::string(where) + ": " + failure.what());
    } catch (...) {
        logLine(Severity::Error, std::string(where) + ": an unknown exception");
    }
    return fallback;
}

// A text box without horizontal scrolling takes no more characters than fit.
class FitWidthValidator final : public QValidator {
public:
    explicit FitWidthValidator(QLineEdit* edit) : QValidator(edit), edit_(edit) {}
    State validate(QString& input, int& /*pos*/) const override {
        const QMargins margins = edit_->textMargins();
        constexpr int INNER_MARGIN = 2;  // QLineEdit's own space each side of the text
        const int frame = edit_->hasFrame() ? 2 : 1;
        const int room = edit_->width() - margins.left() - margins.right() -
                         2 * (INNER_MARGIN + frame) - 1;  // 1: the caret
        return edit_->fontMetrics().horizontalAdvance(input) <= room ? Acceptable : Invalid;
    }

private:
    QLineEdit* edit_;
};

QFont dialogFont(const DialogTemplate& dialogTemplate) {
    // "MS Sans Serif" is not on Linux: the desktop's sans font stands in.
    QString family = toQt(dialogTemplate.fontName);
    const QStringList families = QFontDatabase::families();
    if (!families.contains(family)) {
        family = families.contains(PREFERRED_DIALOG_FONT)
                     ? QString(PREFERRED_DIALOG_FONT)
                     : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }
    QFont font(family);
    font.setPointSize(dialogTemplate.fontPoints);
    return font;
}

// A title bar, with the system menu and close box and the minimise box
// only where the style asks for them.
Qt::WindowFlags dialogWindowFlags(std::uint32_t style) {
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if ((style & WS_SYSMENU) != 0) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    if ((style & WS_MINIMIZEBOX) != 0) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    return flags;
}

// The text a label or frame shows; null for other controls.
QString captionText(const QWidget* w) {
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        return label->text();
    }
    if (const auto* frame = qobject_cast<const QGroupBox*>(w)) {
        return frame->title();
    }
    return {};
}

void applyCaption(QWidget* control, QWidget* caption) {
    // A label's buddy is what the accessibility bus reports as labelled by it
    // (and the label as its label); the texts shown have no mnemonic, so
    // nothing on screen changes.
    if (auto* label = qobject_cast<QLabel*>(caption)) {
        label->setBuddy(control);
    }
    // A label's name stays its own text, the value it shows.
    if (qobject_cast<QLabel*>(control) == nullptr) {
        QString name = captionText(caption).trimmed();
        if (name.endsWith(':')) {
            name.chop(1);  // a screen reader would say "colon"
        }
        control->setAccessibleName(name);
    }
}

// A new control of the dialog, which owns and deletes it: named after its
// identifier (for tests and tools), in the dialog's font, at its place.
template <typename Control>
Control* newControl(const ControlSpec& definition, QWidget* dialog, const QFont& font) {
    auto* control = new Control(toQt(definition.text), dialog);
    control->setObjectName(QStringLiteral("control%1").arg(definition.id));
    control->setFont(font);
    const Rect& place = definition.pixelRect;
    control->setGeometry(place.left, place.top, place.right - place.left, place.bottom - place.top);
    return control;
}

// Tab stops at a control with WS_TABSTOP; the others take the focus only when clicked.
Qt::FocusPolicy tabStopFocus(std::uint32_t style) {
    return (style & WS_TABSTOP) != 0 ? Qt::StrongFocus : Qt::ClickFocus;
}

// A frame is drawn only: it takes neither the focus nor the mouse.
QGroupBox* makeGroupBox(const ControlSpec& definition, QWidget* dialog, const QFont& font) {
    auto* frame = newControl<QGroupBox>(definition, dialog, font);
    frame->setFocusPolicy(Qt::NoFocus);
    frame->setAttribute(Qt::WA_TransparentForMouseEvents);
    frame->lower();  // a frame lies behind the controls it surrounds
    return frame;
}

BackdropLabel* makeStaticLabel(const ControlSpec& definition, QWidget* dialog, const QFont& font) {
    auto* label = newControl<BackdropLabel>(definition, dialog, font);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Of fixed size, a label whose text changes asks the dialog for no layout pass.
    label->setFixedSize(label->size());
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

// The box's tooltip is describe(its text), kept up to date as the text changes.
void keepDescribed(QLineEdit* edit,
                   const std::function<std::string(const std::string&)>& describe) {
    const auto update = [edit, describe] {
        const QString description = toQt(guarded("the port box's description failed", std::string(),
                                                 [&] { return describe(fromQt(edit->text())); }));
        if (description == edit->toolTip()) {
            return;
        }
        edit->setToolTip(description);
        // The tooltip is the box's description on the accessibility bus, and
        // Qt does not tell the bus when it changes.
        QAccessibleEvent changed(edit, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&changed);
    };
    QObject::connect(edit, &QLineEdit::textChanged, edit, update);
    update();
}

}  // namespace

void QtWindowSystem::LaterDeleter::operator()(QObject* object) const {
    if (object != nullptr) {
        if (auto* timer = qobject_cast<QTimer*>(object)) {
            timer->stop();
        }
        object->deleteLater();
    }
}

QtWindowSystem::QtWindowSystem() {
    registerProgramResources();
    // Boxes come and go while the dialog lives on; none of them ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
}

QtWindowSystem::~QtWindowSystem() {
    timers_.clear();
    windows_.clear();
    // Timers and dialogs handed to deleteLater once the last loop has run are
    // deleted now: Qt drops pending deletions at exit unperformed. Under X
    // they happened to be run on the way out; under Wayland they are not.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QtWindowSystem::Window* QtWindowSystem::find(WindowHandle window) {
    const auto it = windows_.find(window);
    return it == windows_.end() || it->second.widget.isNull() ? nullptr : &it->second;
}

const QtWindowSystem::Window* QtWindowSystem::find(WindowHandle window) const {
    const auto it = windows_.find(window);
    return it == windows_.end() || it->second.widget.isNull() ? nullptr : &it->second;
}

QWidget* QtWindowSystem::widget(WindowHandle window) const {
    const Window* entry = find(window);
    return entry != nullptr ? entry->widget.data() : nullptr;
}

std::vector<WindowHandle> QtWindowSystem::controls(WindowHandle dialog) const {
    const Window* entry = find(dialog);
    return entry != nullptr ? entry->children : std::vector<WindowHandle>();
}

MessageResult QtWindowSystem::deliver(WindowHandle dialog, std::uint32_t message, WParam wParam,
                                      LParam lParam) {
    Window* entry = find(dialog);
    if (entry == nullptr || !entry->procedure) {
        return 0;
    }
    // A copy: the procedure may destroy the window, and its entry with it.
    const DialogProcedure procedure = entry->procedure;
    return guarded("a message to the dialog failed", MessageResult{0},
                   [&] { return procedure(dialog, message, wParam, lParam); });
}

void QtWindowSystem::sendCommand(WindowHandle dialog, WindowHandle control) {
    const Window* entry = find(control);
    if (entry == nullptr) {
        return;
    }
    deliver(dialog, WM_COMMAND, commandParam(entry->id, BN_CLICKED), static_cast<LParam>(control));
}

std::unique_ptr<DialogWidget, QtWindowSystem::LaterDeleter> QtWindowSystem::makeDialogWidget(
    WindowHandle handle, std::uint32_t style) {
    DialogWidget::Hooks hooks;
    hooks.escape = [this, handle] {
        // Escape gives Cancel's command, but not while Cancel is disabled.
        const WindowHandle cancel = findControl(handle, IDCANCEL);
        QWidget* button = widget(cancel);
        if (button != nullptr && button->isEnabled()) {
            sendCommand(handle, cancel);
        }
    };
    hooks.closeRequest = [this, handle] { deliver(handle, WM_SYSCOMMAND, SC_CLOSE, 0); };
    hooks.activation = [this, handle](bool active) {
        deliver(handle, WM_ACTIVATE, active ? WA_ACTIVE : WA_INACTIVE, 0);
    };
    hooks.sizeChange = [this, handle](bool minimized) {
        const Size client = clientSize(handle);
        deliver(handle, WM_SIZE, minimized ? SIZE_MINIMIZED : SIZE_RESTORED,
                sizeParam(client.width, client.height));
    };
    hooks.keyboardBlocked = [this] { return openBoxes_ > 0; };

    std::unique_ptr<DialogWidget, LaterDeleter> dialog(new DialogWidget(std::move(hooks)));
    dialog->setWindowFlags(dialogWindowFlags(style));
    dialog->setModal(false);
    return dialog;
}

WindowHandle QtWindowSystem::createDialog(const DialogTemplate& dialogTemplate,
                                          WindowHandle /*owner*/, DialogProcedure procedure) {
    const WindowHandle handle = nextHandle_++;
    std::unique_ptr<DialogWidget, LaterDeleter> dialog =
        makeDialogWidget(handle, dialogTemplate.style);

    Window entry;
    entry.font = dialogFont(dialogTemplate);
    const QFontMetrics metrics(entry.font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    entry.baseUnitX = (letters / 26 + 1) / 2;
    entry.baseUnitY = metrics.height();
    const Rect& units = dialogTemplate.unitsRect;
    entry.client = {mulDiv(units.right - units.left, entry.baseUnitX, 4),
                    mulDiv(units.bottom - units.top, entry.baseUnitY, 8)};
    entry.centre = (dialogTemplate.style & DS_CENTER) != 0;
    dialog->setFont(entry.font);
    dialog->setFixedSize(entry.client.width, entry.client.height);
    dialog->setWindowTitle(toQt(dialogTemplate.title));
    entry.widget = dialog.get();
    entry.ownedDialog = std::move(dialog);
    entry.procedure = std::move(procedure);
    windows_.emplace(handle, std::move(entry));
    // As the dialog manager does during creation: no control to focus yet.
    deliver(handle, WM_INITDIALOG, 0, 0);
    return handle;
}

Rect QtWindowSystem::mapDialogRect(WindowHandle dialog, Rect units) {
    const Window* entry = find(dialog);
    if (entry == nullptr) {
        return {};
    }
    return {mulDiv(units.left, entry->baseUnitX, 4), mulDiv(units.top, entry->baseUnitY, 8),
            mulDiv(units.right, entry->baseUnitX, 4), mulDiv(units.bottom, entry->baseUnitY, 8)};
}

Size QtWindowSystem::clientSize(WindowHandle window) {
    const Window* entry = find(window);
    if (entry == nullptr) {
        return {};
    }
    if (entry->ownedDialog) {
        return entry->client;
    }
    return {entry->widget->width(), entry->widget->height()};
}

WindowHandle QtWindowSystem::createControl(WindowHandle dialog, const ControlSpec& definition) {
    Window* parent = find(dialog);
    if (parent == nullptr || !parent->ownedDialog) {
        return NO_WINDOW;
    }
    const WindowHandle handle = nextHandle_++;
    QWidget* control = makeControlWidget(definition, *parent, dialog, handle);
    if (control == nullptr) {
        return NO_WINDOW;  // not a class of the control table
    }
    control->setEnabled((definition.style & WS_DISABLED) == 0);
    control->setVisible((definition.style & WS_VISIBLE) != 0);
    parent->ownedDialog->watchKeys(control);
    if (const auto named = names_.find(definition.id); named != names_.end()) {
        control->setAccessibleName(toQt(named->second.name));
        control->setAccessibleDescription(toQt(named->second.description));
    }

    Window entry;
    entry.widget = control;
    entry.parent = dialog;
    entry.id = definition.id;
    parent->children.push_back(handle);
    windows_.emplace(handle, std::move(entry));
    linkCaptions(*parent, handle);
    return handle;
}

QWidget* QtWindowSystem::makeControlWidget(const ControlSpec& definition, const Window& parent,
                                           WindowHandle dialog, WindowHandle handle) {
    QWidget* dialogWidget = parent.ownedDialog.get();
    switch (definition.controlClass) {
        case ControlClass::Button:
            if ((definition.style & BS_TYPEMASK) == BS_GROUPBOX) {
                return makeGroupBox(definition, dialogWidget, parent.font);
            }
            return makePushButton(definition, parent, dialog, handle);
        case ControlClass::Static:
            return makeStaticLabel(definition, dialogWidget, parent.font);
        case ControlClass::Edit:
            return makeEditBox(definition, parent, dialog, handle);
    }
    return nullptr;
}

QPushButton* QtWindowSystem::makePushButton(const ControlSpec& definition, const Window& parent,
                                            WindowHandle dialog, WindowHandle handle) {
    auto* button = newControl<QPushButton>(definition, parent.ownedDialog.get(), parent.font);
    button->setAutoDefault(true);  // Enter on a focused button gives its command
    QObject::connect(button, &QPushButton::clicked, button,
                     [this, dialog, handle] { sendCommand(dialog, handle); });
    button->setFocusPolicy(tabStopFocus(definition.style));
    return button;
}

QLineEdit* QtWindowSystem::makeEditBox(const ControlSpec& definition, const Window& parent,
                                       WindowHandle dialog, WindowHandle handle) {
    auto* edit = newControl<QLineEdit>(definition, parent.ownedDialog.get(), parent.font);
    if ((definition.extendedStyle & WS_EX_CLIENTEDGE) == 0) {
        edit->setFrame(false);
        if ((definition.style & WS_BORDER) != 0) {
            edit->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid palette(shadow); }"));
        }
    }
    if ((definition.style & ES_AUTOHSCROLL) == 0) {
        edit->setValidator(new FitWidthValidator(edit));
    }
    const int id = definition.id;
    QObject::connect(edit, &QLineEdit::textEdited, edit, [this, dialog, id, handle] {
        deliver(dialog, WM_COMMAND, commandParam(id, EN_UPDATE), static_cast<LParam>(handle));
        deliver(dialog, WM_COMMAND, commandParam(id, EN_CHANGE), static_cast<LParam>(handle));
    });
    if (const auto describer = describers_.find(id); describer != describers_.end()) {
        keepDescribed(edit, describer->second);
    }
    edit->setFocusPolicy(tabStopFocus(definition.style));
    return edit;
}

// A caption may come before or after the control it names in the table.
void QtWindowSystem::linkCaptions(const Window& dialog, WindowHandle added) {
    const Window* addedEntry = find(added);
    if (addedEntry == nullptr) {
        return;
    }
    QWidget* addedWidget = addedEntry->widget;
    const QString addedText = captionText(addedWidget);
    const auto wanted = captions_.find(addedEntry->id);
    for (const WindowHandle sibling : dialog.children) {
        const Window* other = find(sibling);
        if (other == nullptr || sibling == added) {
            continue;
        }
        if (wanted != captions_.end() && captionText(other->widget) == toQt(wanted->second)) {
            applyCaption(addedWidget, other->widget);
        }
        const auto theirs = captions_.find(other->id);
        if (theirs != captions_.end() && !addedText.isNull() && addedText == toQt(theirs->second)) {
            applyCaption(other->widget, addedWidget);
        }
    }
}

void QtWindowSystem::setDefaultButton(WindowHandle dialog, int id) {
    if (auto* button = qobject_cast<QPushButton*>(widget(findControl(dialog, id)))) {
        button->setDefault(true);
    }
}

WindowHandle QtWindowSystem::findControl(WindowHandle dialog, int id) {
    const Window* entry = find(dialog);
    if (entry == nullptr) {
        return NO_WINDOW;
    }
    for (const WindowHandle child : entry->children) {
        const Window* control = find(child);
        if (control != nullptr && control->id == id) {
            return child;
        }
    }
    return NO_WINDOW;
}

bool QtWindowSystem::exists(WindowHandle window) {
    return find(window) != nullptr;
}

void QtWindowSystem::setText(WindowHandle window, const std::string& text) {
    QWidget* w = widget(window);
    if (w == nullptr) {
        return;
    }
    const QString value = toQt(text);
    Window* kept = find(window);
    if (fromQt(value) != text) {
        kept->bytes = text;
        kept->shownForBytes = value;
    } else {
        kept->bytes.clear();
        kept->shownForBytes.clear();
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(value);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(value);
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        button->setText(value);
    } else if (auto* frame = qobject_cast<QGroupBox*>(w)) {
        frame->setTitle(value);
    } else {
        w->setWindowTitle(value);
    }
}

std::string QtWindowSystem::text(WindowHandle window) {
    QWidget* w = widget(window);
    if (w == nullptr) {
        return {};
    }
    QString shown;
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        shown = edit->text();
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        shown = label->text();
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        shown = button->text();
    } else if (auto* frame = qobject_cast<QGroupBox*>(w)) {
        shown = frame->title();
    } else {
        shown = w->windowTitle();
    }
    // The bytes given, unless the operator has edited the text since.
    const Window* kept = find(window);
    if (!kept->bytes.empty() && shown == kept->shownForBytes) {
        return kept->bytes;
    }
    return fromQt(shown);
}

void QtWindowSystem::enable(WindowHandle window, bool enabled) {
    if (QWidget* w = widget(window)) {
        w->setEnabled(enabled);
    }
}

void QtWindowSystem::setFocus(WindowHandle window) {
    if (QWidget* w = widget(window)) {
        w->setFocus(Qt::OtherFocusReason);
    }
}

IconHandle QtWindowSystem::loadIcon(std::string_view name, int size) {
    const QString wanted = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    const QDir folder(RESOURCE_FOLDER);
    for (const QString& entry : folder.entryList(QDir::Files)) {
        if (entry.compare(wanted, Qt::CaseInsensitive) != 0) {
            continue;
        }
        const QImage image(folder.filePath(entry), "ICO");
        if (image.isNull()) {
            return NO_ICON;
        }
        const IconHandle handle = nextHandle_++;
        icons_[handle] = QPixmap::fromImage(
            image.width() == size && image.height() == size
                ? image
                : image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        return handle;
    }
    return NO_ICON;
}

void QtWindowSystem::setIcon(WindowHandle window, IconSlot slot, IconHandle icon) {
    Window* entry = find(window);
    const auto found = icons_.find(icon);
    if (entry == nullptr || found == icons_.end()) {
        return;
    }
    (slot == IconSlot::Big ? entry->bigIcon : entry->smallIcon) = found->second;
    QIcon combined;
    for (const QPixmap* pixmap : {&entry->bigIcon, &entry->smallIcon}) {
        if (!pixmap->isNull()) {
            combined.addPixmap(*pixmap);
        }
    }
    entry->widget->setWindowIcon(combined);
}

void QtWindowSystem::destroyIcon(IconHandle icon) {
    icons_.erase(icon);
}

void QtWindowSystem::show(WindowHandle window) {
    Window* entry = find(window);
    if (entry == nullptr) {
        return;
    }
    QWidget* w = entry->widget;
    if (entry->centre) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            const QRect area = screen->availableGeometry();
            w->move(area.x() + (area.width() - w->width()) / 2,
                    area.y() + (area.height() - w->height()) / 2);
        }
    }
    w->show();
    w->raise();
    w->activateWindow();
}

void QtWindowSystem::runDialog(WindowHandle dialog) {
    Window* entry = find(dialog);
    if (entry == nullptr) {
        return;
    }
    // Qt's loop sleeps in the system until an event arrives; destroy() ends it.
    QEventLoop loop;
    entry->loop = &loop;
    loop.exec();
}

void QtWindowSystem::destroy(WindowHandle window) {
    Window* entry = find(window);
    if (entry == nullptr || entry->destroying) {
        return;
    }
    entry->destroying = true;
    if (!entry->ownedDialog) {
        QPointer<QWidget> control = entry->widget;
        windows_.erase(window);
        if (control) {
            control->hide();
            control->deleteLater();
        }
        return;
    }
    deliver(window, WM_DESTROY, 0, 0);
    entry = find(window);
    if (entry != nullptr) {
        for (const WindowHandle child : entry->children) {
            windows_.erase(child);
        }
        entry->children.clear();
    }
    deliver(window, WM_NCDESTROY, 0, 0);
    for (auto it = timers_.begin(); it != timers_.end();) {
        it = it->first.first == window ? timers_.erase(it) : std::next(it);
    }
    entry = find(window);
    if (entry != nullptr) {
        const QPointer<QEventLoop> loop = entry->loop;
        entry->widget->hide();
        windows_.erase(window);  // the widget goes once Qt is back in its loop
        if (loop) {
            loop->quit();
        }
    }
}

MessageResult QtWindowSystem::sendMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                                          LParam lParam) {
    Window* entry = find(window);
    if (entry == nullptr) {
        return 0;
    }
    if (entry->ownedDialog) {
        return deliver(window, message, wParam, lParam);
    }
    if (message == BM_CLICK) {
        auto* button = qobject_cast<QPushButton*>(entry->widget.data());
        if (button != nullptr && button->isEnabled()) {
            sendCommand(entry->parent, window);
        }
    }
    return 0;
}

void QtWindowSystem::postMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                                 LParam lParam) {
    // Queued to the GUI thread from whichever thread posts. Qt owns the
    // functor's slot object and deletes it once it has run, which the
    // analyser does not follow.
    QMetaObject::invokeMethod(  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
        &poster_,
        [this, window, message, wParam, lParam] { deliver(window, message, wParam, lParam); },
        Qt::QueuedConnection);
}

void QtWindowSystem::armTimer(Timer& timer) {
    using namespace std::chrono;
    const auto remaining = ceil<milliseconds>(timer.deadline - steady_clock::now());
    timer.qtimer->start(static_cast<int>(std::clamp<long long>(remaining.count(), 0, INT_MAX)));
}

void QtWindowSystem::setTimer(WindowHandle window, std::uintptr_t id, std::uint64_t periodMs) {
    if (!exists(window)) {
        return;
    }
    const auto key = std::make_pair(window, id);
    timers_.erase(key);
    Timer timer;
    timer.qtimer.reset(new QTimer());
    timer.qtimer->setSingleShot(true);
    timer.qtimer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5% late
    // A period of 0 would fire at every turn of the loop and keep it busy.
    timer.period = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::clamp<std::uint64_t>(periodMs, USER_TIMER_MINIMUM, LLONG_MAX / 2000000)));
    timer.deadline = std::chrono::steady_clock::now() + timer.period;
    QObject::connect(timer.qtimer.get(), &QTimer::timeout, timer.qtimer.get(),
                     [this, window, id] { onTimer(window, id); });
    auto [it, inserted] = timers_.emplace(key, std::move(timer));
    armTimer(it->second);
}

void QtWindowSystem::onTimer(WindowHandle window, std::uintptr_t id) {
    const auto it = timers_.find(std::make_pair(window, id));
    if (it == timers_.end()) {
        return;
    }
    Timer& timer = it->second;
    const auto now = std::chrono::steady_clock::now();
    if (now < timer.deadline) {
        armTimer(timer);  // a long period is waited for in steps
        return;
    }
    // Next deadline from the planned one, so ticks do not drift; a tick
    // missed altogether is not made up for.
    timer.deadline += timer.period;
    if (timer.deadline <= now) {
        timer.deadline = now + timer.period;
    }
    armTimer(timer);
    deliver(window, WM_TIMER, id, 0);  // last: the handler may kill or reset this timer
}

void QtWindowSystem::killTimer(WindowHandle window, std::uintptr_t id) {
    timers_.erase(std::make_pair(window, id));
}

void QtWindowSystem::endOnRequest() {
    ending_ = true;
    std::vector<WindowHandle> dialogs;
    for (const auto& [handle, entry] : windows_) {
        if (entry.ownedDialog) {
            dialogs.push_back(handle);
        }
    }
    for (const WindowHandle dialog : dialogs) {
        deliver(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    // Boxes and choosers left open would keep their handlers, and the
    // program, waiting.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(top); dialog != nullptr && dialog->isVisible()) {
            dialog->reject();
        }
    }
}

int QtWindowSystem::messageBox(const std::string& text, const std::string& caption,
                               std::uint32_t style) {
    if (ending_) {
        return IDOK;
    }
    if (reportBox_) {
        reportBox_(text, caption);
    }
    if (unseenBoxes_) {
        return IDOK;
    }
    QMessageBox box;
    box.setWindowTitle(caption.empty() ? QString(DEFAULT_BOX_CAPTION) : toQt(caption));
    box.setText(toQt(text));
    switch (style & MB_ICONMASK) {
        case MB_ICONHAND:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONEXCLAMATION:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONASTERISK:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowModality(Qt::NonModal);  // no owner: the dialog stays usable
    QEventLoop loop;
    QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
    ++openBoxes_;
    box.show();
    loop.exec();
    --openBoxes_;
    return IDOK;
}

void QtWindowSystem::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace quarn::platform
