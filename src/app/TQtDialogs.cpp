#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include "IQxDialogs.h"

namespace qx {

QString QtFilterFromStored(const QString& filter) {
  const QStringList parts = filter.split('|');
  if (parts.size() < 2) return filter;
  QStringList patterns = parts[1].split(';', Qt::SkipEmptyParts);
  return parts[0] + " (" + patterns.join(' ') + ")";
}

void TQtDialogs::ShowMessage(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, "Quillmox", text, QMessageBox::Ok,
                  QApplication::activeWindow());
  box.exec();
}

QString TQtDialogs::OpenAudioFile(const QString& filter) {
  return QFileDialog::getOpenFileName(QApplication::activeWindow(), "Open audio file", QString(),
                                      QtFilterFromStored(filter));
}

QString TQtDialogs::SaveRecordFile(const QString& filter) {
  // The program asks about replacing an existing file itself.
  return QFileDialog::getSaveFileName(QApplication::activeWindow(), "Record into", QString(),
                                      QtFilterFromStored(filter), nullptr,
                                      QFileDialog::DontConfirmOverwrite);
}

QString TQtDialogs::OpenPluginFile(const QString& filter) {
  // A VST 3 plug-in may be a bundle folder: a non-native dialog lets the user pick a folder
  // named *.vst3 as well as a module file.
  QFileDialog dialog(QApplication::activeWindow(), "Open VST effect plug-in", QString(),
                     QtFilterFromStored(filter));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  QString bundle;
  QObject::connect(&dialog, &QFileDialog::directoryEntered, &dialog, [&](const QString& dir) {
    // Entering a bundle folder picks the bundle itself.
    if (dir.endsWith(".vst3", Qt::CaseInsensitive)) {
      bundle = dir;
      static_cast<QDialog&>(dialog).done(QDialog::Accepted);
    }
  });
  if (dialog.exec() != QDialog::Accepted) return {};
  if (!bundle.isEmpty()) return bundle;
  return dialog.selectedFiles().isEmpty() ? QString() : dialog.selectedFiles().front();
}

void TQtDialogs::OpenDocument(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace qx
