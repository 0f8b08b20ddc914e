// SPDX-License-Identifier: GPL-3.0-or-later
// The real dialog on Qt's offscreen platform: layout in dialog units, the
// keyboard interface, the port box's width, message boxes that leave the
// dialog usable, and what a screen reader is told of each control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <memory>

#include "dialog/control_ids.h"
#include "program/event_router.h"
#include "dialog/operator_dialog.h"
#include "dialog/sender.h"
#include "backends/posix/posix_files.h"
#include "backends/qt/qt_file_chooser.h"
#include "backends/qt/qt_window_system.h"
#include "screen_reader_names.h"
#include "support/no_devices.h"

// Readable failures for Qt's strings.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace quarn {
namespace {

using namespace platform;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One message as the dialog's handler received it. insideBox is taken on arrival, so a command
// that itself opens a box is recorded as outside it.
struct Routed {
    std::uint32_t message;
    int id;  // for WM_COMMAND; the timer identifier for WM_TIMER
    bool insideBox;
};

// Runs the real dialog; `steps` runs inside its event loop once it shows.
// The dialog is destroyed afterwards if the steps left it open.
class QtDialog {
public:
    // Returns true when it has handled the message itself.
    std::function<bool(QtDialog&, WindowHandle, std::uint32_t, WParam)> onMessage;
    // Commands other than Cancel are only recorded, so that "..." opens no chooser.
    bool routeCommands = true;

    // showOperatorDialog() returns only when the dialog has ended, so the steps are queued first,
    // on a zero timer that fires once its event loop runs. A failed ASSERT inside the steps
    // returns from the steps alone; the code after them still runs and closes the dialog.
    void run(std::function<void(QtDialog&)> steps) {
        sender = std::make_unique<Sender>(platform);
        QTimer::singleShot(0, [this, steps] {
            dialogWidget = windows.widget(sender->dialog.window);
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialogWidget));
            EXPECT_TRUE(QTest::qWaitForWindowActive(dialogWidget));
            steps(*this);
            // Steps may have ended the dialog themselves, as the Escape and close tests do.
            // Otherwise it is destroyed here, since the event loop would go on and run() would
            // never return.
            if (windows.exists(sender->dialog.window)) {
                windows.destroy(sender->dialog.window);
            }
        });
        endValue = showOperatorDialog(
            *sender, NO_WINDOW, [this](WindowHandle w, std::uint32_t m, WParam wp, LParam lp) {
                // Recorded before anything handles it, so commands that onMessage or routeCommands
                // hold back still appear in commands(). For WM_COMMAND the control identifier is
                // the low word of wParam; other messages keep the whole value.
                routed.push_back(
                    {m, m == WM_COMMAND ? static_cast<int>(lowWord(wp)) : static_cast<int>(wp),
                     windows.openMessageBoxes() > 0});
                // The test's own handler comes first, then the filter for commands, then the
                // program's handling. Cancel passes the filter so that a test with routeCommands
                // off can still end the dialog by key.
                if (onMessage && onMessage(*this, w, m, wp)) {
                    return 0;
                }
                if (m == WM_COMMAND && !routeCommands && lowWord(wp) != IDCANCEL) {
                    return 0;
                }
                return onDialogEvent(*sender, w, m, wp, lp);
            });
    }

    QWidget* control(int id) { return windows.widget(windows.findControl(dialog(), id)); }
    WindowHandle dialog() const { return sender->dialog.window; }
    QWidget* focused() const { return QApplication::focusWidget(); }
    // Gives 0 when none of the listed controls has the focus. The null check matters: without it a
    // control that was not found would equal a missing focus and be reported as focused.
    int focusedId() {
        for (const int id : {IDC_START, IDC_INTERVAL, IDC_PORT, IDC_SET_PORT, IDC_STOP, IDCANCEL,
                             IDC_WAV_PATH, IDC_BROWSE}) {
            if (control(id) == focused() && focused() != nullptr) {
                return id;
            }
        }
        return 0;
    }
    std::vector<int> commands() const {
        std::vector<int> ids;
        for (const Routed& r : routed) {
            if (r.message == WM_COMMAND) {
                ids.push_back(r.id);
            }
        }
        return ids;
    }
    // The key goes to whichever widget has the focus at this moment, looked up anew at each press,
    // because a Tab just before may have moved it. With no focus the dialog itself gets the key.
    void press(int key) {
        QTest::keyClick(focused() != nullptr ? focused() : dialogWidget, static_cast<Qt::Key>(key));
    }

    // The order of these members matters: chooser is built from windows, and platform from the
    // five members above it. The sender, made from platform in run(), is declared after it and so
    // is destroyed before it.
    QtWindowSystem windows;
    quarn::testing::NoPorts serial;
    PosixFiles files;
    QtFileChooser chooser{windows};
    quarn::testing::NoWaveOutput waveOutput;
    Platform platform{windows, serial, files, chooser, waveOutput};
    std::unique_ptr<Sender> sender;
    QWidget* dialogWidget = nullptr;
    std::vector<Routed> routed;
    // Starts at a value that no test expects, so that an end value of 0 must have come from the
    // dialog.
    std::int32_t endValue = -1;
};

struct Placement {
    int id;
    const char* text;
    int x, y, w, h;
};

// The window's controls in creation order, with their dialog-unit rectangles.
const Placement PLACEMENTS[] = {
    {IDC_START, "Start", 80, 112, 49, 14},
    {IDC_INTERVAL, "...", 175, 55, 30, 14},
    {IDC_STATIC, "Enter time in seconds", 170, 45, 142, 30},
    {IDC_COUNTDOWN, ".... seconds left", 210, 58, 60, 14},
    {IDC_PORT, "1", 175, 82, 20, 14},
    {IDC_SET_PORT, "Set comport", 196, 82, 60, 14},
    {IDC_STATE, "IDLE", 260, 115, 59, 14},
    {IDC_STOP, "Stop", 136, 112, 49, 14},
    {IDCANCEL, "Cancel", 192, 112, 49, 14},
    {IDC_WAV_PATH, "", 7, 15, 305, 14},
    {IDC_BROWSE, "...", 315, 15, 14, 14},
    {IDC_WAV_LABEL, "Wav file:", 7, 5, 98, 7},
    {IDC_STATIC, "Wav file information:", 7, 35, 322, 70},
    {IDC_STATIC, "Stereo/mono", 22, 50, 70, 12},
    {IDC_STATIC, "Samples per sec.", 22, 62, 70, 12},
    {IDC_STATIC, "Bits per sample:", 22, 74, 70, 12},
    {IDC_STATIC, "Number of samples:", 22, 86, 70, 12},
    {IDC_CHANNELS, "", 99, 50, 50, 12},
    {IDC_RATE, "", 99, 62, 50, 12},
    {IDC_BITS, "", 99, 74, 50, 12},
    {IDC_SAMPLES, "", 99, 86, 50, 12},
};

// The four classes do not derive from one another, so the order of the casts makes no difference.
// Any other widget gives an empty string.
QString widgetText(QWidget* w) {
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        return edit->text();
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        return button->text();
    }
    if (auto* frame = qobject_cast<QGroupBox*>(w)) {
        return frame->title();
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        return label->text();
    }
    return {};
}

// Rounds to the nearest pixel, halves upward. With a base of 6 and 4 units to it, 49 units give
// (294 + 2) / 4 = 74, where the exact value is 73.5.
int unitsToPixels(int units, int base, int per) {
    return (units * base + per / 2) / per;
}

TEST(QtDialogTest, ControlsSitAtTheirDialogUnitsInTheDialogFont) {
    QtDialog d;
    d.run([](QtDialog& d) {
        QWidget* dialog = d.dialogWidget;
        const QFontMetrics metrics(dialog->font());
        // The average letter width comes from all 52 letters. Dividing by 26 gives twice the
        // average, and adding 1 before halving rounds it: a total of 290 pixels gives 11, then 12
        // / 2 = 6, where plain division by 52 would give 5.
        const int letters = metrics.horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        const int bx = (letters / 26 + 1) / 2;
        const int by = metrics.height();
        EXPECT_EQ(dialog->font().pointSize(), 8);
        EXPECT_EQ(dialog->size(), QSize(unitsToPixels(336, bx, 4), unitsToPixels(134, by, 8)));
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize()) << "fixed size";
        EXPECT_EQ(dialog->windowTitle(), "QUARN sender");
        EXPECT_FALSE(dialog->windowIcon().isNull());
        EXPECT_TRUE(dialog->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_TRUE(dialog->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);

        std::vector<QWidget*> controls;
        for (const WindowHandle handle : d.windows.controls(d.dialog())) {
            controls.push_back(d.windows.widget(handle));
        }
        // The loop pairs controls and table rows by index alone, so the counts must agree before
        // it starts; otherwise it could read past the end of the table.
        ASSERT_EQ(controls.size(), std::size(PLACEMENTS));
        for (std::size_t i = 0; i < controls.size(); ++i) {
            const Placement& p = PLACEMENTS[i];
            SCOPED_TRACE(p.text);
            // Both edges are rounded and the size is their difference; rounding the width on its
            // own can be a pixel off. With bx = 6 the path box at 7, 305 wide, has its edges at 11
            // and 468, so it is 457 wide, while 305 units alone would round to 458.
            const int left = unitsToPixels(p.x, bx, 4);
            const int top = unitsToPixels(p.y, by, 8);
            const QRect expected(left, top, unitsToPixels(p.x + p.w, bx, 4) - left,
                                 unitsToPixels(p.y + p.h, by, 8) - top);
            EXPECT_EQ(controls[i]->geometry(), expected);
            EXPECT_EQ(controls[i]->objectName(), QStringLiteral("control%1").arg(p.id));
            EXPECT_EQ(controls[i]->font(), dialog->font());
            EXPECT_EQ(widgetText(controls[i]), p.text);
        }
        auto* start = qobject_cast<QPushButton*>(d.control(IDC_START));
        ASSERT_NE(start, nullptr);
        // The default button, drawn as such whenever no other button has the focus.
        d.control(IDC_INTERVAL)->setFocus();
        EXPECT_TRUE(start->isDefault());
        EXPECT_FALSE(d.control(IDC_STOP)->isEnabled());
    });
}

// What the window shows, as the screen has it after the repaints so far.
QImage onScreen(QWidget* window) {
    QTest::qWait(20);  // the repaints that the changes asked for
    return window->screen()->grabWindow(window->winId()).toImage();
}

// The rectangle around the pixels that differ; empty when none do.
QRect differingPixels(const QImage& a, const QImage& b) {
    // Images of different sizes cannot be compared pixel by pixel, so the whole area of both
    // counts as different.
    if (a.size() != b.size()) {
        return a.rect() | b.rect();
    }
    QRect differing;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                // The rectangle grows to take in each differing pixel: (3, 4) and (10, 6) give one
                // that starts at (3, 4) and is 8 by 3. It is a bounding box, so pixels inside it
                // may well be equal.
                differing |= QRect(x, y, 1, 1);
            }
        }
    }
    return differing;
}

// The countdown and the state paint their background themselves, so that a new
// text repaints nothing behind them: the window looks exactly as with plain,
// transparent labels over the frames, whatever the text and after each change.
TEST(QtDialogTest, CountdownAndStateLookAsPlainLabelsAfterEveryChange) {
    // Long texts are followed by shorter ones, and one by an empty one, because that is when
    // remains of the previous text would show if the label failed to paint over them.
    const struct {
        int id;
        std::vector<const char*> texts;
    } cases[] = {
        {IDC_COUNTDOWN, {".... seconds left", " 11 seconds left", "9999 seconds left", "", "5"}},
        {IDC_STATE, {"IDLE", "TRANSMITTING", "IDLE"}},
    };
    QtDialog d;
    d.run([&](QtDialog& d) {
        for (const auto& c : cases) {
            auto* label = qobject_cast<QLabel*>(d.control(c.id));
            ASSERT_NE(label, nullptr);
            for (const char* text : c.texts) {
                SCOPED_TRACE(text);
                d.windows.setText(d.windows.findControl(d.dialog(), c.id), text);
                const QImage shown = onScreen(d.dialogWidget);

                // The reference is an ordinary label with the same text, font, alignment and
                // place, made after the picture of the real one was taken. Copying the settings
                // from the real label leaves only the way it paints its background to differ.
                QLabel plain(label->text(), d.dialogWidget);
                plain.setTextFormat(label->textFormat());
                plain.setWordWrap(label->wordWrap());
                plain.setAlignment(label->alignment());
                plain.setFont(label->font());
                plain.setGeometry(label->geometry());
                // Only one of the two labels may be visible in each picture, or the text would be
                // drawn twice. The real one is shown again further down, before the next text is
                // tried.
                label->hide();
                plain.show();
                const QImage expected = onScreen(d.dialogWidget);
                plain.hide();
                label->show();
                EXPECT_EQ(differingPixels(shown, expected), QRect()) << "where they differ";
            }
        }
    });
}

TEST(QtDialogTest, TabVisitsEnabledTabStopsInCreationOrder) {
    QtDialog d;
    d.run([](QtDialog& d) {
        EXPECT_EQ(d.focusedId(), IDC_BROWSE);
        std::vector<int> order;
        // Focus starts on the last tab stop, so the first Tab wraps round to Start. Six presses
        // visit the six stops and the seventh wraps again. The port box is missing because it is
        // no tab stop, Stop because it is disabled.
        for (int i = 0; i < 7; ++i) {
            d.press(Qt::Key_Tab);
            order.push_back(d.focusedId());
        }
        EXPECT_THAT(order, ElementsAre(IDC_START, IDC_INTERVAL, IDC_SET_PORT, IDCANCEL,
                                       IDC_WAV_PATH, IDC_BROWSE, IDC_START));
        d.press(Qt::Key_Backtab);
        EXPECT_EQ(d.focusedId(), IDC_BROWSE);
        // With Stop enabled it takes its place in the order.
        d.windows.enable(d.windows.findControl(d.dialog(), IDC_STOP), true);
        // Stop was created after the Set comport button with only a label between them, so one Tab
        // from there must reach it.
        d.control(IDC_SET_PORT)->setFocus();
        d.press(Qt::Key_Tab);
        EXPECT_EQ(d.focusedId(), IDC_STOP);
    });
}

TEST(QtDialogTest, EnterGivesTheFocusedButtonOrElseStart) {
    QtDialog d;
    // The commands are recorded but not carried out, so all the cases can share one dialog without
    // Start or a chooser changing it between them.
    d.routeCommands = false;
    const struct {
        int focus;
        int command;
    } cases[] = {
        {IDC_INTERVAL, IDC_START},    {IDC_WAV_PATH, IDC_START}, {IDC_PORT, IDC_START},
        {IDC_SET_PORT, IDC_SET_PORT}, {IDC_BROWSE, IDC_BROWSE},  {IDC_START, IDC_START},
    };
    d.run([&](QtDialog& d) {
        for (const auto& c : cases) {
            d.control(c.focus)->setFocus();
            ASSERT_EQ(d.focusedId(), c.focus);
            // The count before the key shows that Enter gives exactly one command, neither none
            // nor two. It also keeps a command of an earlier case from being taken for this one's.
            const std::size_t before = d.commands().size();
            d.press(Qt::Key_Return);
            ASSERT_EQ(d.commands().size(), before + 1) << c.focus;
            EXPECT_EQ(d.commands().back(), c.command) << c.focus;
        }
        // Start disabled: Enter in a text box gives nothing.
        d.windows.enable(d.windows.findControl(d.dialog(), IDC_START), false);
        d.control(IDC_INTERVAL)->setFocus();
        const std::size_t before = d.commands().size();
        d.press(Qt::Key_Return);
        EXPECT_EQ(d.commands().size(), before);
    });
}

TEST(QtDialogTest, EscapeGivesCancelWhichEndsTheDialog) {
    QtDialog d;
    d.run([](QtDialog& d) {
        // A disabled Cancel must stop Escape from giving its command. The check after run() finds
        // a single IDCANCEL, so the first press has left no trace in the recorded messages.
        d.windows.enable(d.windows.findControl(d.dialog(), IDCANCEL), false);
        d.press(Qt::Key_Escape);
        EXPECT_TRUE(d.windows.exists(d.dialog())) << "no command while Cancel is disabled";
        d.windows.enable(d.windows.findControl(d.dialog(), IDCANCEL), true);
        d.control(IDC_INTERVAL)->setFocus();
        d.press(Qt::Key_Escape);
        EXPECT_FALSE(d.windows.exists(d.dialog()));
    });
    EXPECT_THAT(d.commands(), ElementsAre(IDCANCEL));
    EXPECT_EQ(d.endValue, 0);
    // The last four messages show the way out: the Cancel command leads to WM_CLOSE, and the two
    // destroy messages come after it, with nothing following them.
    std::vector<std::uint32_t> tail;
    for (std::size_t i = d.routed.size() - 4; i < d.routed.size(); ++i) {
        tail.push_back(d.routed[i].message);
    }
    EXPECT_THAT(tail, ElementsAre(WM_COMMAND, WM_CLOSE, WM_DESTROY, WM_NCDESTROY));
}

TEST(QtDialogTest, CloseRequestEndsTheDialogThroughTheCloseBoxMessage) {
    QtDialog d;
    d.run([](QtDialog& d) {
        d.windows.enable(d.windows.findControl(d.dialog(), IDCANCEL), false);  // as when keyed
        // Closing the window must work although Cancel is disabled, so it cannot go through
        // Cancel's command. The messages checked below begin with WM_SYSCOMMAND instead, and the
        // dialog is already gone when close() returns.
        d.dialogWidget->close();
        EXPECT_FALSE(d.windows.exists(d.dialog()));
    });
    std::vector<std::uint32_t> tail;
    for (std::size_t i = d.routed.size() - 4; i < d.routed.size(); ++i) {
        tail.push_back(d.routed[i].message);
    }
    EXPECT_THAT(tail, ElementsAre(WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY, WM_NCDESTROY));
    EXPECT_EQ(d.endValue, 0);
}

TEST(QtDialogTest, PortBoxTakesOnlyWhatFitsWhileOtherBoxesScroll) {
    QtDialog d;
    d.run([](QtDialog& d) {
        auto* port = qobject_cast<QLineEdit*>(d.control(IDC_PORT));
        auto* interval = qobject_cast<QLineEdit*>(d.control(IDC_INTERVAL));
        ASSERT_NE(port, nullptr);
        ASSERT_NE(interval, nullptr);
        EXPECT_EQ(port->focusPolicy(), Qt::ClickFocus) << "no tab stop";
        port->setFocus();
        // Selecting everything first makes the typed digits replace the initial 1 rather than join
        // it. The same is done for the interval box below.
        port->selectAll();
        QTest::keyClicks(port, "1234567890");
        const QString taken = port->text();
        EXPECT_FALSE(taken.isEmpty());
        // How many digits fit depends on the font, so no exact number is expected: only that some
        // were taken, that not all were, and that those taken are the first ones typed.
        EXPECT_LT(taken.size(), 10);
        EXPECT_TRUE(QString("1234567890").startsWith(taken));
        EXPECT_LE(port->fontMetrics().horizontalAdvance(taken), port->width());

        interval->setFocus();
        interval->selectAll();
        QTest::keyClicks(interval, "12345678901234567890");
        EXPECT_EQ(interval->text(), "12345678901234567890");
    });
}

TEST(QtDialogTest, PortBoxTellsWhichDeviceTheTypedNumberReaches) {
    QtDialog d;
    // Set before run(), when the dialog does not exist yet. The tooltip is therefore right from
    // the start for the initial text 1, and follows each edit afterwards.
    d.windows.describeTextBox(IDC_PORT, [](const std::string& text) {
        return text == "1" ? "COM1 is /dev/ttyS0" : "COM" + text + " reaches no serial port";
    });
    d.run([](QtDialog& d) {
        auto* port = qobject_cast<QLineEdit*>(d.control(IDC_PORT));
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->toolTip(), "COM1 is /dev/ttyS0");
        port->setFocus();
        port->selectAll();
        QTest::keyClicks(port, "7");
        EXPECT_EQ(port->toolTip(), "COM7 reaches no serial port");
        EXPECT_TRUE(d.control(IDC_INTERVAL)->toolTip().isEmpty());
    });
}

// A Linux file name is bytes, not always UTF-8: the path box shows a
// readable form and gives back the very bytes it was given, until the
// operator edits it; every text in UTF-8 comes back as it went in.
TEST(QtDialogTest, ThePathBoxGivesBackTheBytesOfANameThatIsNotUtf8) {
    QtDialog d;
    d.run([](QtDialog& d) {
        const WindowHandle path = d.windows.findControl(d.dialog(), IDC_WAV_PATH);
        auto* edit = qobject_cast<QLineEdit*>(d.control(IDC_WAV_PATH));
        ASSERT_NE(edit, nullptr);
        // The first two names hold a byte that cannot stand alone in UTF-8, so the box shows
        // U+FFFD in its place, yet text() must return the byte itself. The last two are valid and
        // go through unchanged.
        const struct {
            const char* what;
            std::string given;
            QString shown;
        } cases[] = {
            {"Latin-1 e acute", "/sounds/caf\xe9.wav", QString("/sounds/caf\uFFFD.wav")},
            {"a lone continuation byte", "/x\x80y.wav", QString("/x\uFFFDy.wav")},
            {"UTF-8", "/sounds/caf\xc3\xa9.wav", QString("/sounds/caf\u00E9.wav")},
            {"plain", "/sounds/id.wav", QString("/sounds/id.wav")},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            d.windows.setText(path, c.given);
            EXPECT_EQ(edit->text(), c.shown);
            EXPECT_EQ(d.windows.text(path), c.given);
        }
        d.windows.setText(path, "/sounds/caf\xe9.wav");
        edit->setFocus();
        // Moves the cursor to the end without selecting, so that the typed x is appended instead
        // of replacing the path.
        edit->end(false);
        QTest::keyClicks(edit, "x");
        // After an edit the shown text counts, not the bytes given earlier: the replacement
        // character is encoded as the three bytes EF BF BD, and the original E9 is gone.
        EXPECT_EQ(d.windows.text(path), "/sounds/caf\xef\xbf\xbd.wavx") << "what the box shows now";
    });
}

// The null values differ in strength: a null description leaves the description unchecked, while a
// null labelledBy demands that the control has no label relation at all.
struct Spoken {
    int id;
    const char* name;         // null: the control's own text
    const char* description;  // null: none asked for
    const char* labelledBy;   // the label it has on the accessibility bus; null: none
};

// What a screen reader says for each control that takes the focus or shows a value.
const Spoken SPOKEN[] = {
    {IDC_START, "Start", nullptr, nullptr},
    {IDC_INTERVAL, "Enter time in seconds", nullptr, nullptr},
    {IDC_PORT, "Comport", "COM1 is /dev/ttyS0", nullptr},
    {IDC_SET_PORT, "Set comport", nullptr, nullptr},
    {IDC_STOP, "Stop", nullptr, nullptr},
    {IDCANCEL, "Cancel", nullptr, nullptr},
    {IDC_WAV_PATH, "Wav file", nullptr, "Wav file:"},
    {IDC_BROWSE, "Choose wav-file", "Choose wav-file", nullptr},
    {IDC_STATE, nullptr, nullptr, nullptr},
    {IDC_CHANNELS, "Mono", nullptr, "Stereo/mono"},
    {IDC_RATE, "8000", nullptr, "Samples per sec."},
    {IDC_BITS, "16", nullptr, "Bits per sample:"},
    {IDC_SAMPLES, "4000", nullptr, "Number of samples:"},
};

TEST(QtDialogTest, ScreenReadersHearEachControlByItsCaptionWhileTheWindowShowsItsOwnTexts) {
    QtDialog d;
    giveScreenReaderNames(d.windows);
    d.windows.describeTextBox(IDC_PORT, [](const std::string& text) {
        return "COM" + text + (text == "1" ? " is /dev/ttyS0" : " reaches no serial port");
    });
    d.run([](QtDialog& d) {
        // Only what a screen reader hears changed: every control shows its own text.
        const std::vector<WindowHandle> controls = d.windows.controls(d.dialog());
        ASSERT_EQ(controls.size(), std::size(PLACEMENTS));
        for (std::size_t i = 0; i < controls.size(); ++i) {
            EXPECT_EQ(widgetText(d.windows.widget(controls[i])), PLACEMENTS[i].text);
        }
        // The value labels as a chosen file fills them: a label is called what it shows.
        for (const Spoken& s : SPOKEN) {
            // Picks the rows that are labels and have a name, which are the four values of the wav
            // file. IDC_STATE has no name here and keeps its text. This must come after the
            // comparison with PLACEMENTS, which expects these labels empty.
            if (s.name != nullptr && qobject_cast<QLabel*>(d.control(s.id)) != nullptr) {
                d.windows.setText(d.windows.findControl(d.dialog(), s.id), s.name);
            }
        }
        for (const Spoken& s : SPOKEN) {
            SCOPED_TRACE(s.id);
            QWidget* w = d.control(s.id);
            ASSERT_NE(w, nullptr);
            QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(w);
            ASSERT_NE(spoken, nullptr);
            const QString name = s.name != nullptr ? QString(s.name) : widgetText(w);
            EXPECT_EQ(spoken->text(QAccessible::Name), name);
            if (w->focusPolicy() != Qt::NoFocus) {
                EXPECT_FALSE(spoken->text(QAccessible::Name).isEmpty());
            }
            if (s.description != nullptr) {
                EXPECT_EQ(spoken->text(QAccessible::Description), s.description);
            }
            QStringList labels;
            // All label relations are collected and compared as a list, so a second label on a
            // control would fail the test just as a missing one would.
            for (const auto& [other, relation] : spoken->relations(QAccessible::Label)) {
                labels << other->text(QAccessible::Name);
            }
            EXPECT_EQ(labels, s.labelledBy != nullptr ? QStringList{s.labelledBy} : QStringList{});
        }
        // The description follows the tooltip (the events that tell the bus
        // so are checked on the real bus, in screen_reader_e2e).
        auto* port = qobject_cast<QLineEdit*>(d.control(IDC_PORT));
        ASSERT_NE(port, nullptr);
        port->setFocus();
        port->selectAll();
        QTest::keyClicks(port, "7");
        EXPECT_EQ(QAccessible::queryAccessibleInterface(port)->text(QAccessible::Description),
                  "COM7 reaches no serial port");
    });
}

TEST(QtDialogTest, MessageBoxLeavesClicksTimersAndPostsFlowing) {
    QtDialog d;
    QMessageBox* seenBox = nullptr;
    // The click on Browse opens the box from within the handling of its command. While
    // showMessage() waits, the timer below plays the operator and a second timer answers the box.
    // Further commands are swallowed, and the test on openMessageBoxes() keeps another Browse
    // command from opening a second box.
    d.onMessage = [&](QtDialog& dialog, WindowHandle w, std::uint32_t m, WParam wp) {
        if (m == WM_COMMAND && lowWord(wp) == IDC_BROWSE &&
            dialog.windows.openMessageBoxes() == 0) {
            // Armed before showMessage(), which returns only once the box is answered.
            QTimer::singleShot(50, [&dialog, &seenBox, w] {
                for (QWidget* top : QApplication::topLevelWidgets()) {
                    if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                        seenBox = box;
                    }
                }
                ASSERT_NE(seenBox, nullptr);
                // A box without a parent and without modality blocks no input to the dialog, which
                // the click on Stop then relies on.
                EXPECT_EQ(seenBox->parentWidget(), nullptr);
                EXPECT_EQ(seenBox->windowModality(), Qt::NonModal);
                EXPECT_EQ(seenBox->windowTitle(), "Message");
                EXPECT_EQ(seenBox->text(), "Time interval too short!");
                QTest::mouseClick(dialog.control(IDC_STOP), Qt::LeftButton);
                dialog.windows.postMessage(w, MM_WOM_DONE, 0, 0);
                // At 20 ms the timer can tick about five times in the 100 ms before the box is
                // answered. The check asks for only two, which leaves room for a slow machine.
                dialog.windows.setTimer(w, 9, 20);
                dialog.control(IDC_INTERVAL)->setFocus();
                // With no box open these keys would give the Cancel and Start commands. Here the
                // recorded commands must hold neither.
                QTest::keyClick(dialog.control(IDC_INTERVAL), Qt::Key_Escape);
                QTest::keyClick(dialog.control(IDC_INTERVAL), Qt::Key_Return);
                QTimer::singleShot(100, [&dialog, &seenBox, w] {
                    dialog.windows.killTimer(w, 9);
                    seenBox->button(QMessageBox::Ok)->click();
                });
            });
            showMessage(*dialog.sender, "Time interval too short!", "", 0);
            return true;
        }
        return m == WM_COMMAND;
    };
    d.run([](QtDialog& d) {
        // Stop is disabled when the dialog opens, and a click on a disabled button would give no
        // command.
        d.windows.enable(d.windows.findControl(d.dialog(), IDC_STOP), true);
        QTest::mouseClick(d.control(IDC_BROWSE), Qt::LeftButton);
    });
    std::vector<std::uint32_t> inside;
    // The Browse command arrived before its box was open, so it is not among these. The one
    // command expected inside the box is therefore the click on Stop.
    for (const Routed& r : d.routed) {
        if (r.insideBox) {
            inside.push_back(r.message);
        }
    }
    ASSERT_GE(inside.size(), 3u);
    EXPECT_EQ(inside[0], WM_COMMAND);
    EXPECT_EQ(inside[1], MM_WOM_DONE);
    EXPECT_EQ(std::count(inside.begin(), inside.end(), WM_COMMAND), 1)
        << "Escape and Enter gave no command while the box was open";
    EXPECT_GE(std::count(inside.begin(), inside.end(), WM_TIMER), 2);
    EXPECT_THAT(d.commands(), ElementsAre(IDC_BROWSE, IDC_STOP));
}

}  // namespace
}  // namespace quarn
