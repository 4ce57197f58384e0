/*
 * Lists plug-ins in a searchable table that is filled by a separate command process. The first
 * show, the Rescan button or a change to the person's own folders calls Scan, which starts that
 * process. Its stderr feeds ReadProgress while it runs, and Finished reads the JSON list from its
 * stdout once it has ended. One QProcess serves every scan, so scans run one at a time, and a
 * folder change during a scan is remembered in FScanAgain. Each row carries its plug-in's
 * reference, which Filter searches and ChooseRow passes to OnChoose.
 */
#include "TFormPlugins.h"

#include "TPluginFormats.h"
#include "TQxPluginScanner.h"
#include "TQxPreferences.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QListWidget>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace qx {

TFormPlugins::TFormPlugins(const QString& renderProgram, QWidget* parent)
    : QDialog(parent), FProgram(renderProgram) {
  setWindowTitle("Plug-ins");
  resize(900, 480);
  auto* layout = new QVBoxLayout(this);
  EditSearch = new QLineEdit(this);
  EditSearch->setObjectName("EditSearch");
  EditSearch->setPlaceholderText("Search by name, maker, category or file");
  EditSearch->setClearButtonEnabled(true);
  layout->addWidget(EditSearch);
  Table = new QTableWidget(0, kColumns, this);
  Table->setObjectName("TablePlugins");
  Table->setHorizontalHeaderLabels({"Name", "Maker", "Format", "Category", "Channels", "Editor", "Status"});
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->setSortingEnabled(true);
  Table->verticalHeader()->hide();
  Table->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(Table, 1);
  auto* folders = new QHBoxLayout;
  ListFolders = new QListWidget(this);
  ListFolders->setObjectName("ListFolders");
  ListFolders->setToolTip("Your own plug-in folders, looked in beside the standard places");
  ListFolders->setMaximumHeight(64);
  BtnAddFolder = new QPushButton("Add folder", this);
  BtnAddFolder->setObjectName("BtnAddFolder");
  BtnRemoveFolder = new QPushButton("Remove folder", this);
  BtnRemoveFolder->setObjectName("BtnRemoveFolder");
  auto* folderButtons = new QVBoxLayout;
  folderButtons->addWidget(BtnAddFolder);
  folderButtons->addWidget(BtnRemoveFolder);
  folders->addWidget(ListFolders, 1);
  folders->addLayout(folderButtons);
  layout->addLayout(folders);
  // The default way to ask, set here so that an owner can assign another function afterwards. A
  // cancelled dialog gives an empty string, which the Add handler takes as no folder.
  ChooseFolder = [this] { return QFileDialog::getExistingDirectory(this, "Add a plug-in folder"); };
  auto* bottom = new QHBoxLayout;
  Progress = new QProgressBar(this);
  Progress->setObjectName("ProgressScan");
  Progress->setMaximumWidth(200);
  LblStatus = new QLabel(this);
  LblStatus->setObjectName("LblStatus");
  BtnRescan = new QPushButton("Rescan", this);
  BtnRescan->setToolTip("Load every module again (otherwise only new and changed ones are)");
  BtnLoad = new QPushButton("Load", this);
  BtnLoad->setToolTip("Load the chosen plug-in as the effect");
  BtnLoad->setDefault(true);  // Return loads the chosen row
  bottom->addWidget(Progress);
  bottom->addWidget(LblStatus, 1);
  bottom->addWidget(BtnRescan);
  bottom->addWidget(BtnLoad);
  layout->addLayout(bottom);

  connect(EditSearch, &QLineEdit::textChanged, this, [this] { Filter(); });
  connect(Table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { ChooseRow(row); });
  // currentRow() is -1 while no row is chosen; ChooseRow turns that away.
  connect(BtnLoad, &QPushButton::clicked, this, [this] { ChooseRow(Table->currentRow()); });
  connect(BtnRescan, &QPushButton::clicked, this, [this] { Scan(true); });
  connect(BtnAddFolder, &QPushButton::clicked, this, [this] {
    const QString folder = ChooseFolder ? ChooseFolder() : QString();
    if (folder.isEmpty()) return;
    const std::string path = QFileInfo(folder).absoluteFilePath().toStdString();
    // A folder already in the list, or a list that has reached kFolderCount, is left as it is;
    // ChangeOwnFolders still looks for the plug-ins again.
    ChangeOwnFolders([&](std::vector<std::string>& list) {
      if (std::find(list.begin(), list.end(), path) == list.end() && list.size() < TQxPreferences::kFolderCount) {
        list.push_back(path);
      }
    });
  });
  connect(BtnRemoveFolder, &QPushButton::clicked, this, [this] {
    const QListWidgetItem* item = ListFolders->currentItem();
    if (!item) return;
    // The text is copied out first because ChangeOwnFolders refills ListFolders, which deletes
    // this item.
    const std::string path = item->text().toStdString();
    ChangeOwnFolders([&](std::vector<std::string>& list) { std::erase(list, path); });
  });
  ShowOwnFolders();
  connect(&FProcess, &QProcess::readyReadStandardError, this, [this] { ReadProgress(); });
  connect(&FProcess, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) { Finished(code, status); });
}

TFormPlugins::~TFormPlugins() {
  if (Scanning()) {
    FProcess.kill();
    FProcess.waitForFinished(2000);
  }
}

void TFormPlugins::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // FScanned is set as soon as a scan is started, so showing the dialog again keeps the table it
  // already has.
  if (!FScanned && !Scanning()) Scan(false);
}

void TFormPlugins::Scan(bool rescan) {
  // A QProcess cannot start a second program while one is running, so a call during a scan does
  // nothing.
  if (Scanning()) return;
  FScanned = true;
  QStringList args{"--list-plugins", "--json"};
  if (rescan) args << "--rescan";
  if (ScanTimeout > 0) args << "--scan-timeout" << QString::number(ScanTimeout);
  QStringList folders = Folders;
  const auto own = TQxPreferences::Load(TQxPreferences::Path()).PluginFolders;
  // With no own folders and an empty Folders, no --plugin-folder is passed and the command looks
  // in its own standard places. Once there is an own folder, the standard ones have to be named as
  // well: with own folders /a and /b, of which /b is missing, the arguments name the standard
  // folders that exist and then /a. Entries of Folders are passed on without this check.
  if (!own.empty()) {
    // The standard places (or Folders) and the person's own folders: those that exist (a
    // folder that is gone for now, such as an unplugged drive, is passed over, not an error).
    std::vector<std::string> all;
    if (Folders.isEmpty()) all = TQxPluginScanner::StandardFolders();
    all.insert(all.end(), own.begin(), own.end());
    for (const auto& f : all) {
      if (QFileInfo(QString::fromStdString(f)).isDir()) folders << QString::fromStdString(f);
    }
  }
  for (const QString& f : folders) args << "--plugin-folder" << f;
  // A range of 0 to 0 shows a busy bar, since the number of modules is unknown until the first
  // progress line arrives.
  Progress->setRange(0, 0);
  LblStatus->setText("Looking for plug-ins ...");
  BtnRescan->setEnabled(false);
  // An unfinished line left from the previous scan would otherwise be joined to the first line of
  // this one.
  FProgressLine.clear();
  FProcess.start(FProgram, args);
}

void TFormPlugins::ShowOwnFolders() {
  ListFolders->clear();
  for (const auto& f : TQxPreferences::Load(TQxPreferences::Path()).PluginFolders) {
    ListFolders->addItem(QString::fromStdString(f));
  }
}

// The list in the preferences is changed (under their lock) and the plug-ins looked for again.
void TFormPlugins::ChangeOwnFolders(const std::function<void(std::vector<std::string>&)>& change) {
  const std::string error = TQxPreferences::Update(TQxPreferences::Path(), [&](TQxPreferences& prefs) { change(prefs.PluginFolders); });
  // Reads the preferences back instead of showing the changed list, so the widget shows what is
  // stored even when the update failed.
  ShowOwnFolders();
  if (!error.empty()) {
    LblStatus->setText("The folders could not be kept: " + QString::fromStdString(error));
    return;
  }
  if (Scanning()) {
    // The running scan was started with the old folders and cannot take new ones; Finished sees
    // this flag and starts another.
    FScanAgain = true;
  } else {
    Scan(false);
  }
}

void TFormPlugins::ReadProgress() {
  // "scan N OF PATH" lines; the last complete one counts.
  FProgressLine += FProcess.readAllStandardError();
  // Output arrives in pieces that may end in the middle of a line. Text after the last line break
  // stays in FProgressLine until the rest of it comes.
  const int end = FProgressLine.lastIndexOf('\n');
  if (end < 0) return;
  const QByteArray complete = FProgressLine.left(end);
  FProgressLine = FProgressLine.mid(end + 1);
  // With a single line in the piece lastIndexOf gives -1, so mid(0) takes the whole of it.
  const QByteArray last = complete.mid(complete.lastIndexOf('\n') + 1);
  const QList<QByteArray> parts = last.split(' ');
  if (parts.size() < 4 || parts[0] != "scan") return;
  const int n = parts[1].toInt(), of = parts[2].toInt();
  Progress->setRange(0, of);
  Progress->setValue(n);
  // The path is cut out by length and not taken from parts, because it may hold spaces itself. For
  // "scan 3 40 /x/My Comp.so" the offset is 4 + 1 + 2 + 3 = 10, where the path begins. It is
  // filled in last, so a "%1" within it is not replaced.
  LblStatus->setText(QString("Loading %1 of %2: %3").arg(n).arg(of).arg(QString::fromUtf8(last.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3))));
}

void TFormPlugins::Finished(int exitCode, QProcess::ExitStatus status) {
  BtnRescan->setEnabled(true);
  if (FScanAgain) {  // the folders changed meanwhile: this list is already out of date
    FScanAgain = false;
    Scan(false);
    return;
  }
  Progress->setRange(0, 1);
  Progress->setValue(1);
  const QJsonDocument doc = QJsonDocument::fromJson(FProcess.readAllStandardOutput());
  if (status != QProcess::NormalExit || exitCode != 0 || !doc.isArray()) {
    LblStatus->setText("The scan failed: " + (FProcess.errorString().isEmpty() ? QString("no list came back") : FProcess.errorString()));
    return;
  }
  // While sorting is on, setting a cell in the sorted column can move the row at once, and the
  // cells after it would land in another row.
  Table->setSortingEnabled(false);
  Table->setRowCount(0);
  int loaded = 0;
  for (const QJsonValue& v : doc.array()) {
    const QJsonObject o = v.toObject();
    const bool ok = o["status"].toString() == "ok";
    loaded += ok ? 1 : 0;
    const int row = Table->rowCount();
    Table->insertRow(row);
    // One input and one output with "mono" set reads "1 > 1 (both channels)". A module that failed
    // leaves the cell empty.
    const QString channels = ok ? QString("%1 > %2%3").arg(o["inputs"].toInt()).arg(o["outputs"].toInt()).arg(o["mono"].toBool() ? " (both channels)" : "") : QString();
    const QStringList cells = {o["name"].toString(), o["vendor"].toString(), o["format"].toString(), o["category"].toString(),
                               channels, ok ? (o["editor"].toBool() ? "yes" : "no") : QString(),
                               ok ? QString("ok") : "failed: " + o["error"].toString()};
    for (int c = 0; c < kColumns; ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      // What the row opens: the plug-in's reference (its file, and which of the file's effects).
      const TPluginRef ref{o["format"].toString().toStdString(), o["path"].toString().toStdString(),
                           o["id"].toString().toStdString()};
      // Every cell of the row gets the reference, though PathOf reads it from the name cell only;
      // the reference moves with the row when the table is sorted.
      item->setData(Qt::UserRole, QString::fromStdString(ref.Text()));
      item->setToolTip(o["path"].toString() + (ok ? QString() : "\n" + o["error"].toString()));
      if (!ok) item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
      Table->setItem(row, c, item);
    }
  }
  Table->setSortingEnabled(true);
  Table->sortByColumn(kName, Qt::AscendingOrder);
  Table->resizeColumnsToContents();
  // Long names and makers are cut (their tooltips say them whole), so that every column, the
  // editor and the status too, is in view at the dialog's width.
  const int widest = std::max(Table->viewport()->width() / 4, 120);
  // The limit is a quarter of the visible width but at least 120: a width of 860 gives 215, while
  // 300 would give 75 and so gets 120. The status column is left out because it stretches over the
  // space that remains.
  for (int c = 0; c < kStatus; ++c) Table->setColumnWidth(c, std::min(Table->columnWidth(c), widest));
  LblStatus->setText(QString("%1 plug-ins, %2 of them could not be loaded").arg(Table->rowCount()).arg(Table->rowCount() - loaded));
  // The rows are new and all visible, so text still standing in the search box has to be applied
  // again.
  Filter();
}

void TFormPlugins::Filter() {
  const QString text = EditSearch->text().trimmed();
  for (int row = 0; row < Table->rowCount(); ++row) {
    // The reference is searched too, which is how a file name finds its row without having a
    // column. An empty search matches every row.
    bool match = text.isEmpty() || PathOf(row).contains(text, Qt::CaseInsensitive);
    for (int c = 0; c < kColumns && !match; ++c) match = Table->item(row, c)->text().contains(text, Qt::CaseInsensitive);
    Table->setRowHidden(row, !match);
  }
}

QString TFormPlugins::PathOf(int row) const {
  const QTableWidgetItem* item = Table->item(row, kName);
  return item ? item->data(Qt::UserRole).toString() : QString();
}

void TFormPlugins::ChooseRow(int row) {
  if (row < 0 || row >= Table->rowCount()) return;
  // The status cell decides: Finished writes "ok" or "failed: " and the error there. A failed row
  // can still be selected, and choosing it shows the reason instead of calling OnChoose.
  if (!Table->item(row, kStatus)->text().startsWith("ok")) {
    LblStatus->setText(Table->item(row, kName)->text() + " cannot be used: " + Table->item(row, kStatus)->text());
    return;
  }
  if (OnChoose) OnChoose(PathOf(row));
}

}  // namespace qx
