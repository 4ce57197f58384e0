#include "TSpectrumView.h"

#include <fftw3.h>

#include <QPainter>
#include <QPaintEvent>
#include <algorithm>
#include <climits>
#include <cmath>

#include "TALSpectrumTap.h"

namespace qx {

struct TSpectrumView::TFft {
  float* in;
  fftwf_complex* out;
  fftwf_plan plan;
  TFft() {
    in = fftwf_alloc_real(kFftSize);
    out = fftwf_alloc_complex(kFftSize / 2 + 1);
    // Planned once, on the UI thread (FFTW's planner is not thread-safe); estimated, not
    // measured, so that the window starts at once.
    plan = fftwf_plan_dft_r2c_1d(kFftSize, in, out, FFTW_ESTIMATE);
  }
  ~TFft() {
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
};

TSpectrumView::TSpectrumView(TALSpectrumTap& before, TALSpectrumTap& after, QWidget* parent)
    : QWidget(parent), FBefore(before), FAfter(after), FFft(new TFft) {
  setObjectName("SpectrumView");
  setMinimumHeight(120);
  // It paints every pixel itself: the window (and its style sheet) behind it need not be
  // painted again for each frame.
  setAttribute(Qt::WA_OpaquePaintEvent);
  FWindow.resize(kFftSize);
  double sum = 0;
  for (int i = 0; i < kFftSize; ++i) {
    FWindow[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / (kFftSize - 1)));  // Hann
    sum += FWindow[static_cast<size_t>(i)];
  }
  // A full-scale sine reads 0 dB.
  for (auto& w : FWindow) w = static_cast<float>(w * 2.0 / sum);
  FPower.resize(kFftSize / 2 + 1);
}

TSpectrumView::~TSpectrumView() { delete FFft; }

void TSpectrumView::SetRunning(bool running) {
  FBefore.SetWatched(running);
  FAfter.SetWatched(running);
  FRunning = running;
}

QRectF TSpectrumView::Plot() const { return QRectF(rect()).adjusted(4, 4, -4, -16); }

void TSpectrumView::UpdateColumns(double rate) {
  const QRectF r = Plot();
  if (FColumnsWidth == width() && FColumnsRate == rate) return;
  FColumnsWidth = width();
  FColumnsRate = rate;
  FColumns.clear();
  FBackground = QImage();  // the points move: the next frame starts from a clean background
  // One point per two pixel columns, the loudest bin that falls in them.
  const double lo = std::log10(20.0), hi = std::log10(20000.0);
  const double binHz = rate / kFftSize;
  const size_t bins = kFftSize / 2 + 1;
  for (int px = 0; px < static_cast<int>(r.width()); px += 2) {
    const double f0 = std::pow(10.0, lo + (hi - lo) * px / r.width());
    const double f1 = std::pow(10.0, lo + (hi - lo) * (px + 2) / r.width());
    const size_t k0 = static_cast<size_t>(f0 / binHz);
    if (k0 >= bins) break;
    const size_t k1 = std::min(std::max(static_cast<size_t>(f1 / binHz), k0 + 1), bins);
    FColumns.push_back({static_cast<int>(r.left()) + px, static_cast<uint32_t>(k0), static_cast<uint32_t>(k1)});
  }
  for (TCurve* c : {&FCurveBefore, &FCurveAfter}) {
    c->db.assign(FColumns.size(), static_cast<float>(kFloorDb));
    c->hold = c->db;
  }
}

bool TSpectrumView::Analyse(TALSpectrumTap& tap, TCurve& curve, float fall) {
  const uint64_t written = tap.Written();
  if (written == curve.seen || tap.SampleRate() == 0 || !tap.Snapshot(FSamples, kFftSize)) return false;
  curve.seen = written;
  curve.rate = tap.SampleRate();
  UpdateColumns(curve.rate);
  for (int i = 0; i < kFftSize; ++i) FFft->in[i] = FSamples[static_cast<size_t>(i)] * FWindow[static_cast<size_t>(i)];
  fftwf_execute(FFft->plan);
  for (size_t k = 0; k < FPower.size(); ++k) FPower[k] = FFft->out[k][0] * FFft->out[k][0] + FFft->out[k][1] * FFft->out[k][1];
  curve.peakBin = static_cast<size_t>(std::max_element(FPower.begin() + 1, FPower.end()) - FPower.begin());
  // A point's level is its loudest bin: the logarithm is taken once per point, not per bin.
  for (size_t i = 0; i < FColumns.size(); ++i) {
    const float power = *std::max_element(FPower.begin() + FColumns[i].k0, FPower.begin() + FColumns[i].k1);
    const float db = std::max(static_cast<float>(kFloorDb), 10.0f * std::log10(power + 1e-20f));
    curve.db[i] = db;
    curve.hold[i] = std::max(db, curve.hold[i] - fall);
  }
  return true;
}

void TSpectrumView::Refresh() {
  if (!FRunning) return;
  if (FSinceFrame.isValid() && FSinceFrame.elapsed() < kMinFrameMs) return;
  // Peaks fall back 20 dB a second.
  const float fall = FSinceFrame.isValid() ? static_cast<float>(20.0 * std::min<qint64>(FSinceFrame.elapsed(), 1000) / 1000.0) : 0.0f;
  const bool a = Analyse(FBefore, FCurveBefore, fall);
  const bool b = Analyse(FAfter, FCurveAfter, fall);
  if (!a && !b) return;
  FSinceFrame.start();
  if (!isVisible() || width() <= 0 || height() <= 0) return;
  if (UpdateBackground()) {
    update();  // the whole frame is new
    return;
  }
  update(DrawCurves());
}

double TSpectrumView::PeakFrequency(bool after) const {
  const TCurve& c = after ? FCurveAfter : FCurveBefore;
  if (c.rate <= 0) return 0;
  return double(c.peakBin) * c.rate / kFftSize;
}

// Colours mixed with the window's beforehand: opaque pixels are written without blending.
static QRgb Mix(const QColor& c, const QColor& window, double share) {
  return QColor::fromRgbF(static_cast<float>(c.redF() * share + window.redF() * (1 - share)),
                          static_cast<float>(c.greenF() * share + window.greenF() * (1 - share)),
                          static_cast<float>(c.blueF() * share + window.blueF() * (1 - share)))
      .rgb();
}

bool TSpectrumView::UpdateBackground() {
  const QColor text = palette().color(QPalette::WindowText), window = palette().color(QPalette::Window);
  const QColor accent = palette().color(QPalette::Highlight);
  if (FBackground.size() == size() && FBackgroundText == text && FBackgroundWindow == window && FBackgroundAccent == accent) {
    return false;
  }
  if (FColumnsRate > 0) UpdateColumns(FColumnsRate);  // the points move with the width
  const QRectF r = Plot();
  const double lo = std::log10(20.0), hi = std::log10(20000.0);
  FBackground = QImage(size(), QImage::Format_RGB32);
  FBackground.fill(window);
  FBackgroundText = text;
  FBackgroundWindow = window;
  FBackgroundAccent = accent;
  QPainter g(&FBackground);
  auto x = [&](double f) { return r.left() + (std::log10(f) - lo) / (hi - lo) * r.width(); };
  // The grid faint, its labels readable in every look (drawn in the grid's colour they were
  // all but invisible on the dark ones).
  const QColor grid(Mix(text, window, 0.15)), label(Mix(text, window, 0.7));
  g.setFont(QFont(font().family(), std::max(6, font().pointSize() - 2)));
  for (double f : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0}) {
    g.setPen(grid);
    g.drawLine(QPointF(x(f), r.top()), QPointF(x(f), r.bottom()));
    g.setPen(label);
    g.drawText(QPointF(x(f) + 2, rect().bottom() - 3), f >= 1000 ? QString("%1k").arg(f / 1000) : QString::number(f));
  }
  g.setPen(grid);
  for (double db = -20; db > kFloorDb; db -= 20) {
    const double y = r.top() + db / kFloorDb * r.height();
    g.drawLine(QPointF(r.left(), y), QPointF(r.right(), y));
  }
  g.setPen(text);
  g.drawText(r.adjusted(4, 2, -4, 0), Qt::AlignTop | Qt::AlignRight, "grey: into the effect   coloured: out of it (peaks held)");
  g.end();
  FFrame = FBackground.copy();
  FShown.assign(FColumns.size(), {});
  DrawCurves();
  return true;
}

QRegion TSpectrumView::DrawCurves() {
  // The frame changes in bands across its width; each band repaints only the rows its old
  // and new curves occupy. Points whose three curves did not move are left alone: a steady
  // sound, or the silent top of the range, costs nothing.
  constexpr int kBands = 16;
  const int w = FFrame.width(), h = FFrame.height();
  if (w <= 0 || h <= 0) return {};
  if (FShown.size() != FColumns.size()) FShown.assign(FColumns.size(), {});
  struct TBand {
    int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
    void Add(int x, int t, int b) {
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, t);
      bottom = std::max(bottom, b);
    }
  } band[kBands];  // the bounding box of what changed in each band
  auto* bits = reinterpret_cast<QRgb*>(FFrame.bits());
  const auto* background = reinterpret_cast<const QRgb*>(FBackground.constBits());
  const size_t stride = static_cast<size_t>(FFrame.bytesPerLine()) / sizeof(QRgb);
  const QRectF r = Plot();
  const float top = static_cast<float>(r.top()), scale = static_cast<float>(r.height() / kFloorDb);
  auto y = [&](float db) {
    return std::clamp(static_cast<int>(top + std::clamp(db, static_cast<float>(kFloorDb), 0.0f) * scale + 0.5f), 0, h - 1);
  };
  const double rate = FCurveAfter.rate > 0 ? FCurveAfter.rate : FCurveBefore.rate;
  const std::vector<float>* curves[kCurves] = {
      rate > 0 && FCurveBefore.rate == rate ? &FCurveBefore.db : nullptr,
      rate > 0 && FCurveAfter.rate == rate ? &FCurveAfter.hold : nullptr,
      rate > 0 && FCurveAfter.rate == rate ? &FCurveAfter.db : nullptr};
  const QRgb colours[kCurves] = {Mix(FBackgroundText, FBackgroundWindow, 0.35), Mix(FBackgroundAccent, FBackgroundWindow, 0.45),
                                 FBackgroundAccent.rgb()};
  int last[kCurves] = {-1, -1, -1};
  for (size_t i = 0; i < FColumns.size(); ++i) {
    const int x0 = FColumns[i].x;
    std::array<TMark, kCurves> now;
    for (int c = 0; c < kCurves; ++c) {
      if (!curves[c] || i >= curves[c]->size()) continue;
      const int yy = y((*curves[c])[i]);
      now[static_cast<size_t>(c)] = {last[c] < 0 ? yy : std::min(last[c], yy), last[c] < 0 ? yy : std::max(last[c], yy), yy};
      last[c] = yy;
    }
    std::array<TMark, kCurves>& shown = FShown[i];
    if (now == shown || x0 < 0 || x0 + 1 >= w) continue;
    TBand& b = band[std::clamp(x0 * kBands / w, 0, kBands - 1)];
    for (const TMark& m : shown) {
      if (m.y < 0) continue;
      for (int row = m.top; row <= m.bottom; ++row) bits[row * stride + x0] = background[row * stride + x0];
      bits[m.y * stride + x0 + 1] = background[m.y * stride + x0 + 1];
      b.Add(x0, m.top, m.bottom);
    }
    for (int c = 0; c < kCurves; ++c) {
      const TMark& m = now[static_cast<size_t>(c)];
      if (m.y < 0) continue;
      for (int row = m.top; row <= m.bottom; ++row) bits[row * stride + x0] = colours[c];
      bits[m.y * stride + x0 + 1] = colours[c];
      b.Add(x0, m.top, m.bottom);
    }
    shown = now;
  }
  QRegion dirty;
  for (const TBand& b : band) {
    if (b.right >= b.left) dirty += QRect(QPoint(b.left, b.top), QPoint(b.right + 1, b.bottom));  // both pixel columns
  }
  return dirty;
}

void TSpectrumView::paintEvent(QPaintEvent* event) {
  UpdateBackground();
  QPainter p(this);
  for (const QRect& r : event->region()) p.drawImage(r.topLeft(), FFrame, r);
}

}  // namespace qx
