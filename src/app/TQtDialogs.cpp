#include <QApplication>
#include <QInputDialog>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include "IQxDialogs.h"
#include "TEffectHosts.h"
#include "TPluginFormats.h"

namespace qx {

QString QtFilterFromStored(const QString& filter) {
  const QStringList parts = filter.split('|');
  if (parts.size() < 2) return filter;
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    filters << parts[i] + " (" + patterns.join(' ') + ")";
  }
  return filters.join(";;");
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

QString TQtDialogs::OpenPresetFile(const QString& filter, const QString& folder) {
  return QFileDialog::getOpenFileName(QApplication::activeWindow(), "Load preset", folder, QtFilterFromStored(filter));
}

namespace {

// A save dialog whose chosen filter's extension is added to a name typed without one: the
// extension chooses what is saved (a program or a whole bank, a PNG or an SVG image).
QString SaveFile(const QString& title, const QString& filter, const QString& folder) {
  QFileDialog dialog(QApplication::activeWindow(), title, folder, QtFilterFromStored(filter));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  auto suffix = [&dialog](const QString& chosen) {
    const int star = chosen.indexOf("*.");
    dialog.setDefaultSuffix(star < 0 ? QString() : chosen.mid(star + 2).section(QRegularExpression("[ )]"), 0, 0));
  };
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, suffix);
  suffix(dialog.selectedNameFilter());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

}  // namespace

QString TQtDialogs::SaveExportFile(const QString& filter) { return SaveFile("Export measurement", filter, QString()); }

QString TQtDialogs::SavePresetFile(const QString& filter, const QString& folder) {
  return SaveFile("Save preset", filter, folder);
}

namespace {

// A VST 3 plug-in may be a bundle folder: the non-native dialog lets the person pick a folder
// named *.vst3 as well as a module file, by entering it, by selecting it or by typing its
// path (a plain file dialog would only go into the folder).
class TPluginFileDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  QString Bundle;

  void accept() override {
    for (const QString& file : selectedFiles()) {
      if (TakeBundle(file)) return;
    }
    QFileDialog::accept();
  }
  bool TakeBundle(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    const TPluginFormat* format = FormatOf(clean.toStdString());
    if (!format || !format->bundles || !clean.endsWith(QString::fromStdString(format->extension), Qt::CaseInsensitive) ||
        !QFileInfo(clean).isDir()) {
      return false;
    }
    Bundle = clean;
    QDialog::accept();
    return true;
  }
};

}  // namespace

QString TQtDialogs::OpenPluginFile(const QString& filter) {
  TPluginFileDialog dialog(QApplication::activeWindow(), "Open VST effect plug-in", QString(),
                           QtFilterFromStored(filter));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  QObject::connect(&dialog, &QFileDialog::directoryEntered, &dialog,
                   [&dialog](const QString& dir) { dialog.TakeBundle(dir); });
  if (dialog.exec() != QDialog::Accepted) return {};
  if (dialog.Bundle.isEmpty()) return dialog.selectedFiles().isEmpty() ? QString() : dialog.selectedFiles().front();
  // A bundle that describes several plug-ins (an LV2 bundle) offers them to choose from.
  const auto described = DescribeFromData(dialog.Bundle.toStdString());
  if (!described || described->size() < 2) return dialog.Bundle;
  QStringList names;
  for (const auto& d : *described) names << QString::fromStdString(d.name.empty() ? d.id : d.name);
  bool ok = false;
  const QString name = QInputDialog::getItem(QApplication::activeWindow(), "Open VST effect plug-in",
                                             "The bundle holds several plug-ins:", names, 0, false, &ok);
  if (!ok) return {};
  const auto at = static_cast<size_t>(std::max<qsizetype>(0, names.indexOf(name)));
  return QString::fromStdString(TPluginRef{"", dialog.Bundle.toStdString(), (*described)[at].id}.Text());
}

bool TQtDialogs::OpenDocument(const QString& path) {
  // The desktop's launcher starts in the background and reports nothing when no program
  // handles the file's kind, so the desktop's default for it is asked first.
  const QString xdgMime = QStandardPaths::findExecutable("xdg-mime");
  if (!xdgMime.isEmpty()) {
    QProcess query;
    query.start(xdgMime, {"query", "default", QMimeDatabase().mimeTypeForFile(path).name()});
    if (!query.waitForFinished(3000)) {
      query.kill();
      query.waitForFinished();
      return false;
    }
    if (query.exitCode() != 0 || query.readAllStandardOutput().trimmed().isEmpty()) return false;
  }
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace qx
