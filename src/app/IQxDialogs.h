#pragma once

#include <QString>

#include "TFormDlg.h"

namespace qx {

// Every message box, question and file dialog of the main window goes through here, so that
// tests can answer them and record what was asked. The program's own implementation is
// TQtDialogs.
class IQxDialogs {
 public:
  virtual ~IQxDialogs() = default;
  virtual void ShowMessage(const QString& text) = 0;
  // The OK/Cancel question of the program's message dialog.
  virtual TFormDlg::Answer Ask(const QString& text) = 0;
  // Paths chosen by the user; empty when cancelled. Filters are "Name|*.a;*.b;" as stored.
  virtual QString OpenAudioFile(const QString& filter) = 0;
  virtual QString SaveRecordFile(const QString& filter) = 0;
  // A plug-in module: a file, or a ".vst3" bundle folder.
  virtual QString OpenPluginFile(const QString& filter) = 0;
  // An effect's preset or bank to load, or where to save one; starting in `folder` when
  // it is not empty.
  virtual QString OpenPresetFile(const QString& filter, const QString& folder) = 0;
  virtual QString SavePresetFile(const QString& filter, const QString& folder) = 0;
  // Where to export a measurement (CSV, PNG or SVG, by the filter's extension).
  virtual QString SaveExportFile(const QString& filter) = 0;
  // Opens a document with the desktop's viewer; false when no viewer for its kind was found.
  virtual bool OpenDocument(const QString& path) = 0;
};

// The real dialogs: message boxes, the program's message dialog, Qt file dialogs.
class TQtDialogs : public IQxDialogs {
 public:
  explicit TQtDialogs(TFormDlg& formDlg) : FFormDlg(formDlg) {}
  void ShowMessage(const QString& text) override;
  TFormDlg::Answer Ask(const QString& text) override { return FFormDlg.Ask(text); }
  QString OpenAudioFile(const QString& filter) override;
  QString SaveRecordFile(const QString& filter) override;
  QString OpenPluginFile(const QString& filter) override;
  QString OpenPresetFile(const QString& filter, const QString& folder) override;
  QString SavePresetFile(const QString& filter, const QString& folder) override;
  QString SaveExportFile(const QString& filter) override;
  bool OpenDocument(const QString& path) override;

 private:
  TFormDlg& FFormDlg;
};

// "Name|*.a;*.b;" as a Qt filter "Name (*.a *.b)"; several such pairs, joined by '|', become
// Qt's list of filters.
QString QtFilterFromStored(const QString& filter);

}  // namespace qx
