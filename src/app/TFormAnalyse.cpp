/*
 * Measures the loaded effect on a worker thread, then shows, compares and exports what was found.
 * The page turns its check boxes and lists into a request, runs it off the main thread and takes
 * the report back on the main thread in Finished. ShowResult then gives the plot bare pointers to
 * the page's current and reference reports, so it has to run after each change to either. Painting
 * and the cursor both rebuild the curves from those pointers and share one mapping between values
 * and pixels. The exports read the stored reports, not the plot.
 */
#include "TFormAnalyse.h"

#include <QDateTime>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QTextStream>
#include <QVBoxLayout>

#include <cmath>

#include "MainThreadExecute.h"
#include "SafeFiles.h"
#include "TQxMeasure.h"
#include "TQxSession.h"

namespace qx {

// ---- the plot ----

TMeasurePlot::TMeasurePlot(QWidget* parent) : QWidget(parent) {
  setObjectName("MeasurePlot");
  // Without tracking, Qt sends move events only while a button is held, and the cursor would not
  // follow the pointer.
  setMouseTracking(true);
  setMinimumHeight(180);
}

// The plot does not own the reports: the caller must call again before one of them goes away.
// Setting the cursor again at its old place makes its text read the new values.
void TMeasurePlot::SetReports(const measure::TReport* current, const measure::TReport* reference) {
  FCurrent = current;
  FReference = reference;
  SetCursorAt(FCursor);
  update();
}

void TMeasurePlot::SetView(TView view) {
  FView = view;
  FCursor = -1;
  FCursorText.clear();
  update();
}

// Copies the values of each curve, but x points into the report, so the curves must not outlive
// the reports. A part that was not measured gives a curve without points, which the users pass
// over.
std::vector<TMeasurePlot::TCurve> TMeasurePlot::Curves() const {
  std::vector<TCurve> out;
  auto add = [&](const measure::TReport* r, bool reference) {
    if (!r) return;
    const QString tag = reference ? " (reference)" : "";
    for (size_t c = 0; c < r->channels.size() && c < 2; ++c) {
      const auto& ch = r->channels[c];
      const QString side = c == 0 ? "L" : "R";
      QColor colour = c == 0 ? QColor(31, 95, 191) : QColor(191, 63, 31);
      if (reference) colour = colour.lighter(160);
      switch (FView) {
        case TView::Magnitude: out.push_back({side + tag, colour, &ch.frequency, ch.magnitudeDb}); break;
        case TView::Phase: out.push_back({side + tag, colour, &ch.frequency, ch.phaseDeg}); break;
        case TView::GroupDelay: out.push_back({side + tag, colour, &ch.frequency, ch.groupDelayMs}); break;
        case TView::Harmonics:
          if (c == 0 && !ch.harmonicsDb.empty()) {
            out.push_back({"THD" + tag, colour, &ch.frequency, ch.thdDb});
            out.push_back({"H2" + tag, reference ? QColor(120, 200, 120) : QColor(40, 150, 40), &ch.frequency, ch.harmonicsDb[0]});
            out.push_back({"H3" + tag, reference ? QColor(200, 160, 220) : QColor(130, 60, 170), &ch.frequency, ch.harmonicsDb[1]});
          }
          break;
        case TView::Dynamics: out.push_back({side + tag, colour, &ch.dynamicsInDb, ch.dynamicsOutDb}); break;
      }
    }
  };
  // The reference goes first, so that the current curves are painted over it.
  add(FReference, true);
  add(FCurrent, false);
  // The difference, where both have the same axis (the left channels).
  if (FCurrent && FReference && !FCurrent->channels.empty() && !FReference->channels.empty() &&
      (FView == TView::Magnitude || FView == TView::Phase || FView == TView::GroupDelay || FView == TView::Dynamics)) {
    const TCurve *ref = nullptr, *cur = nullptr;
    for (const auto& c : out) {
      if (c.name == "L (reference)") ref = &c;
      if (c.name == "L") cur = &c;
    }
    // The subtraction goes point by point, so both axes must be equal in every value; otherwise
    // there is no difference curve. A current -3 dB over a reference of -5 dB gives 2 dB.
    if (ref && cur && ref->y.size() == cur->y.size() && *ref->x == *cur->x) {
      TCurve diff{"difference", QColor(60, 60, 60), cur->x, {}};
      for (size_t i = 0; i < cur->y.size(); ++i) diff.y.push_back(cur->y[i] - ref->y[i]);
      // ref and cur point into out, and this push may move its elements: neither may be used after
      // it.
      out.push_back(std::move(diff));
    }
  }
  return out;
}

QRectF TMeasurePlot::Area() const { return QRectF(54, 10, width() - 64, height() - 34); }

// The upper end is half the current report's rate: 22050 Hz for 44100. A reference taken at a
// higher rate runs past it and is cut by the clip in paintEvent. ToX needs x0 above zero and below
// x1 for its logarithms.
void TMeasurePlot::XRange(double& x0, double& x1) const {
  x0 = 20;
  x1 = FCurrent ? FCurrent->request.rate / 2.0 : 24000;
  if (FView == TView::Dynamics) x0 = -80, x1 = 0;
}

void TMeasurePlot::YRange(const std::vector<TCurve>& curves, double& y0, double& y1) {
  y0 = 1e300;
  y1 = -1e300;
  for (const auto& c : curves) {
    for (size_t i = 0; i < c.y.size() && i < c.x->size(); ++i) {
      // paintEvent skips points by this same test; change both together, or the axis no longer
      // fits what is drawn.
      if (!std::isfinite(c.y[i]) || c.y[i] < -300) continue;
      y0 = std::min(y0, c.y[i]);
      y1 = std::max(y1, c.y[i]);
    }
  }
  if (y0 > y1) y0 = -12, y1 = 12;
  // A pad of at least 1 keeps the range above zero, since paintEvent divides by it and takes its
  // logarithm: a flat curve at 0 gets -1 to 1, and values from -50 to 0 get -54 to 4.
  const double pad = std::max(1.0, 0.08 * (y1 - y0));
  y0 -= pad;
  y1 += pad;
}

// Frequencies are spaced by their logarithm: between 20 and 24000 Hz the middle of the area is
// about 693 Hz. Anything below x0, 0 Hz included, lands on the left edge instead of giving a
// negative or infinite logarithm. Input levels are spaced evenly, with -40 dBFS in the middle.
double TMeasurePlot::ToX(double v) const {
  double x0, x1;
  XRange(x0, x1);
  const QRectF a = Area();
  if (FView == TView::Dynamics) return a.left() + a.width() * (v - x0) / (x1 - x0);
  return a.left() + a.width() * std::log(std::max(v, x0) / x0) / std::log(x1 / x0);
}

// The inverse of ToX, held to the ends of the axis; if only one of the two changes, the cursor
// line leaves the pointer.
double TMeasurePlot::FromX(double px) const {
  double x0, x1;
  XRange(x0, x1);
  const QRectF a = Area();
  const double t = std::clamp((px - a.left()) / a.width(), 0.0, 1.0);
  if (FView == TView::Dynamics) return x0 + t * (x1 - x0);
  return x0 * std::pow(x1 / x0, t);
}

// Reads each curve at the point of its own axis nearest to x, without interpolating; of two
// equally near points the earlier wins. The first curve that has an axis gives the heading.
void TMeasurePlot::SetCursorAt(double x) {
  FCursor = x;
  FCursorText.clear();
  if (x < -1000) return;
  const auto curves = Curves();
  for (const auto& c : curves) {
    if (c.x->empty()) continue;
    size_t best = 0;
    for (size_t i = 0; i < c.x->size(); ++i) {
      if (std::fabs((*c.x)[i] - x) < std::fabs((*c.x)[best] - x)) best = i;
    }
    if (FCursorText.isEmpty()) {
      FCursorText = FView == TView::Dynamics ? QString("%1 dBFS in").arg((*c.x)[best], 0, 'f', 1)
                                              : QString("%1 Hz").arg((*c.x)[best], 0, 'f', (*c.x)[best] < 100 ? 1 : 0);
    }
    if (best < c.y.size() && std::isfinite(c.y[best])) FCursorText += QString("  %1 %2").arg(c.name).arg(c.y[best], 0, 'f', 2);
  }
  if (OnCursor) OnCursor(FCursorText);
  update();
}

void TMeasurePlot::mouseMoveEvent(QMouseEvent* e) {
  if (Area().contains(e->position())) SetCursorAt(FromX(e->position().x()));
}

void TMeasurePlot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(250, 250, 250));
  const QRectF a = Area();
  const std::vector<TCurve> curves = Curves();
  double x0, x1, y0, y1;
  XRange(x0, x1);
  YRange(curves, y0, y1);
  auto Y = [&](double v) { return a.bottom() - a.height() * (v - y0) / (y1 - y0); };
  p.setPen(QColor(220, 220, 220));
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  p.setFont(small);
  if (FView == TView::Dynamics) {
    for (double v = -80; v <= 0; v += 10) {
      p.setPen(QColor(220, 220, 220));
      p.drawLine(QPointF(ToX(v), a.top()), QPointF(ToX(v), a.bottom()));
      p.setPen(QColor(90, 90, 90));
      p.drawText(QPointF(ToX(v) - 10, a.bottom() + 14), QString::number(v));
    }
  } else {
    for (double f : {20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0, 50000.0}) {
      if (f > x1) break;
      p.setPen(QColor(220, 220, 220));
      p.drawLine(QPointF(ToX(f), a.top()), QPointF(ToX(f), a.bottom()));
      p.setPen(QColor(90, 90, 90));
      p.drawText(QPointF(ToX(f) - 10, a.bottom() + 14), f >= 1000 ? QString("%1k").arg(f / 1000) : QString::number(f));
    }
  }
  // The step is the power of ten at or below a quarter of the range, so there are about 4 to 40
  // lines. For -54 to 4 the quarter is 14.5, the step 10 and the lines run from -50 to 0.
  const double step = std::pow(10.0, std::floor(std::log10((y1 - y0) / 4)));
  for (double v = std::ceil(y0 / step) * step; v <= y1; v += step) {
    p.setPen(QColor(220, 220, 220));
    p.drawLine(QPointF(a.left(), Y(v)), QPointF(a.right(), Y(v)));
    p.setPen(QColor(90, 90, 90));
    p.drawText(QRectF(0, Y(v) - 8, a.left() - 4, 16), Qt::AlignRight | Qt::AlignVCenter, QString::number(v, 'g', 4));
  }
  // Only from here on, because the axis labels drawn above lie outside the area.
  p.setClipRect(a);
  for (const auto& c : curves) {
    QPainterPath path;
    bool open = false;
    for (size_t i = 0; i < c.y.size() && i < c.x->size(); ++i) {
      if (!std::isfinite(c.y[i]) || c.y[i] < -300) {
        // The next good point then starts with moveTo, so that no stroke bridges the gap.
        open = false;
        continue;
      }
      const QPointF pt(ToX((*c.x)[i]), Y(c.y[i]));
      if (open) {
        path.lineTo(pt);
      } else {
        path.moveTo(pt);
      }
      open = true;
    }
    p.setPen(QPen(c.colour, c.name == "difference" ? 1.0 : 1.6, c.name == "difference" ? Qt::DashLine : Qt::SolidLine));
    p.drawPath(path);
  }
  if (FCursor > -1000) {
    p.setPen(QColor(0, 0, 0, 120));
    p.drawLine(QPointF(ToX(FCursor), a.top()), QPointF(ToX(FCursor), a.bottom()));
  }
  if (!FCurrent) {
    p.setPen(QColor(120, 120, 120));
    p.drawText(a, Qt::AlignCenter, "Measure the effect to see what it does.");
  }
}

// ---- the page ----

TFormAnalyse::TFormAnalyse(TQxSession& session, IQxDialogs& dialogs, QWidget* parent)
    : QWidget(parent), FSession(session), FDialogs(dialogs) {
  setObjectName("FormAnalyse");
  auto* root = new QHBoxLayout(this);
  auto* side = new QGridLayout;
  auto check = [this](const char* name, const char* text, bool on) {
    auto* c = new QCheckBox(text, this);
    c->setObjectName(name);
    c->setChecked(on);
    return c;
  };
  ChkResponse = check("ChkResponse", "Response", true);
  ChkHarmonics = check("ChkHarmonics", "Harmonics", true);
  ChkDynamics = check("ChkDynamics", "Dynamics", false);
  ChkLatency = check("ChkLatency", "Latency", true);
  ChkNoise = check("ChkNoise", "Noise", false);
  CBoxLevel = new QComboBox(this);
  CBoxLevel->setObjectName("CBoxLevel");
  // Measure looks the level up by index in a table of its own, and the rate below likewise:
  // entries and tables must keep the same order.
  for (const char* l : {"-20 dBFS", "-6 dBFS", "0 dBFS"}) CBoxLevel->addItem(l);
  CBoxLevel->setCurrentIndex(1);
  CBoxRate = new QComboBox(this);
  CBoxRate->setObjectName("CBoxRate");
  for (const char* r : {"44100 Hz", "48000 Hz", "96000 Hz", "192000 Hz"}) CBoxRate->addItem(r);
  CBoxRate->setCurrentIndex(1);
  BtnMeasure = new QPushButton("Measure", this);
  BtnMeasure->setObjectName("BtnMeasure");
  Progress = new QProgressBar(this);
  Progress->setObjectName("ProgressMeasure");
  Progress->setRange(0, 100);
  Progress->setValue(0);
  BtnKeep = new QPushButton("Keep as reference", this);
  BtnKeep->setObjectName("BtnKeep");
  BtnClearRef = new QPushButton("Clear reference", this);
  BtnClearRef->setObjectName("BtnClearRef");
  BtnCsv = new QPushButton("Export CSV", this);
  BtnCsv->setObjectName("BtnCsv");
  BtnImage = new QPushButton("Export image", this);
  BtnImage->setObjectName("BtnImage");
  int row = 0;
  for (QCheckBox* c : {ChkResponse, ChkHarmonics, ChkDynamics, ChkLatency, ChkNoise}) side->addWidget(c, row++, 0, 1, 2);
  side->addWidget(new QLabel("Level", this), row, 0);
  side->addWidget(CBoxLevel, row++, 1);
  side->addWidget(new QLabel("Rate", this), row, 0);
  side->addWidget(CBoxRate, row++, 1);
  side->addWidget(BtnMeasure, row++, 0, 1, 2);
  side->addWidget(Progress, row++, 0, 1, 2);
  side->addWidget(BtnKeep, row++, 0, 1, 2);
  side->addWidget(BtnClearRef, row++, 0, 1, 2);
  side->addWidget(BtnCsv, row, 0);
  side->addWidget(BtnImage, row++, 1);
  side->setRowStretch(row, 1);
  root->addLayout(side);
  auto* right = new QVBoxLayout;
  auto* bar = new QHBoxLayout;
  CBoxView = new QComboBox(this);
  CBoxView->setObjectName("CBoxView");
  // In the order of TView, as the index is cast to it. The handler is connected only once Plot
  // exists, because adding the first entry already changes the index.
  for (const char* v : {"Magnitude", "Phase", "Group delay", "Harmonics", "Dynamics"}) CBoxView->addItem(v);
  LblCursor = new QLabel(this);
  LblCursor->setObjectName("LblCursor");
  bar->addWidget(CBoxView);
  bar->addWidget(LblCursor, 1);
  right->addLayout(bar);
  Plot = new TMeasurePlot(this);
  right->addWidget(Plot, 1);
  LblResult = new QLabel(this);
  LblResult->setObjectName("LblResult");
  LblResult->setWordWrap(true);
  right->addWidget(LblResult);
  root->addLayout(right, 1);
  Plot->OnCursor = [this](const QString& text) { LblCursor->setText(text); };

  connect(BtnMeasure, &QPushButton::clicked, this, [this] { Measure(); });
  connect(BtnKeep, &QPushButton::clicked, this, [this] { KeepAsReference(); });
  connect(BtnClearRef, &QPushButton::clicked, this, [this] {
    FReference.reset();
    ShowResult();
  });
  connect(CBoxView, &QComboBox::currentIndexChanged, this,
          [this](int i) { Plot->SetView(static_cast<TMeasurePlot::TView>(std::clamp(i, 0, 4))); });
  // A name typed without an extension gets the kind's (an image: PNG unless it names SVG).
  const auto named = [](QString path, const QStringList& kinds) {
    for (const QString& k : kinds) {
      if (path.endsWith("." + k, Qt::CaseInsensitive)) return path;
    }
    return path.isEmpty() ? path : path + "." + kinds.front();
  };
  connect(BtnCsv, &QPushButton::clicked, this, [this, named] {
    const QString path = named(FDialogs.SaveExportFile("CSV|*.csv;"), {"csv"});
    if (!path.isEmpty() && !ExportCsv(path)) FDialogs.ShowMessage("The measurement could not be written to " + path + ".");
  });
  connect(BtnImage, &QPushButton::clicked, this, [this, named] {
    const QString path = named(FDialogs.SaveExportFile("PNG image|*.png;|SVG image|*.svg;"), {"png", "svg"});
    if (!path.isEmpty() && !ExportImage(path)) FDialogs.ShowMessage("The image could not be written to " + path + ".");
  });
  ShowResult();
}

TFormAnalyse::~TFormAnalyse() {
  // The thread uses this page and FMeasurement, so a running measurement is waited for. Only after
  // the join can it post nothing more, which is why the cancel comes second.
  if (FThread.joinable()) FThread.join();
  MainThreadCancel(this);
}

bool TFormAnalyse::Measure() {
  QX_UI_THREAD();
  // True until Finished has joined the thread, not just until the run ends. It also keeps the
  // assignment to FThread below from meeting a joinable thread, which would terminate the program.
  if (Measuring()) return false;
  measure::TRequest r;
  r.what = (ChkResponse->isChecked() ? measure::kResponse : 0u) | (ChkHarmonics->isChecked() ? measure::kHarmonics : 0u) |
           (ChkDynamics->isChecked() ? measure::kDynamics : 0u) | (ChkLatency->isChecked() ? measure::kLatency : 0u) |
           (ChkNoise->isChecked() ? measure::kNoise : 0u);
  if (!r.what) {
    LblResult->setText("Choose what to measure.");
    return false;
  }
  const double levels[] = {-20, -6, 0};
  const uint32_t rates[] = {44100, 48000, 96000, 192000};
  r.levelDb = levels[std::clamp(CBoxLevel->currentIndex(), 0, 2)];
  r.rate = rates[std::clamp(CBoxRate->currentIndex(), 0, 3)];
  FMeasurement = std::make_unique<TQxMeasurement>();
  std::string error;
  if (!FMeasurement->Start(FSession, r, error)) {
    FMeasurement.reset();
    LblResult->setText(QString::fromStdString("Nothing was measured: " + error + "."));
    return false;
  }
  FTitle = FSession.EffectTitle();
  BtnMeasure->setEnabled(false);
  Progress->setValue(0);
  LblResult->setText("Measuring " + QString::fromStdString(FTitle) + "...");
  // The renders on a thread of their own: the window and the effect it plays go on.
  TQxMeasurement* m = FMeasurement.get();
  // The bare pointer stays valid for the whole run: Finished and the destructor both join the
  // thread before FMeasurement is released.
  FThread = std::thread([this, m] {
    std::string why;
    const bool ok = m->Run(
        [this](double f) {
          // Widgets may be touched only on the main thread, so the progress is posted there; a
          // fraction of 0.42 shows as 42.
          MainThreadExecute(this, true, [this, f] { Progress->setValue(static_cast<int>(std::lround(f * 100))); });
        },
        why);
    // Finished joins this very thread, so it must run on the main thread, and this call must not
    // wait for it to end.
    MainThreadExecute(this, true, [this, ok, why] { Finished(ok, why); });
  });
  return true;
}

void TFormAnalyse::Finished(bool ok, const std::string& error) {
  // The join comes before the measurement is read and released, and it makes Measuring() false
  // again. After a failure FResult still holds the earlier report, if there was one.
  if (FThread.joinable()) FThread.join();
  if (ok) {
    FResult = FMeasurement->Report();
  }
  FMeasurement->Finish();
  FMeasurement.reset();
  BtnMeasure->setEnabled(true);
  Progress->setValue(ok ? 100 : 0);
  ShowResult();
  // After ShowResult, which writes to the same label and would replace this text.
  if (!ok) LblResult->setText(QString::fromStdString("The measurement failed: " + error + "."));
}

void TFormAnalyse::KeepAsReference() {
  if (!FResult) return;
  // A full copy, so the next measurement replaces FResult and leaves the reference alone.
  FReference = FResult;
  FReferenceTitle = FTitle;
  ShowResult();
}

void TFormAnalyse::ShowResult() {
  Plot->SetReports(Result(), Reference());
  BtnKeep->setEnabled(FResult.has_value());
  BtnClearRef->setEnabled(FReference.has_value());
  BtnCsv->setEnabled(FResult.has_value());
  BtnImage->setEnabled(FResult.has_value());
  if (!FResult) {
    LblResult->setText("Measures the loaded effect with its settings, in a process of its own; playback goes on.");
    return;
  }
  const measure::TReport& r = *FResult;
  QString text = QString::fromStdString(FTitle);
  if (!r.channels.empty()) {
    const auto& ch = r.channels[0];
    text += QString(": latency %1 frames").arg(ch.latency);
    // A negative latency here, or a negative attack below, is left out of the text; 0 is shown.
    if (r.request.reportedLatency >= 0) {
      text += QString(" (it reports %1%2)").arg(r.request.reportedLatency).arg(r.latencyMismatch ? ": a mismatch" : "");
    }
    if (ch.attackMs >= 0) text += QString(", attack %1 ms, release %2 ms").arg(ch.attackMs, 0, 'f', 1).arg(ch.releaseMs, 0, 'f', 1);
    if (r.request.what & measure::kNoise) text += QString(", noise %1 dBFS").arg(ch.noiseDb, 0, 'f', 1);
  }
  if (FReference) text += ". Reference: " + QString::fromStdString(FReferenceTitle);
  if (!r.note.empty()) text += ". " + QString::fromStdString(r.note);
  // An output over full scale is marked: a fixed-point output of the same setting would clip.
  if (r.outputPeak > 1.0) text = QString("<b style=\"color:#e03030\">OVER 0 dBFS</b> ") + text.toHtmlEscaped();
  LblResult->setText(text);
}

bool TFormAnalyse::ExportCsv(const QString& path) {
  if (!FResult) return false;
  // One row per point of the frequency axis: every curve of both channels (and the
  // reference's); the static curve after it.
  QString text;
  QTextStream out(&text);
  // Headings and rows come from the same code, so both leave out the same empty curves. A heading
  // reads "L magnitude dB" or "reference R H2 dB".
  auto columns = [&](const measure::TReport& r, const QString& tag, bool header, size_t i) {
    for (size_t c = 0; c < r.channels.size(); ++c) {
      const auto& ch = r.channels[c];
      const QString side = tag + (c == 0 ? "L" : "R");
      auto cell = [&](const std::vector<double>& v, const QString& name) {
        if (v.empty()) return;
        if (header) {
          out << "," << side << " " << name;
        } else {
          // A non-finite value, or one past the curve's end, leaves an empty cell so that later
          // columns keep their places.
          out << "," << (i < v.size() && std::isfinite(v[i]) ? QString::number(v[i], 'g', 8) : QString());
        }
      };
      cell(ch.magnitudeDb, "magnitude dB");
      cell(ch.phaseDeg, "phase deg");
      cell(ch.groupDelayMs, "group delay ms");
      for (size_t k = 0; k < ch.harmonicsDb.size(); ++k) cell(ch.harmonicsDb[k], QString("H%1 dB").arg(k + 2));
      cell(ch.thdDb, "THD dB");
    }
  };
  // The two branches yield a temporary copy, which the const reference keeps alive. Without
  // channels it is empty, and no frequency rows follow the heading.
  const auto& axis = FResult->channels.empty() ? std::vector<double>() : FResult->channels[0].frequency;
  out << "frequency Hz";
  columns(*FResult, "", true, 0);
  if (FReference) columns(*FReference, "reference ", true, 0);
  out << "\n";
  for (size_t i = 0; i < axis.size(); ++i) {
    out << QString::number(axis[i], 'g', 8);
    columns(*FResult, "", false, i);
    if (FReference) columns(*FReference, "reference ", false, i);
    out << "\n";
  }
  if (!FResult->channels.empty() && !FResult->channels[0].dynamicsInDb.empty()) {
    out << "\ninput dBFS";
    for (size_t c = 0; c < FResult->channels.size(); ++c) out << "," << (c == 0 ? "L" : "R") << " output dBFS";
    out << "\n";
    for (size_t i = 0; i < FResult->channels[0].dynamicsInDb.size(); ++i) {
      out << FResult->channels[0].dynamicsInDb[i];
      for (const auto& ch : FResult->channels) out << "," << QString::number(ch.dynamicsOutDb[i], 'g', 8);
      out << "\n";
    }
  }
  out.flush();
  return ReplaceFile(path.toStdString(), text.toStdString()).empty();
}

// Only FResult goes into the drawing; the reference is not part of the image.
bool TFormAnalyse::ExportImage(const QString& path) {
  if (!FResult) return false;
  // One drawing for both kinds: title (the effect, its level, the date), axes with units and
  // a legend; a PNG is the SVG rendered at twice its size.
  const std::string title = FTitle + ", " + QString::number(FResult->request.levelDb, 'f', 1).toStdString() + " dBFS, " +
                            QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm").toStdString();
  const std::string svg = measure::ToSvg(*FResult, title);
  // Any other ending gets PNG data, as the format is named in the save below.
  if (path.endsWith(".svg", Qt::CaseInsensitive)) return ReplaceFile(path.toStdString(), svg).empty();
  QSvgRenderer renderer(QByteArray::fromStdString(svg));
  if (!renderer.isValid()) return false;
  // A drawing of 800 x 500 becomes 1600 x 1000 pixels. A new QImage has undefined content, hence
  // the fill before rendering.
  QImage image(renderer.defaultSize() * 2, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  renderer.render(&painter);
  painter.end();
  return image.save(path, "PNG");
}

}  // namespace qx
