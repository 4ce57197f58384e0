/*
 * Mirrors an effect's parameters in rows of widgets by polling. The timer runs from showEvent to
 * hideEvent, and each tick calls Refresh, which takes a new list from the effect, has Rebuild make
 * new rows if the effect or its parameter names differ, then writes the values in. A move by the
 * person travels the other way through Set. Row i stands for entry i of the list in both
 * directions, so rows and list must keep the same order.
 */
#include "TFormParams.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

namespace qx {

namespace {

constexpr int kFine = 1000;  // slider positions of a continuous value

// Steps of 0 and 1 both use the fine scale. A normalized 0.25 gives 250 there, and 0.5 with 4
// steps gives 2; values outside 0 to 1 are clamped to the ends.
int Position(double normalized, uint32_t steps) {
  const int range = steps > 1 ? static_cast<int>(steps) : kFine;
  return static_cast<int>(std::lround(std::clamp(normalized, 0.0, 1.0) * range));
}

}  // namespace

TFormParams::TFormParams(std::function<TALVSTBasicHost*()> effect, QWidget* parent)
    : QDialog(parent), FEffect(std::move(effect)) {
  setObjectName("FormParams");
  setWindowTitle("Parameters");
  auto* layout = new QVBoxLayout(this);
  LblEmpty = new QLabel("This effect has no parameters.", this);
  LblEmpty->setObjectName("LblEmpty");
  LblEmpty->hide();
  layout->addWidget(LblEmpty);
  FScroll = new QScrollArea(this);
  FScroll->setWidgetResizable(true);
  layout->addWidget(FScroll);
  resize(460, 420);
  FTimer.setInterval(100);
  connect(&FTimer, &QTimer::timeout, this, [this] { Refresh(); });
}

void TFormParams::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  Refresh();
  FTimer.start();
}

void TFormParams::hideEvent(QHideEvent* event) {
  FTimer.stop();
  QDialog::hideEvent(event);
}

void TFormParams::Refresh() {
  TALVSTBasicHost* host = FEffect();
  std::vector<TALVSTBasicHost::TParameterInfo> list;
  // Without a usable effect the list stays empty, so the rows are removed instead of showing old
  // values.
  if (host && host->Opened() && !host->Faulting()) list = host->ListParameters();
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.name);
  // FShown must be set before Rebuild, which reads it to decide on the empty-list label.
  if (host != FShown || names != FNames || list.size() != FRows.size()) {
    FShown = host;
    FNames = std::move(names);
    Rebuild(list);
    setWindowTitle(host ? QString::fromStdString(host->EffectName()) + " - Parameters" : QString("Parameters"));
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    TRow& row = FRows[i];
    row.value->setText(QString::fromStdString(p.text));
    if (row.meter) row.meter->setValue(Position(p.normalized, 0));
    if (row.check && !row.check->underMouse()) {
      // Without the blocker, showing a polled value would fire toggled and send it back to the
      // effect through Set.
      const QSignalBlocker quiet(row.check);
      row.check->setChecked(p.normalized >= 0.5);
    }
    // A polled 0.1234 lands on position 123; unblocked, the slider would write 0.123 back and
    // shift the parameter.
    if (row.slider && !row.slider->isSliderDown()) {
      const QSignalBlocker quiet(row.slider);
      row.slider->setValue(Position(p.normalized, row.steps));
    }
  }
}

void TFormParams::Rebuild(const std::vector<TALVSTBasicHost::TParameterInfo>& list) {
  // The rows hold bare pointers into the old grid, which setWidget deletes below, so they are
  // dropped first. New rows carry no values until Refresh fills them.
  FRows.clear();
  FGrid = new QWidget;
  auto* grid = new QGridLayout(FGrid);
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    TRow row;
    row.steps = p.steps;
    row.readOnly = p.readOnly;
    const int line = static_cast<int>(i);
    row.name = new QLabel(QString::fromStdString(p.name), FGrid);
    grid->addWidget(row.name, line, 0);
    if (p.readOnly) {
      row.meter = new QProgressBar(FGrid);
      row.meter->setRange(0, kFine);
      row.meter->setTextVisible(false);
      grid->addWidget(row.meter, line, 1);
    } else if (p.steps == 1) {
      row.check = new QCheckBox(FGrid);
      grid->addWidget(row.check, line, 1);
      connect(row.check, &QCheckBox::toggled, this, [this, i](bool on) { Set(i, on ? 1.0 : 0.0); });
    } else {
      row.slider = new QSlider(Qt::Horizontal, FGrid);
      row.slider->setRange(0, p.steps > 1 ? static_cast<int>(p.steps) : kFine);
      if (p.steps > 1) {
        row.slider->setTickPosition(QSlider::TicksBelow);
        row.slider->setPageStep(1);
      }
      row.slider->setMinimumWidth(180);
      grid->addWidget(row.slider, line, 1);
      connect(row.slider, &QSlider::valueChanged, this, [this, i, steps = p.steps](int position) {
        // Undoes Position: 3 of 4 steps gives 0.75, 250 on the fine scale gives 0.25.
        Set(i, static_cast<double>(position) / (steps > 1 ? steps : kFine));
      });
    }
    row.value = new QLabel(FGrid);
    row.value->setMinimumWidth(90);
    grid->addWidget(row.value, line, 2);
    FRows.push_back(row);
  }
  // The empty row after the last one takes the spare height and keeps short lists at the top.
  grid->setRowStretch(static_cast<int>(list.size()), 1);
  FScroll->setWidget(FGrid);  // the old rows go with the old widget
  LblEmpty->setVisible(list.empty() && FShown);
}

void TFormParams::Set(size_t index, double normalized) {
  TALVSTBasicHost* host = FEffect();
  // The effect can change between two ticks. The index then belongs to the old rows and could hit
  // an unrelated parameter, so the move is dropped.
  if (!host || host != FShown) return;
  std::string error;
  host->SetParameterValue(index, normalized, error);
  // The plug-in's text for the new value at once, not at the next tick.
  const auto list = host->ListParameters();
  if (index < list.size() && index < FRows.size()) FRows[index].value->setText(QString::fromStdString(list[index].text));
}

}  // namespace qx
