#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <vector>

#include "TALVSTBasicHost.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QSlider;
class QScrollArea;

namespace qx {

// The view of an effect that every effect has, whatever its format and wherever it runs: its
// parameters by name with the values as the plug-in shows them, a slider (a stepped one for a
// value of a few steps), a check box for an on/off value, and a meter for a value the effect
// gives out (gain reduction, a level). The only view of an effect without an editor.
//
// It reads the effect `Effect` answers (the session's current one) about ten times a second
// while shown, and rebuilds its rows when that effect changes; a control the person holds is
// not moved under them.
class TFormParams : public QDialog {
 public:
  explicit TFormParams(std::function<TALVSTBasicHost*()> effect, QWidget* parent = nullptr);

  // [ui-thread] Reads the effect's parameters now (the timer does this while shown).
  void Refresh();
  // The effect the rows show.
  const TALVSTBasicHost* Shown() const { return FShown; }

  struct TRow {
    QLabel* name = nullptr;
    QSlider* slider = nullptr;      // continuous or stepped
    QCheckBox* check = nullptr;     // on or off
    QProgressBar* meter = nullptr;  // read-only: given out by the effect
    QLabel* value = nullptr;        // the plug-in's own text
    uint32_t steps = 0;
    bool readOnly = false;
  };
  const std::vector<TRow>& Rows() const { return FRows; }
  QLabel* LblEmpty;  // "This effect has no parameters."

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void Rebuild(const std::vector<TALVSTBasicHost::TParameterInfo>& list);
  void Set(size_t index, double normalized);

  std::function<TALVSTBasicHost*()> FEffect;
  const TALVSTBasicHost* FShown = nullptr;  // the effect the rows were made for
  std::vector<std::string> FNames;
  std::vector<TRow> FRows;
  QScrollArea* FScroll;
  QWidget* FGrid = nullptr;
  QTimer FTimer;
};

}  // namespace qx
