#pragma once

#include <QDialog>
#include <functional>
#include <QLabel>
#include <QPushButton>

namespace qx {

// The program's own OK/Cancel question: "Quillmox dialog", 460 x 140, modal. The caller puts
// the message in LblMsg; closing the dialog clears it. Ask() shows it and tells how it ended.
class TFormDlg : public QDialog {
 public:
  enum class Answer { OK, Cancel, Closed };
  static constexpr const char* kBusyQuestion =
      "Quillmox is busy. Do you want to stop the program and close Quillmox now?";
  static constexpr const char* kReplaceQuestion =
      "File name already exists! Do you want to replace existing file ";

  explicit TFormDlg(QWidget* parent = nullptr);
  Answer Ask(const QString& message);
  Answer LastAnswer() const { return FAnswer; }

  QLabel* LblMsg;
  QPushButton* SpBtnOK;
  QPushButton* SpBtnCancel;

 protected:
  void done(int result) override;

 private:
  Answer FAnswer = Answer::Closed;
};

// "About": 466 x 208, modal. It also serves the main window's way of hiding its web view: a
// show with CloseWeb set starts TimerClose, which 20 ms later runs OnHideWeb and closes the
// box.
class TFormAbout : public QDialog {
 public:
  static constexpr const char* kVersionText = "Quillmox 1.1.0";
  static constexpr const char* kLicenceText =
      "Free software: GNU General Public License, version 3 or later; no warranty.";

  explicit TFormAbout(QWidget* parent = nullptr);
  bool CloseWeb = false;  // set by the main window before a show that only hides the web view
  bool* DlgBox = nullptr;  // the main window's "a dialog is open", set while the box shows
  std::function<void()> OnHideWeb;
  class QTimer* TimerClose;
  class QLabel* LblScheduling;  // how the audio threads are scheduled

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;
};

}  // namespace qx
