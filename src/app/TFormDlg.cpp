#include "TFormDlg.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "TSLRealtime.h"

namespace qx {

TFormDlg::TFormDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Quillmox dialog");
  setFixedSize(460, 140);
  setModal(true);
  LblMsg = new QLabel(this);
  LblMsg->setObjectName("LblMsg");
  LblMsg->setFixedWidth(440);
  LblMsg->setWordWrap(true);
  SpBtnOK = new QPushButton("OK", this);
  SpBtnOK->setObjectName("SpBtnOK");
  SpBtnCancel = new QPushButton("Cancel", this);
  SpBtnCancel->setObjectName("SpBtnCancel");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(SpBtnOK);
  buttons->addWidget(SpBtnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LblMsg, 1);
  layout->addLayout(buttons);
  connect(SpBtnOK, &QPushButton::clicked, this, [this] {
    FAnswer = Answer::OK;
    done(Accepted);
  });
  connect(SpBtnCancel, &QPushButton::clicked, this, [this] {
    FAnswer = Answer::Cancel;
    done(Rejected);
  });
}

TFormDlg::Answer TFormDlg::Ask(const QString& message) {
  FAnswer = Answer::Closed;
  LblMsg->setText(message);
  exec();
  return FAnswer;
}

void TFormDlg::done(int result) {
  LblMsg->clear();
  QDialog::done(result);
}

TFormAbout::TFormAbout(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About");
  setFixedSize(466, 236);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* version = new QLabel(kVersionText, this);
  QFont big = version->font();
  big.setPointSize(big.pointSize() + 4);
  big.setBold(true);
  version->setFont(big);
  layout->addWidget(version);
  for (const char* line : {"Try audio effect plug-ins on your own music, and record what you hear.", kLicenceText,
                           "F1 in the main window opens the quick-start guide."}) {
    auto* label = new QLabel(line, this);
    label->setWordWrap(true);
    layout->addWidget(label);
  }
  LblScheduling = new QLabel(this);
  LblScheduling->setObjectName("LblScheduling");
  LblScheduling->setWordWrap(true);
  layout->addWidget(LblScheduling);
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("SpBtnOK");
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  layout->addLayout(row);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  TimerClose = new QTimer(this);
  TimerClose->setInterval(20);
  connect(TimerClose, &QTimer::timeout, this, [this] {
    if (OnHideWeb) OnHideWeb();
    TimerClose->stop();
    close();
  });
}

void TFormAbout::showEvent(QShowEvent* event) {
  // What the audio threads got, once they have asked; before, what they would get.
  LblScheduling->setText(QString::fromStdString("Audio threads: " + TSLRealtime::Describe() + "."));
  QDialog::showEvent(event);
  if (CloseWeb) {
    CloseWeb = false;
    if (DlgBox) *DlgBox = false;
    TimerClose->start();
  }
  if (DlgBox) *DlgBox = true;
}

void TFormAbout::done(int result) {
  if (DlgBox) *DlgBox = false;
  QDialog::done(result);
}

}  // namespace qx
