// SPDX-License-Identifier: GPL-3.0-or-later
// "..." on the real widgets: Qt's file dialog with the program's request,
// and the window filled from the chosen file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "dialog/control_ids.h"
#include "program/event_router.h"
#include "dialog/sender.h"
#include "backends/posix/posix_files.h"
#include "backends/qt/qt_file_chooser.h"
#include "backends/qt/qt_window_system.h"
#include "support/no_devices.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using namespace platform;

// The chooser as it shows, and what the test types into it; empty: Cancel.
struct ChooserVisit {
    QString title, directory, nameFilter, defaultSuffix;
    bool existingOnly = false;
    bool modalToTheDialog = false;
};

// Runs inside the chooser's own event loop, started by the timer in press(). The properties are
// copied before the answer, because accepting or rejecting closes the dialog. With no modal file
// dialog open it records a failure and returns a visit with empty strings and false flags.
ChooserVisit answerChooser(QWidget* dialogWidget, const QString& typed) {
    ChooserVisit visit;
    auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (chooser == nullptr) {
        ADD_FAILURE() << "no file dialog is open";
        return visit;
    }
    visit.title = chooser->windowTitle();
    visit.directory = chooser->directory().absolutePath();
    visit.nameFilter = chooser->selectedNameFilter();
    visit.defaultSuffix = chooser->defaultSuffix();
    visit.existingOnly = chooser->fileMode() == QFileDialog::ExistingFile;
    // Both halves matter: the parent ties the chooser to this dialog, and Qt::WindowModal blocks
    // that parent chain rather than the whole application.
    visit.modalToTheDialog =
        chooser->parentWidget() == dialogWidget && chooser->windowModality() == Qt::WindowModal;
    if (typed.isEmpty()) {
        chooser->reject();
    } else {
        // "fileNameEdit" is the object name of the line edit in Qt's own, non-native dialog.
        // QFileDialog::accept is protected, so it is called by name through the meta-object.
        chooser->findChild<QLineEdit*>("fileNameEdit")->setText(typed);
        QMetaObject::invokeMethod(chooser, "accept");
    }
    return visit;
}

class QtChooser : public ::testing::Test {
protected:
    // The chooser is expected to open in the working directory, so the test moves there first.
    // TearDown moves back before `dir` is destroyed.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir.root());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    // Presses "..." and answers the chooser with `typed`.
    ChooserVisit press(const QString& typed) {
        ChooserVisit visit;
        auto sender = std::make_unique<Sender>(platform);
        // Queued before showOperatorDialog, whose event loop runs it; the lambda then does the
        // whole visit, and its last step destroys the window.
        QTimer::singleShot(0, [&] {
            QWidget* dialogWidget = windows.widget(sender->dialog.window);
            // Started ahead of the click, since the click does not come back until the chooser is
            // answered. The timer fires in the chooser's nested loop, and the texts below are read
            // after it closes.
            QTimer::singleShot(100,
                               [&, dialogWidget] { visit = answerChooser(dialogWidget, typed); });
            QTest::mouseClick(
                windows.widget(windows.findControl(sender->dialog.window, IDC_BROWSE)),
                Qt::LeftButton);
            for (const int id :
                 {IDC_WAV_PATH, IDC_CHANNELS, IDC_RATE, IDC_BITS, IDC_SAMPLES, IDC_INTERVAL}) {
                texts[id] = windows.text(windows.findControl(sender->dialog.window, id));
            }
            windows.destroy(sender->dialog.window);
        });
        Sender& s = *sender;
        showOperatorDialog(s, NO_WINDOW,
                           [&s](WindowHandle w, std::uint32_t m, WParam wp, LParam lp) {
                               return onDialogEvent(s, w, m, wp, lp);
                           });
        return visit;
    }

    quarn::testing::TempDir dir;
    QtWindowSystem windows;
    quarn::testing::NoPorts serial;
    PosixFiles files;
    QtFileChooser chooser{windows};
    quarn::testing::NoWaveOutput waveOutput;
    // Built from the members above, so it has to be declared after them: members are initialised
    // in order of declaration.
    Platform platform{windows, serial, files, chooser, waveOutput};
    std::map<int, std::string> texts;

private:
    std::filesystem::path previous_;
};

TEST_F(QtChooser, TypedNameGetsTheDefaultExtensionAndTheFileIsShown) {
    // "beacon" is typed without its extension, so finding beacon.wav shows that the default suffix
    // was added before the file was looked up.
    dir.write("beacon.wav", quarn::testing::waveBytes("RIFF", 1, 1, 11025, 8, 5000, 16));
    const ChooserVisit visit = press("beacon");
    EXPECT_EQ(visit.title, "Choose wav-file");
    EXPECT_EQ(visit.directory, QString::fromStdString(std::filesystem::current_path().string()));
    EXPECT_EQ(visit.nameFilter, "Wav-Files (*.wav)");
    EXPECT_EQ(visit.defaultSuffix, "wav");
    EXPECT_TRUE(visit.existingOnly);
    EXPECT_TRUE(visit.modalToTheDialog);
    EXPECT_EQ(texts[IDC_WAV_PATH], dir.path("beacon.wav"));
    EXPECT_EQ(texts[IDC_CHANNELS], "Mono");
    EXPECT_EQ(texts[IDC_RATE], "11025");
    EXPECT_EQ(texts[IDC_BITS], "8");
    EXPECT_EQ(texts[IDC_SAMPLES], "5000");
    EXPECT_EQ(texts[IDC_INTERVAL], "2");
}

// An empty answer rejects the chooser. Each press builds a new Sender, so the interval and rate
// boxes show what they hold with no file loaded.
TEST_F(QtChooser, CancelEmptiesThePathBoxOnly) {
    const ChooserVisit visit = press("");
    EXPECT_EQ(visit.title, "Choose wav-file");
    EXPECT_EQ(texts[IDC_WAV_PATH], "");
    EXPECT_EQ(texts[IDC_INTERVAL], "...");
    EXPECT_EQ(texts[IDC_RATE], "");
}

}  // namespace
}  // namespace quarn
