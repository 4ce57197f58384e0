#pragma once

#include <QDialog>
#include <QProcess>
#include <QStringList>
#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace qx {

// The plug-in browser: the plug-ins of the standard places (or of Folders), found by the
// command's scan (quillmox-render --list-plugins --json, run as a process of its own, so a
// scan of hundreds of modules never holds up the window and shows its progress), listed with
// name, maker, format, category, channels, editor and status, searchable. A double-click (or
// Return) on a plug-in that loaded calls OnChoose with its reference (TPluginRef::Text).
class TFormPlugins : public QDialog {
 public:
  enum Column { kName, kVendor, kFormat, kCategory, kChannels, kEditor, kStatus, kColumns };

  TFormPlugins(const QString& renderProgram, QWidget* parent = nullptr);
  ~TFormPlugins() override;

  QStringList Folders;  // in place of the standard places (empty: those); own folders are added
  // The person's own folders, looked in beside the standard places; kept in the preferences.
  QListWidget* ListFolders;
  QPushButton *BtnAddFolder, *BtnRemoveFolder;
  // Asks for a folder to add (a folder dialog; tests answer it); empty: none.
  std::function<QString()> ChooseFolder;
  double ScanTimeout = 0;  // seconds a module may take to load; 0: the command's own
  std::function<void(const QString& reference)> OnChoose;

  QLineEdit* EditSearch;
  QTableWidget* Table;
  QProgressBar* Progress;
  QLabel* LblStatus;
  QPushButton *BtnRescan, *BtnLoad;

  // Starts a scan (cached results come back at once; `rescan` loads every module again).
  void Scan(bool rescan);
  bool Scanning() const { return FProcess.state() != QProcess::NotRunning; }
  // The path of a row.
  QString PathOf(int row) const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ReadProgress();
  void Finished(int exitCode, QProcess::ExitStatus status);
  void Filter();
  void ChooseRow(int row);
  void ShowOwnFolders();
  void ChangeOwnFolders(const std::function<void(std::vector<std::string>&)>& change);

  QString FProgram;
  QProcess FProcess;
  QByteArray FProgressLine;
  bool FScanned = false;
  bool FScanAgain = false;
};

}  // namespace qx
