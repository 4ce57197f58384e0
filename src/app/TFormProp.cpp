#include "TFormProp.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>

#include "TFormMain.h"
#include "TSLRealtime.h"

namespace qx {

namespace {

// A list's entries and choice, without running its change handler.
void Fill(QComboBox* box, const QStringList& items, int current) {
  const QSignalBlocker quiet(box);
  box->clear();
  box->addItems(items);
  box->setCurrentIndex(current);
}

template <class List>
QStringList Texts(const List& values) {
  QStringList out;
  for (const auto& v : values) out << QString::number(v);
  return out;
}

QStringList Descriptions(const std::vector<TALAudioDevice>& devices) {
  QStringList out;
  for (const auto& d : devices) out << QString::fromStdString(d.Description);
  return out;
}

}  // namespace

TFormProp::TFormProp(TFormMain& main) : QDialog(&main), FMain(main) {
  setWindowTitle("AudioProperties");
  setFixedSize(532, 330);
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
  ChkOwnProcess = new QCheckBox("Run each effect in a process of its own (its crash cannot stop Quillmox)", this);
  ChkOwnProcess->setObjectName("ChkOwnProcess");
  grid->addWidget(ChkOwnProcess, 7, 0, 1, 3);
  LblScheduling = new QLabel(this);
  LblScheduling->setObjectName("LblScheduling");
  LblScheduling->setWordWrap(true);
  grid->addWidget(LblScheduling, 8, 0, 1, 3);
  SpBtnOK = new QPushButton("OK", this);
  SpBtnOK->setObjectName("SpBtnOK");
  SpBtnCancel = new QPushButton("Cancel", this);
  SpBtnCancel->setObjectName("SpBtnCancel");
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(SpBtnOK);
  row->addWidget(SpBtnCancel);
  grid->addLayout(row, 9, 0, 1, 3);
  connect(SpBtnOK, &QPushButton::clicked, this,
          [this] { FMain.Handle([this] { SpBtnOKClick(); }); });
  connect(SpBtnCancel, &QPushButton::clicked, this,
          [this] { FMain.Handle([this] { SpBtnCancelClick(); }); });
  connect(SpBtnWave, &QPushButton::clicked, this,
          [this] { FMain.Handle([this] { SpBtnWaveClick(); }); });
  connect(SpBtnOgg, &QPushButton::clicked, this,
          [this] { FMain.Handle([this] { SpBtnOggClick(); }); });
}

// The dialog edits a copy of the session's settings; OK hands the copy over.
void TFormProp::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  const TQxSession& session = FMain.Session;
  const TQxSettings& s = session.Settings;
  Fill(CBoxSRate, Texts(TQxSettings::kSampleRates), s.SampleRateIndex);
  Fill(CBoxBits, Texts(TQxSettings::kBits), s.BitsIndex);
  Fill(CBoxBuffer, Texts(TQxSettings::kBufferSizes), s.BufferIndex);
  Fill(CBoxPlay, Descriptions(session.PlayDevices), s.PlayDevice);
  Fill(CBoxRec, Descriptions(session.RecDevices), s.RecDevice);
  ChkOwnProcess->setChecked(session.EffectsInOwnProcess);
  // What the audio threads got once they have asked (before: what they would get).
  LblScheduling->setText(QString::fromStdString("Audio threads: " + TSLRealtime::Describe() + "."));
}

TQxSettings TFormProp::Chosen() const {
  TQxSettings chosen = FMain.Session.Settings;
  chosen.PlayDevice = CBoxPlay->currentIndex();
  chosen.RecDevice = CBoxRec->currentIndex();
  chosen.SampleRateIndex = CBoxSRate->currentIndex();
  chosen.BitsIndex = CBoxBits->currentIndex();
  chosen.BufferIndex = CBoxBuffer->currentIndex();
  return chosen;
}

void TFormProp::RecordDeviceWarning() {
  if (CBoxRec->currentIndex() < 0 && FMain.Session.WarnRecordDevice) {
    FMain.Message(TQxSession::kNoRecordDeviceProp);
  }
  FMain.Session.WarnRecordDevice = false;
}

void TFormProp::SpBtnOKClick() {
  const TQxSettings chosen = Chosen();
  if (ChkOwnProcess->isChecked() != FMain.Session.EffectsInOwnProcess) {
    FMain.Session.SetEffectsInOwnProcess(ChkOwnProcess->isChecked());  // from the next effect loaded
  }
  accept();
  if (chosen.SameAudio(FMain.Session.Settings)) {
    RecordDeviceWarning();
    return;
  }
  FMain.Session.NewProperties(chosen);
}

void TFormProp::SpBtnCancelClick() {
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
