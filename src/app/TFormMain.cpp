#include "TFormMain.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <filesystem>

#include "ProgramFiles.h"
#include "TFormParams.h"
#include "TFormPlugins.h"
#include "TFormAnalyse.h"
#include "TSpectrumView.h"
#include "TFormProp.h"
#include "TQxAudioKinds.h"
#include "TQxPreferences.h"
#include "TQxPropFile.h"
#include "TQxStyles.h"

namespace qx {

namespace {

// TimerMessTimer shows this when FormShow got an empty text from ServerInfo, and then calls
// KillTask.
constexpr const char* kSoundServerMissing =
    "This program requires a PulseAudio-compatible sound server (PipeWire or PulseAudio) on "
    "your computer. Please install and start it, see \"https://pipewire.org\".";
constexpr const char* kEffectHelp =
    "VST audio effect plugins are used to change how the opened audio file sounds. For "
    "example: filter, equalizer, compressor, limiter, delay, echo, reverb, chorus, phaser, "
    "flanger, vocoder etc. Note! For example a VST synth plugin is not an audio effect plugin!";
constexpr const char* kHomePageHtml = R"(<h2>Quillmox</h2>
<p>Try audio effect plug-ins (VST 2 and VST 3) on your own music: open an audio file, open an
effect, press Play and turn the effect's knobs while you listen. Record what the sound card
hears into a WAV or Ogg Vorbis file at the same time.</p>
<p>Quick start: <b>Open</b> an audio file &middot; <b>Open</b> a VST effect &middot;
<b>Play</b> &middot; <b>Rec</b> chooses a record file &middot; <b>Prop.</b> chooses the sound
devices and the recording format. F1 opens the quick-start guide.</p>)";

// An empty path gives an empty name, so the file labels in Draw go blank when no file is chosen.
QString FileNameOnly(const std::string& path) {
  return QFileInfo(QString::fromStdString(path)).fileName();
}

// Tab can reach the button, but a click does not take the keyboard focus, so a volume slider keeps
// its arrow keys after a button was clicked. The parent owns the button.
QPushButton* Button(QWidget* parent, const char* name, const char* caption, const char* hint = "") {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  if (*hint) b->setToolTip(hint);
  b->setFocusPolicy(Qt::TabFocus);
  return b;
}

// A slider's value without running its change handler.
void SetQuietly(QSlider* slider, int value) {
  const QSignalBlocker quiet(slider);
  slider->setValue(value);
}

// The volume slider's hint: the volume in per cent (0 at the top is 100 %).
QString VolumeHint(int value) {
  // The slider runs from 0 to 10000, with 100 steps to one per cent: 2000 gives 100 - 20 = 80, and
  // 10000 gives 0.
  return QString::number(100 - static_cast<int>(std::lround(value / 100.0)));
}

// A meter's two gauges: channel 0 the first, any other the second; channel -1 empties both.
std::function<void(int, double, double)> GaugePair(TILProgressBar* first, TILProgressBar* second) {
  return [first, second](int channel, double value, double max) {
    if (channel < 0) {
      for (TILProgressBar* g : {first, second}) {
        g->SetPosition(0);
        g->SetOver(false);
      }
      return;
    }
    // In parts of full scale (integer streams give their own, float ones 1.0); a float stream
    // above it lights the over mark, which stays until the stream ends.
    constexpr int kScale = 10000;
    TILProgressBar* gauge = channel == 0 ? first : second;
    gauge->SetRange(0, kScale);
    gauge->SetPosition(static_cast<int>(std::lround(std::min(value / std::max(max, 1e-9), 1.0) * kScale)));
    if (value > max) gauge->SetOver(true);
  };
}

}  // namespace

// ---- construction ----

TFormMain::TFormMain(IQxDialogs& dialogs, QWidget* parent)
    : QWidget(parent), Session(*this), Engine(Session.Engine), FDialogs(dialogs) {
  BuildWindow();
  FormAbout = new TFormAbout(this);
  FormAbout->DlgBox = &Session.DialogOpen;
  FormAbout->OnHideWeb = [this] {
    WebBrowser1->hide();
    ShowPage();
  };
  FormProp = new TFormProp(*this);
  // The browser scans when first shown, with the command beside this program.
  FormPlugins = new TFormPlugins(QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + "/quillmox-render", this);
  FormPlugins->OnChoose = [this](const QString& path) {
    Handle([&] {
      FBrowsedEffect = true;
      OpenEffectPath(path);
    });
  };
  FormParams = new TFormParams([this] { return Session.CurrentEffect(); }, this);
  BindActions();
  Handle([this] { FormCreate(); });
}

// The filter sits on the application, not on this window. It is taken off while the members are
// still whole, so no key event is filtered while they are being destroyed.
TFormMain::~TFormMain() { qApp->removeEventFilter(this); }

QToolButton* TFormMain::RecentButton(QWidget* parent, const char* name, const char* hint, bool effects) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  // The style's menu arrow is drawn over the text of a button this narrow: the text carries it.
  button->setText(QString::fromUtf8("Recent \u25BE"));
  button->setToolTip(hint);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0px; }");
  auto* menu = new QMenu(button);
  button->setMenu(menu);
  connect(menu, &QMenu::aboutToShow, this, [this, menu, effects] {
    menu->clear();
    const TQxPreferences prefs = TQxPreferences::Load(TQxPreferences::Path());
    const auto& list = effects ? prefs.RecentEffects : prefs.RecentAudioFiles;
    if (list.empty()) menu->addAction("(none yet)")->setEnabled(false);
    for (const auto& path : list) {
      const QString p = QString::fromStdString(path);
      // An effect is kept as its reference: its file, and which of the file's effects.
      const TPluginRef ref = TPluginRef::Parse(path);
      const QString file = QString::fromStdString(effects ? ref.path : path);
      // Its folder beside the name: two effects or files of one name are told apart.
      const QFileInfo info(file);
      QAction* action = menu->addAction(info.fileName() +
                                        (effects && !ref.id.empty() ? " [" + QString::fromStdString(ref.id) + "]" : QString()) +
                                        "  (" + info.absolutePath() + ")");
      action->setToolTip(file);
      action->setData(p);
      connect(action, &QAction::triggered, this, [this, p, effects] {
        Handle([&] { effects ? OpenEffectPath(p) : OpenAudioPath(p); });
      });
    }
  });
  return button;
}

namespace {

// The program list asks for a fresh list as it opens: the plug-in's own editor may have
// changed the program or renamed one meanwhile.
class TProgramBox : public QComboBox {
 public:
  TProgramBox(QWidget* parent, std::function<void()> beforePopup)
      : QComboBox(parent), FBeforePopup(std::move(beforePopup)) {}
  void showPopup() override {
    // RefreshPrograms clears and refills the items, so it has to be done before the base class
    // lays out the list.
    FBeforePopup();
    QComboBox::showPopup();
  }

 private:
  std::function<void()> FBeforePopup;
};

// A label that paints its own background (the colour of what it sits on): marked opaque,
// changing its text repaints the label alone, not the group box behind it.
class TOpaqueLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* event) override {
    // Once ApplyStyle has marked the label opaque, Qt no longer paints what lies behind it;
    // without this fill the old digits would show through the new ones. The temporary painter ends
    // with the statement, so QLabel can open its own. A parent widget is required, since its
    // window colour is used.
    QPainter(this).fillRect(rect(), parentWidget()->palette().color(QPalette::Window));
    QLabel::paintEvent(event);
  }
};

}  // namespace

// Lays out the effect controls on a four-column grid. What needs a loaded effect starts disabled
// here; RefreshPrograms later enables the program list and the preset buttons, and Draw the Editor
// and Parameters buttons.
QWidget* TFormMain::BuildEffectArea() {
  auto* effect = new QGroupBox("Effect", this);
  auto* effectGrid = new QGridLayout(effect);
  SpBtnOpenVST = Button(effect, "SpBtnOpenVST", "Open", "OpenVST-EffectPlugin");
  SpBtnCloeVST = Button(effect, "SpBtnCloeVST", "Close", "CloseVST-EffectPlugin");
  SpBtnHelp2 = Button(effect, "SpBtnHelp2", "Help", "What does the VST-effect plugin mean? ");
  LedVST = new TILLed(QColor(0, 220, 0), effect);
  effectGrid->addWidget(LedVST, 0, 0);
  LblVstCaption = new QLabel("VST-EffectPlugin", effect);
  // A long effect name is cut, not a wider window (the editor is placed beside the window).
  LblVstCaption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  LblVstCaption->setMinimumWidth(120);
  effectGrid->addWidget(LblVstCaption, 0, 1, 1, 3);
  effectGrid->addWidget(SpBtnOpenVST, 1, 0);
  effectGrid->addWidget(SpBtnCloeVST, 1, 1);
  effectGrid->addWidget(SpBtnHelp2, 1, 2);
  BtnRecentVST = RecentButton(effect, "BtnRecentVST", "Recent effects", true);
  effectGrid->addWidget(BtnRecentVST, 1, 3);
  SpBtnBrowseVST = Button(effect, "SpBtnBrowseVST", "Browse", "Find the plug-ins installed on this computer");
  effectGrid->addWidget(SpBtnBrowseVST, 2, 0, 1, 2);
  // A/B: the effect out of the sound and back without a reload or a click; the louder
  // version need not win, so B can be matched to A's loudness.
  BtnBypass = Button(effect, "BtnBypass", "Bypass", "Hear the sound without the effect (A) or with it (B)");
  // A checkable button holds the A or B state itself; BindActions listens to toggled, so the state
  // arrives with the signal.
  BtnBypass->setCheckable(true);
  ChkMatch = new QCheckBox("Match loudness", effect);
  ChkMatch->setObjectName("ChkMatch");
  ChkMatch->setToolTip("Play the effect's output at the loudness of its input (EBU R128)");
  LblLoudness = new QLabel(effect);
  LblLoudness->setObjectName("LblLoudness");
  effectGrid->addWidget(BtnBypass, 2, 2);
  effectGrid->addWidget(ChkMatch, 2, 3);
  CBoxProgram = new TProgramBox(effect, [this] { Handle([this] { RefreshPrograms(); }); });
  CBoxProgram->setObjectName("CBoxProgram");
  CBoxProgram->setToolTip("The effect's programs and presets");
  // Together with the adjust policy this bases the box's width on 12 characters and not on the
  // longest program name, so loading an effect does not widen the window.
  CBoxProgram->setMinimumContentsLength(12);
  CBoxProgram->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  SpBtnLoadPreset = Button(effect, "SpBtnLoadPreset", "Load", "Load a preset or bank file into the effect");
  SpBtnSavePreset = Button(effect, "SpBtnSavePreset", "Save", "Save the effect's settings as a preset or bank file");
  // The casts give the braced list one element type; without them the two button types and the
  // combo box cannot be deduced as one list.
  for (QWidget* w : {static_cast<QWidget*>(CBoxProgram), static_cast<QWidget*>(SpBtnLoadPreset),
                     static_cast<QWidget*>(SpBtnSavePreset)}) {
    w->setEnabled(false);  // until an effect is loaded
  }
  effectGrid->addWidget(CBoxProgram, 3, 0, 1, 2);
  effectGrid->addWidget(SpBtnLoadPreset, 3, 2);
  effectGrid->addWidget(SpBtnSavePreset, 3, 3);
  SpBtnEditor = Button(effect, "SpBtnEditor", "Editor", "Show the effect's own editor again");
  SpBtnParams = Button(effect, "SpBtnParams", "Parameters", "Show the effect's parameters and the values it gives out");
  SpBtnEditor->setEnabled(false);
  SpBtnParams->setEnabled(false);
  effectGrid->addWidget(SpBtnEditor, 4, 0, 1, 2);
  effectGrid->addWidget(SpBtnParams, 4, 2, 1, 2);
  effectGrid->addWidget(LblLoudness, 5, 0, 1, 4);
  return effect;
}

QWidget* TFormMain::BuildFileArea() {
  auto* file = new QGroupBox("File", this);
  auto* fileGrid = new QGridLayout(file);
  SpBtnOpenA = Button(file, "SpBtnOpenA", "Open", "OpenAudio");
  SpBtnCloseA = Button(file, "SpBtnCloseA", "Close", "CloseAudio");
  LedAudio = new TILLed(QColor(0, 220, 0), file);
  LblPlayFile = new QLabel(file);
  LblPlayFile->setObjectName("LblPlayFile");
  LblPlayFile->setMinimumWidth(220);
  TrackBarPlayPos = new QSlider(Qt::Horizontal, file);
  TrackBarPlayPos->setObjectName("TrackBarPlayPos");
  // An empty range leaves nothing to drag until Draw sets the maximum from the length of the open
  // file.
  TrackBarPlayPos->setRange(0, 0);
  LblTime = new TOpaqueLabel("00:00:00:0", file);
  LblTime->setObjectName("LblTime");
  // The digits must be equally wide, as ApplyStyle fixes the label's size from a single text;
  // hence the monospace family along with the larger size.
  QFont timeFont = LblTime->font();
  timeFont.setPointSize(timeFont.pointSize() + 6);
  timeFont.setFamily("monospace");
  LblTime->setFont(timeFont);
  TrackBarAVol = new QSlider(Qt::Vertical, file);
  TrackBarAVol->setObjectName("TrackBarAVol");
  // The value counts downwards from full volume: 0 is shown as 100 % and 10000 as 0 %.
  TrackBarAVol->setRange(0, 10000);
  TrackBarAVol->setInvertedAppearance(true);  // 0, full volume, at the top
  // Agrees with the hint "80" set below. No handler runs for it, because BindActions connects the
  // slider later.
  TrackBarAVol->setValue(2000);
  TrackBarAVol->setToolTip("80");
  GaugeAVol1 = new TILProgressBar(file, Qt::Vertical);
  GaugeAVol2 = new TILProgressBar(file, Qt::Vertical);
  fileGrid->addWidget(LedAudio, 0, 0);
  fileGrid->addWidget(new QLabel("PlaybackFile", file), 0, 1);
  fileGrid->addWidget(LblPlayFile, 0, 2, 1, 2);
  fileGrid->addWidget(SpBtnOpenA, 1, 0);
  BtnRecentA = RecentButton(file, "BtnRecentA", "Recent audio files", false);
  fileGrid->addWidget(BtnRecentA, 1, 1);
  fileGrid->addWidget(SpBtnCloseA, 1, 2);
  fileGrid->addWidget(LblTime, 1, 3);
  fileGrid->addWidget(TrackBarPlayPos, 2, 0, 1, 4);
  fileGrid->addWidget(TrackBarAVol, 0, 4, 3, 1);
  fileGrid->addWidget(GaugeAVol1, 0, 5, 3, 1);
  fileGrid->addWidget(GaugeAVol2, 0, 6, 3, 1);
  return file;
}

QWidget* TFormMain::BuildMiscArea() {
  auto* misc = new QGroupBox("Quillmox", this);
  auto* miscGrid = new QGridLayout(misc);
  SpBtnReset = Button(misc, "SpBtnReset", "Reset");
  SpBtnHelp = Button(misc, "SpBtnHelp", "Help", "OpenHelpFile");
  SpBtnAbout = Button(misc, "SpBtnAbout", "About");
  SpBtnHome = Button(misc, "SpBtnHome", "Home", "View/Hide HomeWebsite");
  // Left empty here; FormCreate adds the styles with the signals blocked.
  CBoxStyle = new QComboBox(misc);
  CBoxStyle->setObjectName("CBoxStyle");
  miscGrid->addWidget(SpBtnReset, 0, 0);
  miscGrid->addWidget(SpBtnHelp, 0, 1);
  miscGrid->addWidget(SpBtnAbout, 1, 0);
  miscGrid->addWidget(SpBtnHome, 1, 1);
  miscGrid->addWidget(new QLabel("Program style", misc), 2, 0);
  miscGrid->addWidget(CBoxStyle, 2, 1);
  return misc;
}

QWidget* TFormMain::BuildBottomArea() {
  auto* bottom = new QGroupBox(this);
  auto* b = new QGridLayout(bottom);
  SpBtnPlay = Button(bottom, "SpBtnPlay", "Play", "Start");
  SpBtnPause = Button(bottom, "SpBtnPause", "Pause");
  SpBtnStop = Button(bottom, "SpBtnStop", "Stop");
  SpBtnRec = Button(bottom, "SpBtnRec", "Rec", "Record");
  // Checkable so that they can show a state. A click toggles the button by itself, whether or not
  // the session follows, and the next Draw sets it to what the session reports.
  for (auto* t : {SpBtnPlay, SpBtnPause, SpBtnStop, SpBtnRec}) t->setCheckable(true);
  ILLedPlay = new TILLed(QColor(0, 220, 0), bottom);
  ILLedPause = new TILLed(QColor(240, 220, 0), bottom);
  ILLedStop = new TILLed(QColor(0, 230, 230), bottom);
  ILLedRec = new TILLed(QColor(240, 0, 0), bottom);
  TrackBarRecVol = new QSlider(Qt::Vertical, bottom);
  TrackBarRecVol->setObjectName("TrackBarRecVol");
  TrackBarRecVol->setRange(0, 10000);
  TrackBarRecVol->setInvertedAppearance(true);
  TrackBarRecVol->setValue(2000);
  TrackBarRecVol->setToolTip("80");
  GaugeRecVol1 = new TILProgressBar(bottom, Qt::Vertical);
  GaugeRecVol2 = new TILProgressBar(bottom, Qt::Vertical);
  LblMess = new QLabel(bottom);
  LblMess->setObjectName("LblMess");
  LblMess->setMinimumWidth(220);
  ProgressBar = new TILProgressBar(bottom);
  ProgressBar->SetRange(0, 100);
  BtnProp = Button(bottom, "BtnProp", "Prop.", "ViewAudioProperties");
  SpBtnClose = Button(bottom, "SpBtnClose", "X", "Close");
  // Counts the columns from left to right: 0 to 3 hold the buttons under their LEDs, 4 the record
  // volume, 5 and 6 the gauges, 7 the record file labels, 8 the progress bar above "Prop.", and 9
  // the close button.
  int col = 0;
  for (auto [button, led] : {std::pair{SpBtnPlay, ILLedPlay}, std::pair{SpBtnPause, ILLedPause},
                             std::pair{SpBtnStop, ILLedStop}, std::pair{SpBtnRec, ILLedRec}}) {
    b->addWidget(led, 0, col, Qt::AlignHCenter);
    b->addWidget(button, 1, col++);
  }
  b->addWidget(TrackBarRecVol, 0, col++, 2, 1);
  b->addWidget(GaugeRecVol1, 0, col++, 2, 1);
  b->addWidget(GaugeRecVol2, 0, col++, 2, 1);
  b->addWidget(new QLabel("RecordFile", bottom), 0, col);
  b->addWidget(LblMess, 1, col++);
  b->addWidget(ProgressBar, 0, col);
  b->addWidget(BtnProp, 1, col++);
  b->addWidget(SpBtnClose, 1, col);
  return bottom;
}

void TFormMain::BuildWindow() {
  setAcceptDrops(true);  // an audio file or a plug-in dropped on the window opens
  setWindowTitle("Quillmox");
  resize(950, 480);
  auto* root = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(BuildEffectArea());
  top->addWidget(BuildFileArea(), 1);
  top->addWidget(BuildMiscArea());
  root->addLayout(top);
  // The pages of the middle (the home page takes the place of either while it is shown).
  TabPages = new QTabBar(this);
  TabPages->setObjectName("TabPages");
  TabPages->addTab("Spectrum");
  TabPages->addTab("Analyse");
  TabPages->setDrawBase(false);
  root->addWidget(TabPages);
  WebBrowser1 = new QTextBrowser(this);
  WebBrowser1->setObjectName("WebBrowser1");
  WebBrowser1->setMinimumHeight(120);
  WebBrowser1->hide();
  root->addWidget(WebBrowser1, 1);
  // The window's middle shows the sound before and after the effect; the home page takes
  // the same place while it is shown.
  Spectrum = new TSpectrumView(Engine.ALSpectrumIn, Engine.ALSpectrumOut, this);
  root->addWidget(Spectrum, 1);
  FormAnalyse = new TFormAnalyse(Session, FDialogs, this);
  FormAnalyse->hide();
  root->addWidget(FormAnalyse, 1);
  connect(TabPages, &QTabBar::currentChanged, this, [this](int) {
    if (WebBrowser1->isVisible()) {
      WebBrowser1->hide();
      WebBrowser1->clear();
    }
    ShowPage();
  });
  root->addStretch();
  root->addWidget(BuildBottomArea());
  LblVst = new QLabel(this);
  LblVst->hide();
  TimerMess = new QTimer(this);
  TimerMess->setInterval(200);
  TimerMess->setSingleShot(true);
  TimerProgress = new QTimer(this);
  TimerProgress->setInterval(50);
}

// Must follow BuildWindow, since connecting needs the controls to exist. The start values set
// there therefore ran no handler.
void TFormMain::BindActions() {
  // Buttons, lists, sliders and timers run their actions as event handlers.
  const auto bind = [this](auto* sender, auto signal, void (TFormMain::*action)()) {
    // The lambda takes no arguments, so what the signal carries (checked, value, index) is dropped
    // and the action reads the control instead. Handle keeps a TQxAbandon from travelling into
    // Qt's event loop.
    connect(sender, signal, this,
            [this, action] { Handle([this, action] { (this->*action)(); }); });
  };
  bind(SpBtnOpenVST, &QPushButton::clicked, &TFormMain::SpBtnOpenVSTClick);
  bind(SpBtnBrowseVST, &QPushButton::clicked, &TFormMain::SpBtnBrowseVSTClick);
  // toggled also fires when code changes the button. Draw therefore blocks the signals when it
  // sets the state; otherwise it would come back here and call itself.
  connect(BtnBypass, &QPushButton::toggled, this, [this](bool on) {
    Session.SetEffectBypassed(on);
    Draw();
  });
  connect(ChkMatch, &QCheckBox::toggled, this, [this](bool on) {
    Session.SetLoudnessMatch(on);
    Draw();
  });
  // activated fires for a choice made by the person and not for setCurrentIndex, so
  // RefreshPrograms can move the index without loading a program.
  connect(CBoxProgram, &QComboBox::activated, this, [this](int index) { Handle([this, index] { CBoxProgramChange(index); }); });
  bind(SpBtnLoadPreset, &QPushButton::clicked, &TFormMain::SpBtnLoadPresetClick);
  bind(SpBtnSavePreset, &QPushButton::clicked, &TFormMain::SpBtnSavePresetClick);
  bind(SpBtnCloeVST, &QPushButton::clicked, &TFormMain::SpBtnCloeVSTClick);
  connect(SpBtnEditor, &QPushButton::clicked, this, [this] { Handle([this] { Session.ShowEditor(); }); });
  connect(SpBtnParams, &QPushButton::clicked, this, [this] { ShowEffectView(); });
  bind(SpBtnHelp2, &QPushButton::clicked, &TFormMain::SpBtnHelp2Click);
  bind(SpBtnOpenA, &QPushButton::clicked, &TFormMain::SpBtnOpenAClick);
  bind(SpBtnCloseA, &QPushButton::clicked, &TFormMain::SpBtnCloseAClick);
  bind(SpBtnReset, &QPushButton::clicked, &TFormMain::SpBtnResetClick);
  bind(SpBtnHelp, &QPushButton::clicked, &TFormMain::SpBtnHelpClick);
  bind(SpBtnAbout, &QPushButton::clicked, &TFormMain::SpBtnAboutClick);
  bind(SpBtnHome, &QPushButton::clicked, &TFormMain::SpBtnHomeClick);
  bind(SpBtnPlay, &QPushButton::clicked, &TFormMain::SpBtnPlayClick);
  bind(SpBtnPause, &QPushButton::clicked, &TFormMain::SpBtnPauseClick);
  bind(SpBtnStop, &QPushButton::clicked, &TFormMain::SpBtnStopClick);
  bind(SpBtnRec, &QPushButton::clicked, &TFormMain::SpBtnRecClick);
  bind(BtnProp, &QPushButton::clicked, &TFormMain::BtnPropClick);
  bind(SpBtnClose, &QPushButton::clicked, &TFormMain::SpBtnCloseClick);
  // This signal fires for changes made by code too, which is why FormCreate and Draw block it and
  // apply the style themselves.
  bind(CBoxStyle, &QComboBox::currentIndexChanged, &TFormMain::CBoxStyleChange);
  // valueChanged does not tell a drag from a setValue. The position is therefore written with
  // signals blocked elsewhere; otherwise each clock tick would reach the session as a move by the
  // person.
  bind(TrackBarPlayPos, &QSlider::valueChanged, &TFormMain::TrackBarPlayPosChange);
  bind(TrackBarAVol, &QSlider::valueChanged, &TFormMain::TrackBarAVolChange);
  bind(TrackBarRecVol, &QSlider::valueChanged, &TFormMain::TrackBarRecVolChange);
  bind(TimerMess, &QTimer::timeout, &TFormMain::TimerMessTimer);
  bind(TimerProgress, &QTimer::timeout, &TFormMain::TimerProgressTimer);
  // A click on an LED goes through its button, so it takes the same path as a click on the button.
  ILLedPlay->OnClick = [this] { SpBtnPlay->click(); };
  ILLedPause->OnClick = [this] { SpBtnPause->click(); };
  ILLedStop->OnClick = [this] { SpBtnStop->click(); };
  ILLedRec->OnClick = [this] { SpBtnRec->click(); };
  // Each block the play meter reports is new sound for the frequency display too: drawn in
  // the same repaint as the meters, not in one of its own.
  Session.OnPlayMeter = [this, gauges = GaugePair(GaugeAVol1, GaugeAVol2)](int channel, double value, double max) {
    gauges(channel, value, max);
    // Channel 0 alone asks for the redraw, so a block with two channels refreshes the spectrum
    // once; the -1 that empties the gauges leaves it as it is.
    if (channel == 0) Spectrum->Refresh();
  };
  Session.OnRecMeter = GaugePair(GaugeRecVol1, GaugeRecVol2);
  // Starts the short run of the progress bar that TimerProgressTimer steps through and ends.
  Session.OnRecordingClosed = [this] { TimerProgress->start(); };
  // Keys reach the window whichever of its controls has the focus (see eventFilter).
  qApp->installEventFilter(this);
}

// ---- the view ----

void TFormMain::Draw() {
  using T = TQxSession::TTransport;
  const T t = Session.Transport();
  for (auto [button, led, shown] :
       {std::tuple{SpBtnPlay, ILLedPlay, T::Playing}, std::tuple{SpBtnPause, ILLedPause, T::Paused},
        std::tuple{SpBtnStop, ILLedStop, T::Stopped}}) {
    button->setChecked(t == shown);
    led->SetActive(t == shown);
  }
  const auto rec = Session.Recording();
  SpBtnRec->setChecked(rec == TQxSession::TRecording::Armed ||
                       rec == TQxSession::TRecording::Writing);
  ILLedRec->SetActive(rec == TQxSession::TRecording::Writing);
  LblMess->setText(FileNameOnly(Session.RecordFile()));
  LedVST->SetActive(Session.Effect() == TQxSession::TEffect::Loaded);
  // The plug-in chosen in Browse is loaded: the list has done its job and goes.
  if (FBrowsedEffect && Session.Effect() == TQxSession::TEffect::Loaded) {
    FBrowsedEffect = false;
    FormPlugins->hide();
  }
  LblVst->setText(QString::fromStdString(Session.EffectLabel()));
  // The loaded effect's name and kind beside the LED; the caption when there is none.
  const std::string title = Session.EffectTitle();
  LblVstCaption->setText(title.empty() ? QString("VST-EffectPlugin") : QString::fromStdString(title));
  LblVstCaption->setToolTip(QString::fromStdString(title));
  {
    const bool loaded = Session.Effect() == TQxSession::TEffect::Loaded && Session.CurrentEffect();
    const bool hasEditor = loaded && Session.EffectHasEditor();
    SpBtnEditor->setEnabled(hasEditor && !Session.CurrentEffect()->Editor().Visible());
    SpBtnParams->setEnabled(loaded);
    // A new effect, or none, at once rather than at the view's next tick.
    if (FormParams->isVisible() && FormParams->Shown() != Session.CurrentEffect()) FormParams->Refresh();
  }
  if (Session.CurrentEffect() != FProgramsOf || Session.EffectLabel() != FProgramsLabel) RefreshPrograms();
  {
    // What A and B measure so far, while the match runs.
    QString loudness;
    if (TALVSTBasicHost* host = Session.CurrentEffect(); host && Session.LoudnessMatch()) {
      auto lufs = [](double v) { return std::isfinite(v) ? QString::number(v, 'f', 1) : QString("--"); };
      loudness = QString("A %1 LUFS, B %2 LUFS (B %3%4 dB)")
                     .arg(lufs(host->AB().LoudnessA()), lufs(host->AB().LoudnessB()))
                     .arg(host->AB().MatchGainDb() >= 0 ? "+" : "")
                     .arg(host->AB().MatchGainDb(), 0, 'f', 1);
    }
    LblLoudness->setText(loudness);
    Spectrum->SetRunning(Session.Playing() && Spectrum->isVisible());
    const QSignalBlocker quiet(BtnBypass);
    BtnBypass->setChecked(Session.EffectBypassed());
  }
  LedAudio->SetActive(Session.AudioLoaded());
  LblPlayFile->setText(FileNameOnly(Session.AudioFile()));
  {
    const QSignalBlocker quiet(TrackBarPlayPos);
    TrackBarPlayPos->setMaximum(static_cast<int>(std::min<int64_t>(Session.Length(), INT32_MAX)));
    TrackBarPlayPos->setValue(static_cast<int>(std::min<int64_t>(Session.Position(), INT32_MAX)));
  }
  LblTime->setText(QString::fromStdString(Session.TimeText()));
  for (auto [slider, value] : {std::pair{TrackBarAVol, Session.Settings.PlayVolume}, std::pair{TrackBarRecVol, Session.Settings.RecVolume}}) {
    SetQuietly(slider, value);
    // Only when it changes: Draw runs with every clock tick, and each new hint is an event.
    if (const QString hint = VolumeHint(value); slider->toolTip() != hint) slider->setToolTip(hint);
  }
  if (CBoxStyle->currentIndex() != Session.Settings.Style) {
    const QSignalBlocker quiet(CBoxStyle);
    CBoxStyle->setCurrentIndex(Session.Settings.Style);
    ApplyStyle(Session.Settings.Style);
  }
  // The format buttons only when the format shown differs: Draw runs with every progress
  // event and clock tick, and applying a style sheet is not cheap.
  const bool wave = !Session.Settings.RecordOgg;
  const QString format = wave ? "Record file format: Wave file" : "Record file format: OggVorbis file";
  const QPushButton* waveButton = FormProp->SpBtnWave;
  if (FormProp->Label3->text() != format || waveButton->isChecked() != wave ||
      waveButton->styleSheet().isEmpty() == wave) {
    FormProp->ShowFormat(wave);
    FormProp->Label3->setText(format);
  }
}

// TQxAbandon may be thrown at any depth and skips the rest of the action up to here; other
// exceptions pass on. When calls are nested the innermost one catches it, and the outer action
// carries on after it.
void TFormMain::Handle(const std::function<void()>& action) {
  try {
    action();
  } catch (const TQxAbandon&) {
    // The action was abandoned; the chain that led here ends.
  }
}

void TFormMain::Message(const std::string& text) {
  FDialogs.ShowMessage(QString::fromStdString(text));
}

// Only OK counts as a yes; any other answer gives false.
bool TFormMain::AskOK(const std::string& text) {
  return FDialogs.Ask(QString::fromStdString(text)) == TFormDlg::Answer::OK;
}

// Qt keeps override cursors on a stack. Testing for one already set means that repeated calls with
// true add no more, and a single call with false brings the normal cursor back.
void TFormMain::SetBusyCursor(bool busy) {
  const bool shown = QApplication::overrideCursor() != nullptr;
  if (busy && !shown) QApplication::setOverrideCursor(Qt::WaitCursor);
  if (!busy && shown) QApplication::restoreOverrideCursor();
}

// The step runs later from the event loop, outside the Handle of the action that deferred it, so
// it gets its own. With this window as the timer's context, the step is dropped if the window is
// gone by then.
void TFormMain::Defer(int ms, std::function<void()> step) {
  QTimer::singleShot(ms, this, [this, step = std::move(step)] { Handle(step); });
}

// _exit ends the process at once: no destructors, no exit handlers, no flushing of open C streams,
// so whatever must be kept has to be written before. With a hook set, the hook runs instead and
// this returns to its caller.
void TFormMain::EndProcess() {
  if (KillTaskHook) {
    KillTaskHook();
    return;
  }
  _exit(0);
}

// An empty box has the index -1, which gives an empty name. Otherwise the index fits kStyles,
// because FormCreate adds the items in that order.
std::string TFormMain::CurrentStyle() const {
  const int i = CBoxStyle->currentIndex();
  return i >= 0 ? kStyles[static_cast<size_t>(i)].name : "";
}

// ---- start-up ----

void TFormMain::FormCreate() {
  sAppDir = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath();
  if (!QDir(sAppDir).exists()) {
    Message("Error loading program file!");
    KillTask();
  }
  std::error_code ec;
  // With an error code the call does not throw, so start-up goes on either way; a folder that
  // already exists is no error.
  std::filesystem::create_directories(TQxPropFile::Folder(), ec);
  Session.ListDevices();
  {
    // The first item added moves the index from -1 to 0, which would already run CBoxStyleChange;
    // the style is applied once, after the list is complete.
    const QSignalBlocker quiet(CBoxStyle);
    for (const auto& s : kStyles) CBoxStyle->addItem(s.name);
    CBoxStyle->setCurrentIndex(0);
  }
  ApplyStyle(0);
  Draw();
}

void TFormMain::FormShow() {
  Handle([this] {
    if (Session.PlayDevices.empty()) {
      Session.ApplyPlayDevice();  // says so and ends
      return;
    }
    // A false result from LoadSettings marks a first run. The settings and the server text must
    // both be in place before the timer starts, as its handler uses them.
    Session.FirstRunPrompt = !Session.LoadSettings();
    SoundServer = Session.ServerInfo();
    Session.SetBusy(false);
    TimerMess->start();
  });
}

// 200 ms after the window showed: the sound-server check, the first-run prompt, then the
// stopped state with the stored window state and record format.
void TFormMain::TimerMessTimer() {
  if (SoundServer.empty()) {
    Session.DialogOpen = true;
    Message(kSoundServerMissing);
    KillTask();
  }
  if (Session.FirstRunPrompt && !FormProp->isVisible() && !Session.DialogOpen) {
    // Cleared before the dialogs open: they run event loops of their own, and the prompt must not
    // come a second time meanwhile.
    Session.FirstRunPrompt = false;
    Session.DialogOpen = true;
    SelectRecordFormat(true);
    Message("Please select audio settings for \"Quillmox\".");
    ShowProperties();
    Session.DialogOpen = false;
  }
  Session.Stop();
  if (Session.Settings.Maximized) {
    showMaximized();
  } else {
    // Where the person had it, if that is still on a screen.
    const QStringList place = QString::fromStdString(TQxPreferences::Load(TQxPreferences::Path()).WindowPlace).split(',');
    // The parts are x, y, width and height, in the order Placement writes them. An empty text
    // splits into one part, and the window then keeps the size from BuildWindow.
    if (place.size() == 4) {
      const QRect kept(place[0].toInt(), place[1].toInt(), place[2].toInt(), place[3].toInt());
      // toInt gives 0 for a part that is not a number, so a damaged width or height fails the size
      // test. "100,80,950,480" has its centre at (574, 319), which must lie on a connected screen;
      // a window last used on a monitor that is gone is not moved out of sight.
      if (kept.width() >= 200 && kept.height() >= 150 && QGuiApplication::screenAt(kept.center())) {
        resize(kept.size());
        move(kept.topLeft());
      }
    }
  }
  SelectRecordFormat(!Session.Settings.RecordOgg);
  Session.DialogOpen = false;
}

// ---- transport ----

void TFormMain::SpBtnPlayClick() { Session.Play(); }
void TFormMain::SpBtnPauseClick() { Session.Pause(); }
void TFormMain::SpBtnStopClick() { Session.Stop(); }

void TFormMain::TrackBarPlayPosChange() {
  // The session has the last word on where the position lands. Its answer is written back with
  // signals blocked, so a place other than the one dragged to does not run this handler again.
  // Whether Ctrl was held is passed along with the move.
  const bool ctrl = QApplication::keyboardModifiers() & Qt::ControlModifier;
  SetQuietly(TrackBarPlayPos,
             static_cast<int>(Session.PositionMoved(TrackBarPlayPos->value(), ctrl)));
}

// Draw writes the stored volume back to the slider without a signal, so the change does not go
// round again, and it renews the hint in per cent.
void TFormMain::TrackBarAVolChange() {
  Session.SetPlayVolume(TrackBarAVol->value());
  Draw();
}

void TFormMain::TrackBarRecVolChange() {
  Session.SetRecVolume(TrackBarRecVol->value());
  Draw();
}

// ---- audio file ----

void TFormMain::SpBtnOpenAClick() {
  if (Session.Busy()) {
    Message(kBusyMessage);
    return;
  }
  // The flag covers the file dialog alone: it is taken back before the file is opened, and on a
  // cancelled choice too.
  Session.DialogOpen = true;
  const QString chosen = FDialogs.OpenAudioFile(QString::fromStdString(AudioFileFilter()));
  Session.DialogOpen = false;
  if (!chosen.isEmpty()) OpenAudioPath(chosen);
}

// The file dialog, the Recent menu and a drop all end here. The session is asked to open the file
// only after the check says Ok, so a missing or unsuitable file gets a message and no open is
// tried.
void TFormMain::OpenAudioPath(const QString& chosen) {
  switch (TQxSession::CheckAudioFile(chosen.toStdString())) {
    case TQxSession::TOpenCheck::Missing:
      Message("File name not exists!");
      return;
    case TQxSession::TOpenCheck::BadFormat:
      Message("The selected file has an invalid file format.");
      return;
    case TQxSession::TOpenCheck::Ok:
      Session.OpenAudio(chosen.toStdString());
      return;
  }
}

void TFormMain::SpBtnCloseAClick() { Session.CloseAudio(); }

// ---- recording ----

void TFormMain::SpBtnRecClick() {
  if (!Session.CanChooseRecordFile()) return;
  Session.DialogOpen = true;
  Session.CloseRec();  // drops a file that was chosen but not started
  // Cancelled properties end the recording attempt. The click has already toggled the Rec button,
  // so Draw sets it back to the real state before the throw leaves for Handle.
  if (!ShowProperties()) {
    Session.DialogOpen = false;
    Session.SetBusy(false);
    Draw();
    throw TQxAbandon{};
  }
  const QString chosen = FDialogs.SaveRecordFile(QString::fromStdString(Session.RecordFilter()));
  // Nothing here returns after GiveUpRecord, so the code relies on that call to leave the chain;
  // if it came back, the empty name would go on to ArmRecording.
  if (chosen.isEmpty()) Session.GiveUpRecord();
  const QString ext = QString::fromStdString(Session.RecordExt());
  // The name may come without its extension: for "take1" the file made of "take1" plus the
  // format's extension is looked for as well, so the question is asked for that one too.
  if (QFileInfo::exists(chosen) || QFileInfo::exists(chosen + ext)) {
    const auto answer =
        FDialogs.Ask(QString(TFormDlg::kReplaceQuestion) + QFileInfo(chosen).fileName());
    if (answer == TFormDlg::Answer::Cancel) Session.GiveUpRecord();
  }
  Session.ArmRecording(chosen.toStdString());
}

// The progress bar fills in four steps after a recording was closed, then empties.
void TFormMain::TimerProgressTimer() {
  // From 0 the ticks give 25, 50, 75 and 100; the fifth gives 125, beyond the range, so the bar
  // goes back to 0 and the timer stops. At 50 ms a tick the run takes about a quarter of a second.
  const int next = ProgressBar->Position() + 25;
  ProgressBar->SetPosition(next <= 100 ? next : 0);
  if (next > 100) TimerProgress->stop();
}

// ---- properties ----

void TFormMain::BtnPropClick() { ShowProperties(); }

bool TFormMain::ShowProperties() {
  // While the session is busy the dialog does not open and the result is still true, so a caller
  // such as SpBtnRecClick goes on with the settings as they are.
  if (Session.Busy()) {
    Message(kBusyMessage);
    return true;
  }
  // Done before each opening, so the dialog works from the devices present now and not from those
  // at start-up.
  Session.RefreshDevices();
  return FormProp->exec() == QDialog::Accepted;
}

void TFormMain::SelectRecordFormat(bool wave) { Session.SelectRecordFormat(wave); }

void TFormMain::WritePropFile() { Session.SaveSettings(); }

// ---- effects ----

void TFormMain::SpBtnOpenVSTClick() {
  const QString chosen = FDialogs.OpenPluginFile("VST Plugin|*.so;*.vst3;*.lv2;*.clap;");
  if (chosen.isEmpty()) return;
  OpenEffectPath(chosen);
}

// Rebuilds the program list from the loaded effect. Programs carry their number as an int and
// preset files their path as a string, and CBoxProgramChange tells them apart by that type.
// Without an effect the list is empty and its controls go off. The effect and label noted here are
// what Draw compares to decide whether to call this again.
void TFormMain::RefreshPrograms() {
  TALVSTBasicHost* host = Session.CurrentEffect();
  FProgramsOf = host;
  FProgramsLabel = Session.EffectLabel();
  const auto list = host ? host->Programs() : TALVSTBasicHost::TPrograms{};
  const QSignalBlocker quiet(CBoxProgram);
  // Read before the list is cleared, because it is the only record of which preset file was shown.
  const QVariant shown = CBoxProgram->currentData();
  CBoxProgram->clear();
  for (size_t i = 0; i < list.names.size(); ++i) {
    CBoxProgram->addItem(QString::fromStdString(list.names[i]), static_cast<int>(i));
  }
  // Only drawn between two filled parts. It takes up a row but carries no data: with three
  // programs it is row 3 and the first preset file is row 4.
  if (!list.names.empty() && !list.presetFiles.empty()) CBoxProgram->insertSeparator(CBoxProgram->count());
  for (const auto& file : list.presetFiles) {
    const QString path = QString::fromStdString(file);
    CBoxProgram->addItem(QFileInfo(path).completeBaseName(), path);
    CBoxProgram->setItemData(CBoxProgram->count() - 1, path, Qt::ToolTipRole);
  }
  // A preset file stays shown after it was loaded; otherwise the effect's current program.
  const int file = shown.typeId() == QMetaType::QString ? CBoxProgram->findData(shown) : -1;
  // The programs come first in the list, so the number of the current program is also its row.
  CBoxProgram->setCurrentIndex(file >= 0 ? file : list.current);
  CBoxProgram->setEnabled(CBoxProgram->count() > 0);
  SpBtnLoadPreset->setEnabled(host != nullptr);
  SpBtnSavePreset->setEnabled(host != nullptr);
  // The load and save dialogs for presets start in this folder.
  FPresetFolder = QString::fromStdString(list.userPresetFolder);
}

void TFormMain::CBoxProgramChange(int index) {
  TALVSTBasicHost* host = Session.CurrentEffect();
  const QVariant chosen = CBoxProgram->itemData(index);
  // A row without data, such as the separator, is no choice.
  if (!host || !chosen.isValid()) return;
  std::string why;
  const bool ok = chosen.typeId() == QMetaType::QString
                      ? host->LoadPresetFile(chosen.toString().toStdString(), why)
                      : host->SelectProgram(chosen.toInt(), why);
  if (!ok) Message("The effect did not take \"" + CBoxProgram->itemText(index).toStdString() + "\": " + why);
  // The chosen file stays shown; a program shows as the effect reports it.
  CBoxProgram->setCurrentIndex(index);
  // Runs after a refusal too: a program the effect did not take is replaced by the one the effect
  // reports as current.
  RefreshPrograms();
}

// VST 2 effects keep programs (.fxp) and banks of them (.fxb); VST 3 effects one kind of preset.
static QString PresetFilter(const TPluginFormat* format) {
  // No format means no filter text; the pointer is tested because there may be no format to ask.
  return format ? QString::fromStdString(format->presetFilter) : QString();
}

void TFormMain::SpBtnLoadPresetClick() {
  TALVSTBasicHost* host = Session.CurrentEffect();
  if (!host) return;
  const QString path = FDialogs.OpenPresetFile(PresetFilter(Session.EffectFormat()), FPresetFolder);
  if (path.isEmpty()) return;
  std::string why;
  if (!host->LoadPresetFile(path.toStdString(), why)) {
    Message("The preset " + path.toStdString() + " was not loaded: " + why);
  }
  RefreshPrograms();
}

void TFormMain::SpBtnSavePresetClick() {
  TALVSTBasicHost* host = Session.CurrentEffect();
  if (!host) return;
  // VST 3 presets belong in the effect's own folder, where the list finds them again.
  if (!FPresetFolder.isEmpty()) QDir().mkpath(FPresetFolder);
  const QString path = FDialogs.SavePresetFile(PresetFilter(Session.EffectFormat()), FPresetFolder);
  if (path.isEmpty()) return;
  std::string why;
  if (!host->SavePresetFile(path.toStdString(), why)) {
    Message("The preset " + path.toStdString() + " was not saved: " + why);
  }
  // Filling the list again lets a preset just saved in the effect's folder appear in it.
  RefreshPrograms();
}

// show returns at once and the choice comes back later through OnChoose. raise and activateWindow
// bring the browser forward if it was already open behind another window.
void TFormMain::SpBtnBrowseVSTClick() {
  FormPlugins->show();
  FormPlugins->raise();
  FormPlugins->activateWindow();
}

// `path` is a plug-in's file, or a reference to one of the effects a file holds (TPluginRef).
void TFormMain::OpenEffectPath(const QString& path) {
  const TPluginRef ref = TPluginRef::Parse(path.toStdString());
  // Only the file part is looked for on disk, as a reference that names one effect of a file is
  // not itself a path.
  if (!QFileInfo::exists(QString::fromStdString(ref.path))) {
    Message("File name not exists!");
    return;
  }
  Session.OpenEffect(ref.path, ref.id);
}

// True means the drop was dealt with, even if that was only a message; false is returned for an
// empty path alone.
bool TFormMain::OpenDropped(const QString& path) {
  if (path.isEmpty()) return false;
  if (Session.Busy()) {
    Message(kBusyMessage);
    return true;
  }
  // A plug-in is a ".so" module or a bundle folder of a format (".vst3", ".lv2"; or a file inside one).
  const bool plugin = path.endsWith(".so", Qt::CaseInsensitive) || FormatOf(path.toStdString()) != nullptr;
  // "Echo.SO" counts as a plug-in, since the ending is compared without regard to case. A name
  // that neither test knows goes to the audio side, whose own check turns away what it cannot
  // open.
  plugin ? OpenEffectPath(path) : OpenAudioPath(path);
  return true;
}

// Decides only whether the first item is a local file; what kind of file it is gets settled at the
// drop.
void TFormMain::dragEnterEvent(QDragEnterEvent* event) {
  const auto urls = event->mimeData()->urls();
  if (!urls.isEmpty() && urls.front().isLocalFile()) event->acceptProposedAction();
}

// Of several files dropped together only the first is opened. The path is taken before Handle
// runs, so an abandoned open still leaves the drop accepted.
void TFormMain::dropEvent(QDropEvent* event) {
  const auto urls = event->mimeData()->urls();
  if (urls.isEmpty() || !urls.front().isLocalFile()) return;
  event->acceptProposedAction();
  const QString path = urls.front().toLocalFile();
  Handle([&] { OpenDropped(path); });
}

void TFormMain::SpBtnCloeVSTClick() { Session.CloseEffect(); }

// ---- misc ----

void TFormMain::HideWebView() {
  // Set before exec, which does not return until the dialog closes. The browser is only emptied
  // here; hiding it is left to OnHideWeb, the callback given to that dialog.
  FormAbout->CloseWeb = true;
  WebBrowser1->clear();
  FormAbout->exec();
}

void TFormMain::SpBtnAboutClick() { FormAbout->exec(); }

void TFormMain::ShowPage() {
  const bool analyse = TabPages->currentIndex() == 1;
  Spectrum->setVisible(!analyse);
  FormAnalyse->setVisible(analyse);
  Spectrum->SetRunning(Session.Playing() && !analyse);
}

void TFormMain::SpBtnHomeClick() {
  if (WebBrowser1->isVisible()) {
    HideWebView();
  } else {
    WebBrowser1->setHtml(kHomePageHtml);
    Spectrum->hide();
    FormAnalyse->hide();
    WebBrowser1->show();
    Spectrum->SetRunning(false);
  }
}

void TFormMain::SpBtnResetClick() {
  if (WebBrowser1->isVisible()) HideWebView();
  // Both volumes go back to the 80 % that the sliders start with.
  Session.SetPlayVolume(2000);
  Session.SetRecVolume(2000);
  Draw();
}

QString TFormMain::GuidePath() const {
  // Beside the program in the build tree; installed, in the documentation folder of its prefix.
  return QString::fromStdString(ProgramFile("QuillmoxQuickStart.pdf", kInstalledDocDir));
}

void TFormMain::SpBtnHelpClick() {
  const QString guide = GuidePath();
  // Tested first, so the person can be told whether the guide itself is missing or only a program
  // to show it.
  if (!QFileInfo::exists(guide)) {
    Message("The quick-start guide was not found: " + guide.toStdString() + " is missing.");
  } else if (!FDialogs.OpenDocument(guide)) {
    Message("The quick-start guide is the file " + guide.toStdString() +
            ". No program to show PDF files was found on this computer: open it with a PDF "
            "viewer or a web browser, or install one (for example \"sudo apt install evince\").");
  }
}

void TFormMain::SpBtnHelp2Click() { Message(kEffectHelp); }

void TFormMain::CBoxStyleChange() {
  const int i = CBoxStyle->currentIndex();
  // The index is stored and used to pick from kStyles, so -1 for no choice and anything past the
  // end are dropped.
  if (i < 0 || i >= static_cast<int>(kStyles.size())) return;
  // Stored before the style is applied: the box and the settings then agree, and the next Draw
  // does not apply the style again.
  Session.Settings.Style = i;
  ApplyStyle(i);
}

// The sheet set on the window also reaches its child widgets. It goes first because it can change
// the font, and the size of the time label is measured from the finished style at the end.
void TFormMain::ApplyStyle(int index) {
  setStyleSheet(StyleSheet(index));
  // The time and the position change ten times a second while playing: both paint their
  // whole area (the slider through the style sheet's background), so the group box around
  // them need not be painted again each time. Said after the style's polish, which takes it
  // back from the slider.
  for (QWidget* w : std::initializer_list<QWidget*>{LblTime, TrackBarPlayPos}) {
    w->ensurePolished();
    w->setAttribute(Qt::WA_OpaquePaintEvent);
  }
  // Every time reads as wide as any other (fixed-width digits): a fixed size spares the
  // window's layout a pass with each new text.
  LblTime->setFixedSize(LblTime->sizeHint());
}

// ---- shutdown ----

void TFormMain::SpBtnCloseClick() { Session.BeforeClose(); }

// The event is refused before the session is asked, so the window stays open if the request is
// abandoned on the way.
void TFormMain::closeEvent(QCloseEvent* event) {
  event->ignore();  // the process ends through the shutdown chain, or the window stays
  Handle([this] { Session.CloseRequested(); });
}

// ---- keys ----

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
  // The filter sits on the application, so key presses for other windows of the program pass
  // through here as well; the tests below pick out those meant for this one.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Up and Down on a volume slider step it by 2 %, Up louder.
    if ((watched == TrackBarAVol || watched == TrackBarRecVol) &&
        (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
      auto* slider = static_cast<QSlider*>(watched);
      // The scale runs downwards from full volume, so Up subtracts: 2000 (80 %) becomes 1800 (82
      // %). The slider keeps the value within 0 to 10000. Returning true keeps the slider's own
      // key step from being added.
      slider->setValue(slider->value() + (key->key() == Qt::Key_Up ? -200 : 200));
      return true;
    }
    // Keys that reach the main window, whichever of its controls has the focus.
    auto* widget = qobject_cast<QWidget*>(watched);
    // Dialogs and popups are windows of their own and fall out at window(). Qt offers an unused
    // key to one parent after the other, and the focus test lets only the first of these through.
    // Return and Enter stop here, so the control does not act on them too; other keys go on to it.
    if (widget && widget->window() == this && widget == QApplication::focusWidget() &&
        widget != this) {
      keyPressEvent(key);
      return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Does nothing unless sound is playing. While a recording is being written the key brings a
// message and does not reach Pause.
void TFormMain::PauseKey() {
  if (!Session.Playing()) return;
  if (Session.Recording() == TQxSession::TRecording::Writing) {
    Draw();
    Message(TQxSession::kRecordingInProgress);
  } else {
    Session.Pause();
  }
}

void TFormMain::keyPressEvent(QKeyEvent* event) {
  Handle([&] {
    const int k = event->key();
    if (k == Qt::Key_Return || k == Qt::Key_Enter) Session.Play();
    if (k == Qt::Key_Pause) PauseKey();
    if (k == Qt::Key_MediaTogglePlayPause || k == Qt::Key_MediaPlay) {
      if (Session.Playing()) {
        PauseKey();
      } else {
        Session.Play();
      }
    }
    if (k == Qt::Key_F1) SpBtnHelpClick();
    if (k == Qt::Key_Escape) Session.EndAtOnce();
  });
}

void TFormMain::ShowEffectView() {
  FormParams->show();
  FormParams->raise();
  // Fills the view at once instead of leaving it to its next tick.
  FormParams->Refresh();
}

// A maximized or hidden window gives an empty text, which stands for no place to restore.
// Otherwise pos includes the window frame and size does not, which is what move and resize expect,
// so TimerMessTimer can use the numbers as they are: "100,80,950,480".
std::string TFormMain::Placement() const {
  if (isMaximized() || !isVisible()) return {};
  const QRect r(pos(), size());
  return QString("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

}  // namespace qx
