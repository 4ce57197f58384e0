#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QRegion>
#include <QImage>
#include <QWidget>
#include <array>
#include <vector>

namespace qx {

class TALSpectrumTap;

// The spectrum before the effect (A, thin and grey) and after it (B, with its peaks held a
// moment), on a logarithmic frequency axis from 20 Hz to 20 kHz and a level axis from -90 to
// 0 dB. A new frame is drawn when new sound has arrived (Refresh, called with each block the
// play meter reports), at most every kMinFrameMs; nothing runs while not Running.
class TSpectrumView : public QWidget {
 public:
  static constexpr int kFftSize = 4096;
  static constexpr double kFloorDb = -90.0;
  static constexpr int kMinFrameMs = 40;

  TSpectrumView(TALSpectrumTap& before, TALSpectrumTap& after, QWidget* parent = nullptr);
  ~TSpectrumView() override;

  // [ui-thread] Showing the sound on or off (off: the curves stay as they were, and the taps
  // stop keeping the sound).
  void SetRunning(bool running);
  bool Running() const { return FRunning; }
  // [ui-thread] Takes the taps' newest sound and draws it, if running, something new arrived
  // and the last frame is old enough.
  void Refresh();
  // The frequency of the strongest bin of the last refresh (0: none yet); `after` chooses B.
  double PeakFrequency(bool after) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct TCurve {
    std::vector<float> db, hold;  // per column
    double rate = 0;
    uint64_t seen = 0;
    size_t peakBin = 0;
  };
  // What one curve drew at one point: a vertical run in the point's first pixel column from
  // the last point's height to this one's, and this one's height in the second column.
  struct TMark {
    int top = -1, bottom = -1, y = -1;
    bool operator==(const TMark&) const = default;
  };
  static constexpr int kCurves = 3;  // A, B's held peaks, B
  bool Analyse(TALSpectrumTap& tap, TCurve& curve, float fall);
  QRectF Plot() const;
  bool UpdateBackground();
  void UpdateColumns(double rate);
  QRegion DrawCurves();

  TALSpectrumTap& FBefore;
  TALSpectrumTap& FAfter;
  bool FRunning = false;
  QElapsedTimer FSinceFrame;
  struct TFft;
  TFft* FFft;
  std::vector<float> FWindow, FSamples, FPower;
  TCurve FCurveBefore, FCurveAfter;
  // The window's colour, the grid and the labels, opaque: drawn again only when the size or
  // the style changes. The frame is the background with the curves; a new frame redraws only
  // the points that moved (restoring the pixels they drew) and repaints only the bands around
  // them.
  QImage FBackground, FFrame;
  QColor FBackgroundText, FBackgroundWindow, FBackgroundAccent;
  // What each point shows in the frame now (all -1: nothing drawn yet).
  std::vector<std::array<TMark, kCurves>> FShown;
  // For each point of a curve (every second pixel column), the range of bins it shows, for
  // the width and sample rate they were worked out for.
  struct TColumn {
    int x;
    uint32_t k0, k1;
  };
  std::vector<TColumn> FColumns;
  int FColumnsWidth = -1;
  double FColumnsRate = 0;
};

}  // namespace qx
