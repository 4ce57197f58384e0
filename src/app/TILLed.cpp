#include "TILLed.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace qx {

TILLed::TILLed(QColor colour, QWidget* parent) : QWidget(parent), FColour(colour) {
  setFixedSize(18, 18);
  setCursor(Qt::PointingHandCursor);
}

void TILLed::SetActive(bool on) {
  if (FActive == on) return;
  FActive = on;
  update();
}

void TILLed::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int d = std::min(width(), height()) - 2;
  const QRectF r((width() - d) / 2.0, (height() - d) / 2.0, d, d);
  const QColor body = FActive ? FColour : FColour.darker(350);
  QRadialGradient g(r.center() - QPointF(d / 6.0, d / 6.0), d / 1.5);
  g.setColorAt(0, FActive ? body.lighter(160) : body.lighter(130));
  g.setColorAt(1, body);
  p.setBrush(g);
  p.setPen(QPen(QColor(40, 40, 40), 1));
  p.drawEllipse(r);
}

void TILLed::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) {
    OnClick();
  }
}

TILProgressBar::TILProgressBar(QWidget* parent, Qt::Orientation o) : QWidget(parent), FOrientation(o) {
  // It paints every pixel: its frequent repaints leave the group box behind it alone.
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (o == Qt::Horizontal) {
    setFixedHeight(10);
    setMinimumWidth(60);
  } else {
    setFixedWidth(12);
    setMinimumHeight(60);
  }
}

QSize TILProgressBar::sizeHint() const {
  return FOrientation == Qt::Horizontal ? QSize(120, 10) : QSize(10, 120);
}

void TILProgressBar::SetRange(int min, int max) {
  FMin = min;
  FMax = std::max(max, min + 1);
  SetPosition(FPosition);
}

void TILProgressBar::SetPosition(int position) {
  const int p = std::clamp(position, FMin, FMax);
  if (p == FPosition) return;
  FPosition = p;
  update();
}

void TILProgressBar::SetOver(bool over) {
  if (over == FOver) return;
  FOver = over;
  update();
}

QColor TILProgressBar::ZoneColour(double fraction) {
  // 3 : 1.5 : 1.5 of the range: green to 1/2, yellow to 3/4, red above.
  if (fraction < 0.5) return QColor(0, 200, 60);
  if (fraction < 0.75) return QColor(240, 210, 0);
  return QColor(230, 30, 30);
}

void TILProgressBar::paintEvent(QPaintEvent*) {
  const bool horizontal = FOrientation == Qt::Horizontal;
  const int length = horizontal ? width() : height();
  if (FLit.size() != size()) {
    FLit = QPixmap(size());
    FDark = QPixmap(size());
    for (QPixmap* bar : {&FLit, &FDark}) {
      QPainter b(bar);
      b.fillRect(rect(), QColor(20, 20, 20));
      for (int i = 0; i < length; ++i) {
        QColor c = ZoneColour((i + 0.5) / length);
        if (bar == &FDark) c = c.darker(400);
        b.setPen(c);
        if (horizontal) {
          b.drawLine(i, 1, i, height() - 2);
        } else {
          b.drawLine(1, height() - 1 - i, width() - 2, height() - 1 - i);
        }
      }
    }
  }
  const int filled = std::clamp(static_cast<int>(std::ceil(double(FPosition - FMin) / (FMax - FMin) * length)), 0, length);
  // Lit from the start (left, or the bottom) up to the level, dark beyond.
  const QRect lit = horizontal ? QRect(0, 0, filled, height()) : QRect(0, height() - filled, width(), filled);
  QPainter p(this);
  p.drawPixmap(0, 0, FDark);
  if (filled > 0) p.drawPixmap(lit.topLeft(), FLit, lit);
  if (FOver) {
    const int mark = std::max(3, length / 25);
    p.fillRect(horizontal ? QRect(width() - mark, 0, mark, height()) : QRect(0, 0, width(), mark), QColor(255, 255, 255));
  }
}

}  // namespace qx
