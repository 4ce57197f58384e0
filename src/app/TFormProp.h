#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace qx {

class TFormMain;

// "AudioProperties": the user's copy of the main window's audio choices. OK hands changes to
// the main window's property stepper; the record format buttons act at once.
class TFormProp : public QDialog {
 public:
  explicit TFormProp(TFormMain& main);

  QComboBox *CBoxPlay, *CBoxRec, *CBoxSRate, *CBoxBits, *CBoxBuffer;
  QPushButton *SpBtnWave, *SpBtnOgg, *SpBtnOK, *SpBtnCancel;
  QLabel* Label3;

  void SpBtnOKClick();
  void SpBtnCancelClick();
  void SpBtnWaveClick();
  void SpBtnOggClick();
  // Shows the pressed state of the format buttons (the pressed one's text is red).
  void ShowFormat(bool wave);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void RecordDeviceWarning();
  TFormMain& FMain;
};

}  // namespace qx
