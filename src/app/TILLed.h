#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>
#include <functional>

namespace qx {

// A round LED: lit in its colour or dark; a click on it runs OnClick (the main window makes
// a click on a transport LED act as a click on its button).
class TILLed : public QWidget {
 public:
  explicit TILLed(QColor colour, QWidget* parent = nullptr);
  bool Active() const { return FActive; }
  void SetActive(bool on);
  QColor Colour() const { return FColour; }
  std::function<void()> OnClick;
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QColor FColour;
  bool FActive = false;
};

// A bar gauge: Min..Max, filled up to Position. Its track is zoned green, yellow and red in
// the proportion 3 : 1.5 : 1.5 (the last two sixths of the range warn); the unfilled part is
// shown dimmed.
class TILProgressBar : public QWidget {
 public:
  explicit TILProgressBar(QWidget* parent = nullptr, Qt::Orientation o = Qt::Horizontal);
  void SetRange(int min, int max);
  void SetPosition(int position);
  int Position() const { return FPosition; }
  int Min() const { return FMin; }
  int Max() const { return FMax; }
  // The level went over full scale: a mark at the bar's end, kept until cleared.
  void SetOver(bool over);
  bool Over() const { return FOver; }
  // The colour of the zone a fraction (0..1) of the range lies in.
  static QColor ZoneColour(double fraction);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::Orientation FOrientation;
  int FMin = 0, FMax = 100, FPosition = 0;
  bool FOver = false;
  // The bar all lit and all dark, drawn once per size: a level change only copies parts.
  QPixmap FLit, FDark;
};

}  // namespace qx
