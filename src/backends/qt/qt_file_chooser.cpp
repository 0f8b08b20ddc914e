// SPDX-License-Identifier: GPL-3.0-or-later
#include "backends/qt/qt_file_chooser.h"

#include <QFileDialog>
#include <QPointer>

namespace quarn::platform {

namespace {

QString toQt(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "Wav-Files (*.wav)" with "*.wav" is already in the form Qt shows; a bare
// description gets its pattern added.
QString nameFilter(const FileFilter& filter) {
    QString description = toQt(filter.description);  // not const: returned by move
    const QString pattern = toQt(filter.pattern).replace(';', ' ');
    if (description.endsWith("(" + pattern + ")")) {
        return description;
    }
    return description + " (" + pattern + ")";
}

}  // namespace

std::string QtFileChooser::chooseOpenFile(const OpenFileRequest& request) {
    QWidget* owner = windows_.widget(request.owner);
    QFileDialog dialog(owner, toQt(request.title), toQt(request.initialDirectory));
    // Qt's own dialog behaves the same on every desktop: the default
    // extension and the must-exist rule hold everywhere.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode((request.flags & OFN_FILEMUSTEXIST) != 0 ? QFileDialog::ExistingFile
                                                                : QFileDialog::AnyFile);
    QStringList filters;
    for (const FileFilter& filter : request.filters) {
        filters << nameFilter(filter);
    }
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        dialog.selectNameFilter(filters.front());
    }
    dialog.setDefaultSuffix(toQt(request.defaultExtension));
    dialog.setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? std::string() : chosen.front().toStdString();
}

}  // namespace quarn::platform
