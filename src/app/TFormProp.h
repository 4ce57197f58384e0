#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "TQxSettings.h"

namespace qx {

class TFormMain;

// "AudioProperties": edits a copy of the session's audio choices. OK hands a changed copy to
// the session (which applies it step by step); the record format buttons act at once.
class TFormProp : public QDialog {
 public:
  explicit TFormProp(TFormMain& main);

  QComboBox *CBoxPlay, *CBoxRec, *CBoxSRate, *CBoxBits, *CBoxBuffer;
  QPushButton *SpBtnWave, *SpBtnOgg, *SpBtnOK, *SpBtnCancel;
  QLabel* Label3;
  // Effects in a process of their own (a preference of its own, not an audio setting).
  QCheckBox* ChkOwnProcess;
  // What the threads that carry audio run with (real-time scheduling, or why not).
  QLabel* LblScheduling;

  void SpBtnOKClick();
  void SpBtnCancelClick();
  void SpBtnWaveClick();
  void SpBtnOggClick();
  // Shows the pressed state of the format buttons (the pressed one's text is red).
  void ShowFormat(bool wave);
  // The choices as the dialog shows them.
  TQxSettings Chosen() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void RecordDeviceWarning();
  TFormMain& FMain;
};

}  // namespace qx
