#include "TSpectrumView.h"

#include <fftw3.h>

#include <QPainter>
#include <QPaintEvent>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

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
  const QRectF r = Plot();
  const double lo = std::log10(20.0), hi = std::log10(20000.0);
  FBackground = QImage(size(), QImage::Format_RGB32);
  FBackground.fill(window);
  FBackgroundText = text;
  FBackgroundWindow = window;
  FBackgroundAccent = accent;
  QPainter g(&FBackground);
  auto x = [&](double f) { return r.left() + (std::log10(f) - lo) / (hi - lo) * r.width(); };
  g.setPen(QColor(Mix(text, window, 0.15)));
  g.setFont(QFont(font().family(), std::max(6, font().pointSize() - 2)));
  for (double f : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0}) {
    g.drawLine(QPointF(x(f), r.top()), QPointF(x(f), r.bottom()));
    g.drawText(QPointF(x(f) + 2, rect().bottom() - 3), f >= 1000 ? QString("%1k").arg(f / 1000) : QString::number(f));
  }
  for (double db = -20; db > kFloorDb; db -= 20) {
    const double y = r.top() + db / kFloorDb * r.height();
    g.drawLine(QPointF(r.left(), y), QPointF(r.right(), y));
  }
  g.setPen(text);
  g.drawText(r.adjusted(4, 2, -4, 0), Qt::AlignTop | Qt::AlignRight, "grey: into the effect   coloured: out of it (peaks held)");
  g.end();
  FFrame = FBackground.copy();
  FRuns.clear();
  if (FColumnsRate > 0) UpdateColumns(FColumnsRate);  // the points move with the width
  DrawCurves();
  return true;
}

QRegion TSpectrumView::DrawCurves() {
  // The frame changes in bands across its width; each band repaints only the rows its old
  // and new curves occupy (a spectrum is mostly low on the right, high on the left).
  constexpr int kBands = 16;
  const int w = FFrame.width(), h = FFrame.height();
  if (w <= 0 || h <= 0) return {};
  struct TBand {
    int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
  } band[kBands];  // the bounding box of what changed in each band
  auto* bits = reinterpret_cast<QRgb*>(FFrame.bits());
  const auto* background = reinterpret_cast<const QRgb*>(FBackground.constBits());
  const size_t stride = static_cast<size_t>(FFrame.bytesPerLine()) / sizeof(QRgb);
  auto mark = [&](const TRun& run) {
    TBand& b = band[std::clamp(run.x * kBands / w, 0, kBands - 1)];
    b.left = std::min(b.left, run.x);
    b.right = std::max(b.right, run.x);
    b.top = std::min(b.top, run.top);
    b.bottom = std::max(b.bottom, run.bottom);
  };
  for (const TRun& run : FRuns) {
    for (int row = run.top; row <= run.bottom; ++row) bits[row * stride + run.x] = background[row * stride + run.x];
    mark(run);
  }
  FRuns.clear();
  const QRectF r = Plot();
  auto y = [&](double db) {
    return std::clamp(static_cast<int>(std::lround(r.top() + (std::clamp(db, kFloorDb, 0.0) / kFloorDb) * r.height())), 0, h - 1);
  };
  auto draw = [&](const std::vector<float>& db, QRgb rgb) {
    int last = -1;
    for (size_t i = 0; i < FColumns.size() && i < db.size(); ++i) {
      const int x0 = FColumns[i].x;
      if (x0 < 0 || x0 >= w) continue;
      const int yy = y(db[i]);
      // A one-pixel line across two columns: a vertical run from the last point's height to
      // this one's, then this one's height in the second column.
      const TRun run{x0, last < 0 ? yy : std::min(last, yy), last < 0 ? yy : std::max(last, yy)};
      for (int row = run.top; row <= run.bottom; ++row) bits[row * stride + x0] = rgb;
      FRuns.push_back(run);
      if (x0 + 1 < w) {
        bits[yy * stride + x0 + 1] = rgb;
        FRuns.push_back({x0 + 1, yy, yy});
      }
      last = yy;
    }
  };
  const double rate = FCurveAfter.rate > 0 ? FCurveAfter.rate : FCurveBefore.rate;
  const QColor text = FBackgroundText, window = FBackgroundWindow, accent = FBackgroundAccent;
  if (rate > 0 && FCurveBefore.rate == rate) draw(FCurveBefore.db, Mix(text, window, 0.35));
  if (rate > 0 && FCurveAfter.rate == rate) {
    draw(FCurveAfter.hold, Mix(accent, window, 0.45));
    draw(FCurveAfter.db, accent.rgb());
  }
  for (const TRun& run : FRuns) mark(run);
  QRegion dirty;
  for (const TBand& b : band) {
    if (b.right >= b.left) dirty += QRect(QPoint(b.left, b.top), QPoint(b.right, b.bottom));
  }
  return dirty;
}

void TSpectrumView::paintEvent(QPaintEvent* event) {
  UpdateBackground();
  QPainter p(this);
  for (const QRect& r : event->region()) p.drawImage(r.topLeft(), FFrame, r);
}

}  // namespace qx
