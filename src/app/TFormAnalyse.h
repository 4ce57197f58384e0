#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <optional>
#include <thread>

#include "IQxDialogs.h"
#include "Measure.h"

namespace qx {

class TQxSession;
class TQxMeasurement;

// The curves of a measurement (and of a reference kept to compare with) on a logarithmic
// frequency axis, or the static curve; a cursor follows the pointer and says the values under it.
class TMeasurePlot : public QWidget {
 public:
  enum class TView { Magnitude, Phase, GroupDelay, Harmonics, Dynamics };
  explicit TMeasurePlot(QWidget* parent = nullptr);
  void SetReports(const measure::TReport* current, const measure::TReport* reference);
  void SetView(TView view);
  TView View() const { return FView; }
  // What the cursor reads (frequency or input level, and each curve's value there).
  QString CursorText() const { return FCursorText; }
  // [tests] The cursor at `x` (the axis's own unit: Hz, or dBFS for the static curve).
  void SetCursorAt(double x);
  std::function<void(const QString&)> OnCursor;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* e) override;

 private:
  struct TCurve {
    QString name;
    QColor colour;
    const std::vector<double>* x;
    std::vector<double> y;
  };
  std::vector<TCurve> Curves() const;
  QRectF Area() const;
  // The axes: the frequency (or input level) range of the view, the values' range of `curves`.
  void XRange(double& x0, double& x1) const;
  static void YRange(const std::vector<TCurve>& curves, double& y0, double& y1);
  double ToX(double v) const;
  double FromX(double px) const;
  const measure::TReport* FCurrent = nullptr;
  const measure::TReport* FReference = nullptr;
  TView FView = TView::Magnitude;
  double FCursor = -1;
  QString FCursorText;
};

// The Analyse page: what to measure, at which level and rate; the measurement runs on a
// thread of its own (the window goes on, the effect the person hears keeps its settings and
// its sound) with its progress shown; its curves, a reference to compare with and their
// difference; the result exported as CSV or as an image (PNG, or SVG).
class TFormAnalyse : public QWidget {
 public:
  TFormAnalyse(TQxSession& session, IQxDialogs& dialogs, QWidget* parent = nullptr);
  ~TFormAnalyse() override;

  QCheckBox *ChkResponse, *ChkHarmonics, *ChkDynamics, *ChkLatency, *ChkNoise;
  QComboBox *CBoxLevel, *CBoxRate, *CBoxView;
  QPushButton *BtnMeasure, *BtnKeep, *BtnClearRef, *BtnCsv, *BtnImage;
  QProgressBar* Progress;
  QLabel *LblResult, *LblCursor;
  TMeasurePlot* Plot;

  bool Measuring() const { return FThread.joinable(); }
  const measure::TReport* Result() const { return FResult ? &*FResult : nullptr; }
  const measure::TReport* Reference() const { return FReference ? &*FReference : nullptr; }
  // [ui-thread] Starts a measurement of the loaded effect; false (said on the page) when none
  // can start.
  bool Measure();
  void KeepAsReference();
  bool ExportCsv(const QString& path);
  bool ExportImage(const QString& path);

 private:
  void Finished(bool ok, const std::string& error);
  void ShowResult();
  TQxSession& FSession;
  IQxDialogs& FDialogs;
  std::unique_ptr<TQxMeasurement> FMeasurement;
  std::thread FThread;
  std::optional<measure::TReport> FResult, FReference;
  std::string FTitle, FReferenceTitle;
};

}  // namespace qx
