#include "TFormProp.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>

#include "TFormMain.h"

namespace qx {

namespace {

void CopyList(const QComboBox* from, QComboBox* to) {
  to->blockSignals(true);
  to->clear();
  for (int i = 0; i < from->count(); ++i) to->addItem(from->itemText(i));
  to->setCurrentIndex(from->currentIndex());
  to->blockSignals(false);
}

}  // namespace

TFormProp::TFormProp(TFormMain& main) : QDialog(&main), FMain(main) {
  setWindowTitle("AudioProperties");
  setFixedSize(532, 272);
  setModal(true);
  auto* grid = new QGridLayout(this);
  auto add = [&](int row, const char* label, const char* name) {
    auto* box = new QComboBox(this);
    box->setObjectName(name);
    grid->addWidget(new QLabel(label, this), row, 0);
    grid->addWidget(box, row, 1, 1, 2);
    return box;
  };
  CBoxPlay = add(0, "Playback device", "CBoxPlay");
  CBoxRec = add(1, "Record device", "CBoxRec");
  CBoxSRate = add(2, "WaveRec Sample rate", "CBoxSRate");
  CBoxBits = add(3, "WaveRec Bits / sample", "CBoxBits");
  CBoxBuffer = add(4, "WaveRec Buffer size", "CBoxBuffer");
  SpBtnWave = new QPushButton("WaveFile", this);
  SpBtnWave->setObjectName("SpBtnWave");
  SpBtnOgg = new QPushButton("OggVorbisFile", this);
  SpBtnOgg->setObjectName("SpBtnOgg");
  for (auto* b : {SpBtnWave, SpBtnOgg}) {
    b->setCheckable(true);
    b->setToolTip("RecordFormat");
  }
  auto* group = new QButtonGroup(this);
  group->addButton(SpBtnWave);
  group->addButton(SpBtnOgg);
  group->setExclusive(true);
  SpBtnWave->setChecked(true);
  grid->addWidget(SpBtnWave, 5, 1);
  grid->addWidget(SpBtnOgg, 5, 2);
  Label3 = new QLabel("Record file format: Wave file", this);
  Label3->setStyleSheet("color: crimson;");
  grid->addWidget(Label3, 6, 0, 1, 3);
  SpBtnOK = new QPushButton("OK", this);
  SpBtnOK->setObjectName("SpBtnOK");
  SpBtnCancel = new QPushButton("Cancel", this);
  SpBtnCancel->setObjectName("SpBtnCancel");
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(SpBtnOK);
  row->addWidget(SpBtnCancel);
  grid->addLayout(row, 7, 0, 1, 3);
  connect(SpBtnOK, &QPushButton::clicked, this, [this] { FMain.Handle([this] { SpBtnOKClick(); }); });
  connect(SpBtnCancel, &QPushButton::clicked, this, [this] { FMain.Handle([this] { SpBtnCancelClick(); }); });
  connect(SpBtnWave, &QPushButton::clicked, this, [this] { FMain.Handle([this] { SpBtnWaveClick(); }); });
  connect(SpBtnOgg, &QPushButton::clicked, this, [this] { FMain.Handle([this] { SpBtnOggClick(); }); });
  FMain.WarnaRecDev = true;
}

void TFormProp::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CopyList(FMain.CBoxSRate, CBoxSRate);
  CopyList(FMain.CBoxBits, CBoxBits);
  CopyList(FMain.CBoxBuffer, CBoxBuffer);
  CopyList(FMain.CBoxPlay, CBoxPlay);
  CopyList(FMain.CBoxRec, CBoxRec);
}

void TFormProp::RecordDeviceWarning() {
  if (CBoxRec->currentIndex() < 0 && FMain.WarnaRecDev) {
    FMain.Message(TFormMain::kNoRecordDeviceProp);
  }
  FMain.WarnaRecDev = false;
}

void TFormProp::SpBtnOKClick() {
  FMain.PropCancel = false;
  const bool same = CBoxPlay->currentIndex() == FMain.CBoxPlay->currentIndex() &&
                    CBoxRec->currentIndex() == FMain.CBoxRec->currentIndex() &&
                    CBoxSRate->currentIndex() == FMain.CBoxSRate->currentIndex() &&
                    CBoxBits->currentIndex() == FMain.CBoxBits->currentIndex() &&
                    CBoxBuffer->currentIndex() == FMain.CBoxBuffer->currentIndex();
  if (same) {
    if (CBoxRec->currentIndex() < 0 && FMain.WarnaRecDev) RecordDeviceWarning();
    accept();
    return;
  }
  accept();
  if (FMain.LedVST->Active()) {
    FMain.PropVstStop = true;
    FMain.WillOpenVst = true;
    FMain.ClosingVst = true;
    FMain.VstClose();
  } else {
    FMain.PropertiesOK();
  }
}

void TFormProp::SpBtnCancelClick() {
  FMain.PropCancel = true;
  RecordDeviceWarning();
  reject();
}

void TFormProp::ShowFormat(bool wave) {
  SpBtnWave->setChecked(wave);
  SpBtnOgg->setChecked(!wave);
  SpBtnWave->setStyleSheet(wave ? "color: red;" : "");
  SpBtnOgg->setStyleSheet(wave ? "" : "color: red;");
}

void TFormProp::SpBtnWaveClick() { FMain.SelectRecordFormat(true); }
void TFormProp::SpBtnOggClick() { FMain.SelectRecordFormat(false); }

}  // namespace qx
