#include "TFormMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "MainThreadExecute.h"
#include "TALAudioDevices.h"
#include "TALVST3Editor.h"
#include "TFormProp.h"
#include "TQxPropFile.h"
#include "TQxStyles.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoPlaybackDevice =
    "Audio playback device could not be found. Please open the Control Panel and set some "
    "playback device to enabled";
constexpr const char* kNoRecordDeviceRec =
    "Audio record device could not be found. Please close the program, then open the "
    "\"Control Panel\" and set some record device to enabled.";
constexpr const char* kRecordIsPlayed =
    "Record file is opened in the audio player. Quillmox is unable to overwrite an opened file.";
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

const int kSampleRates[] = {11025, 44100, 48000, 96000, 192000};
const int kBits[] = {8, 16, 24, 32};
const int kBufferSizes[] = {512, 1024, 2048};

QString FileNameOnly(const QString& path) { return QFileInfo(path).fileName(); }

QPushButton* Button(QWidget* parent, const char* name, const char* caption, const char* hint = "") {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  if (*hint) b->setToolTip(hint);
  b->setFocusPolicy(Qt::TabFocus);
  return b;
}

}  // namespace

// ---- construction ----

TFormMain::TFormMain(IQxDialogs& dialogs, QWidget* parent)
    : QWidget(parent), Engine(false), FDialogs(dialogs) {
  BuildWindow();
  FormAbout = new TFormAbout(this);
  FormProp = new TFormProp(*this);  // sets WarnaRecDev
  FormDlg = new TFormDlg(this);
  FormAbout->OnHideWeb = [this] { WebBrowser1->hide(); };
  WireEngine();
  FormCreate();
}

TFormMain::~TFormMain() {
  TimerMain.SetEnabled(false);
  MainThreadCancel(this);
  Engine.SetEffect(nullptr);
}

void TFormMain::BuildWindow() {
  setWindowTitle("Quillmox");
  resize(950, 480);
  auto* root = new QVBoxLayout(this);

  auto* top = new QHBoxLayout;
  auto* effect = new QGroupBox("Effect", this);
  auto* effectGrid = new QGridLayout(effect);
  SpBtnOpenVST = Button(effect, "SpBtnOpenVST", "Open", "OpenVST-EffectPlugin");
  SpBtnCloeVST = Button(effect, "SpBtnCloeVST", "Close", "CloseVST-EffectPlugin");
  SpBtnHelp2 = Button(effect, "SpBtnHelp2", "Help", "What does the VST-effect plugin mean? ");
  LedVST = new TILLed(QColor(0, 220, 0), effect);
  effectGrid->addWidget(LedVST, 0, 0);
  effectGrid->addWidget(new QLabel("VST-EffectPlugin", effect), 0, 1, 1, 2);
  effectGrid->addWidget(SpBtnOpenVST, 1, 0);
  effectGrid->addWidget(SpBtnCloeVST, 1, 1);
  effectGrid->addWidget(SpBtnHelp2, 1, 2);
  top->addWidget(effect);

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
  TrackBarPlayPos->setRange(0, 0);
  LblTime = new QLabel("00:00:00:0", file);
  LblTime->setObjectName("LblTime");
  QFont timeFont = LblTime->font();
  timeFont.setPointSize(timeFont.pointSize() + 6);
  timeFont.setFamily("monospace");
  LblTime->setFont(timeFont);
  TrackBarAVol = new QSlider(Qt::Vertical, file);
  TrackBarAVol->setObjectName("TrackBarAVol");
  TrackBarAVol->setRange(0, 10000);
  TrackBarAVol->setInvertedAppearance(true);  // 0, full volume, at the top
  TrackBarAVol->setValue(2000);
  TrackBarAVol->setToolTip("80");
  GaugeAVol1 = new TILProgressBar(file, Qt::Vertical);
  GaugeAVol2 = new TILProgressBar(file, Qt::Vertical);
  fileGrid->addWidget(LedAudio, 0, 0);
  fileGrid->addWidget(new QLabel("PlaybackFile", file), 0, 1);
  fileGrid->addWidget(LblPlayFile, 0, 2, 1, 2);
  fileGrid->addWidget(SpBtnOpenA, 1, 0, 1, 2);
  fileGrid->addWidget(SpBtnCloseA, 1, 2);
  fileGrid->addWidget(LblTime, 1, 3);
  fileGrid->addWidget(TrackBarPlayPos, 2, 0, 1, 4);
  fileGrid->addWidget(TrackBarAVol, 0, 4, 3, 1);
  fileGrid->addWidget(GaugeAVol1, 0, 5, 3, 1);
  fileGrid->addWidget(GaugeAVol2, 0, 6, 3, 1);
  top->addWidget(file, 1);

  auto* misc = new QGroupBox("Quillmox", this);
  auto* miscGrid = new QGridLayout(misc);
  SpBtnReset = Button(misc, "SpBtnReset", "Reset");
  SpBtnHelp = Button(misc, "SpBtnHelp", "Help", "OpenHelpFile");
  SpBtnAbout = Button(misc, "SpBtnAbout", "About");
  SpBtnHome = Button(misc, "SpBtnHome", "Home", "View/Hide HomeWebsite");
  CBoxStyle = new QComboBox(misc);
  CBoxStyle->setObjectName("CBoxStyle");
  miscGrid->addWidget(SpBtnReset, 0, 0);
  miscGrid->addWidget(SpBtnHelp, 0, 1);
  miscGrid->addWidget(SpBtnAbout, 1, 0);
  miscGrid->addWidget(SpBtnHome, 1, 1);
  miscGrid->addWidget(new QLabel("Program style", misc), 2, 0);
  miscGrid->addWidget(CBoxStyle, 2, 1);
  top->addWidget(misc);
  root->addLayout(top);

  WebBrowser1 = new QTextBrowser(this);
  WebBrowser1->setObjectName("WebBrowser1");
  WebBrowser1->setMinimumHeight(120);
  WebBrowser1->hide();
  root->addWidget(WebBrowser1, 1);
  root->addStretch();

  auto* bottom = new QGroupBox(this);
  auto* b = new QGridLayout(bottom);
  SpBtnPlay = Button(bottom, "SpBtnPlay", "Play", "Start");
  SpBtnPause = Button(bottom, "SpBtnPause", "Pause");
  SpBtnStop = Button(bottom, "SpBtnStop", "Stop");
  SpBtnRec = Button(bottom, "SpBtnRec", "Rec", "Record");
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
  root->addWidget(bottom);

  // The hidden model of the audio choices.
  CBoxPlay = new QComboBox;
  CBoxRec = new QComboBox;
  CBoxSRate = new QComboBox;
  CBoxBits = new QComboBox;
  CBoxBuffer = new QComboBox;
  for (auto* box : {CBoxPlay, CBoxRec, CBoxSRate, CBoxBits, CBoxBuffer}) box->setParent(this), box->hide();
  CBoxSRate->addItems({"11025", "44100", "48000", "96000", "192000"});
  CBoxBits->addItems({"8", "16", "24", "32"});
  CBoxBuffer->addItems({"512", "1024", "2048"});
  for (auto* box : {CBoxSRate, CBoxBits, CBoxBuffer}) box->setCurrentIndex(1);
  LblVst = new QLabel(this);
  LblVst->hide();

  TimerMess = new QTimer(this);
  TimerMess->setInterval(200);
  TimerProp = new QTimer(this);
  TimerProp->setInterval(50);
  TimerCloseVst = new QTimer(this);
  TimerCloseVst->setInterval(100);
  TimerProgress = new QTimer(this);
  TimerProgress->setInterval(50);
  TimerMain.SetInterval(100);
  TimerMain.SetResolution(100);

  // Buttons, lists, sliders and timers run their actions as event handlers.
  const auto bind = [this](auto* sender, auto signal, void (TFormMain::*action)()) {
    connect(sender, signal, this, [this, action] { Handle([this, action] { (this->*action)(); }); });
  };
  bind(SpBtnOpenVST, &QPushButton::clicked, &TFormMain::SpBtnOpenVSTClick);
  bind(SpBtnCloeVST, &QPushButton::clicked, &TFormMain::SpBtnCloeVSTClick);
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
  bind(CBoxStyle, &QComboBox::currentIndexChanged, &TFormMain::CBoxStyleChange);
  bind(CBoxPlay, &QComboBox::currentIndexChanged, &TFormMain::CBoxPlayChange);
  bind(CBoxRec, &QComboBox::currentIndexChanged, &TFormMain::CBoxRecChange);
  bind(CBoxSRate, &QComboBox::currentIndexChanged, &TFormMain::CBoxSRateChange);
  bind(CBoxBits, &QComboBox::currentIndexChanged, &TFormMain::CBoxBitsChange);
  bind(CBoxBuffer, &QComboBox::currentIndexChanged, &TFormMain::CBoxBufferChange);
  bind(TrackBarPlayPos, &QSlider::valueChanged, &TFormMain::TrackBarPlayPosChange);
  bind(TrackBarAVol, &QSlider::valueChanged, &TFormMain::TrackBarAVolChange);
  bind(TrackBarRecVol, &QSlider::valueChanged, &TFormMain::TrackBarRecVolChange);
  bind(TimerMess, &QTimer::timeout, &TFormMain::TimerMessTimer);
  bind(TimerProp, &QTimer::timeout, &TFormMain::TimerPropTimer);
  bind(TimerCloseVst, &QTimer::timeout, &TFormMain::TimerCloseVstTimer);
  bind(TimerProgress, &QTimer::timeout, &TFormMain::TimerProgressTimer);
  ILLedPlay->OnClick = [this] { SpBtnPlay->click(); };
  ILLedPause->OnClick = [this] { SpBtnPause->click(); };
  ILLedStop->OnClick = [this] { SpBtnStop->click(); };
  ILLedRec->OnClick = [this] { SpBtnRec->click(); };
  TimerMain.OnTimer = [this](TMultimediaTimer*) { TimerMainTimer(); };
  // Keys reach the window whichever of its controls has the focus (see eventFilter).
  qApp->installEventFilter(this);
}

// The engine's events arrive on the UI thread (its components post them).
void TFormMain::WireEngine() {
  Engine.ALDSAudioPlayer.OnProgress = [this](TSLComponent*, int64_t, int64_t end, int64_t current) {
    Handle([&] {
      TrackBarPlayPos->setMaximum(static_cast<int>(std::min<int64_t>(end, INT32_MAX)));
      TrackBarPlayPos->setValue(static_cast<int>(std::min<int64_t>(current, INT32_MAX)));
    });
  };
  Engine.ALOggPlayer.OnProgress = [this](TSLComponent*, int64_t, int64_t end, int64_t current) {
    Handle([&] {
      TrackBarPlayPos->setMaximum(static_cast<int>(std::min<int64_t>(end, INT32_MAX)));
      TrackBarPlayPos->setValue(PlayingA || Paused ? static_cast<int>(current) : 0);
      iOggCurSamp = current;
      iOggSampCnt = end;
      if ((PlayingA || Paused) && current == end - 2) Engine.ALOggPlayer.Stop();
    });
  };
  Engine.ALDSAudioPlayer.OnStop = [this](TSLComponent*) {
    Handle([this] {
      if (!(Recording || WillRec || PropOKStop || WillCloseApp || ClosingVst)) SpBtnStopClick();
      PlayingA = false;
      Engine.ALDSAudioPlayer.Close();
      Engine.ALDSAudioPlayer.SetCurrentSample(0);
      TrackBarPlayPos->setValue(0);
      PlaybackGaugesZero();
    });
  };
  Engine.ALOggPlayer.OnStop = [this](TSLComponent*) {
    Handle([this] {
      TrackBarPlayPos->setValue(0);
      if (!(Recording || WillRec || PropOKStop || WillCloseApp || ClosingVst)) SpBtnStopClick();
      PlayingA = false;
      Engine.ALOggPlayer.Close();
      iOggCurSamp = 0;
      PlaybackGaugesZero();
    });
  };
  Engine.ALPPMPlayMeter.OnValueChange = [this](TSLComponent*, int channel, double value, double, double max) {
    TILProgressBar* g = channel == 0 ? GaugeAVol1 : GaugeAVol2;
    g->SetRange(0, static_cast<int>(std::lround(max)));
    g->SetPosition(static_cast<int>(std::lround(value)));
  };
  Engine.ALPPMRecMeter.OnValueChange = [this](TSLComponent*, int channel, double value, double, double max) {
    if (!Recording) return;
    TILProgressBar* g = channel == 0 ? GaugeRecVol1 : GaugeRecVol2;
    g->SetRange(0, static_cast<int>(std::lround(max)));
    g->SetPosition(static_cast<int>(std::lround(value)));
  };
  // Component failures are shown, never raised into the UI loop.
  const auto report = [this](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
    handled = true;
    const QString message = QString::fromStdString(text);
    MainThreadExecute(this, true, [this, message] { Message(message); });
  };
  for (TSLComponent* c : std::initializer_list<TSLComponent*>{
           &Engine.ALDSAudioPlayer, &Engine.ALOggPlayer, &Engine.ALVorbisDecompressor,
           &Engine.ALAudioOut, &Engine.ALAudioIn, &Engine.ALWaveLogger,
           &Engine.ALVorbisCompressor, &Engine.ALOggLogger}) {
    c->OnError = report;
  }
}

// ---- small helpers ----

void TFormMain::Handle(const std::function<void()>& action) {
  try {
    action();
  } catch (const TQxAbandon&) {
    // The action was abandoned; the chain that led here ends.
  }
}

void TFormMain::Message(const QString& text) { FDialogs.ShowMessage(text); }

void TFormMain::Pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void TFormMain::SetBusy(bool busy) {
  if (busy == FBusyCursor) return;
  FBusyCursor = busy;
  if (busy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

bool TFormMain::IsAudioExt(const QString& ext) {
  return ext == ".wav" || ext == ".wave" || ext == ".wma" || ext == ".mp3" || ext == ".ogg";
}

bool TFormMain::DsHoldsFile() const { return !Engine.ALDSAudioPlayer.FileName().empty(); }
bool TFormMain::OggHoldsFile() const { return !Engine.ALOggPlayer.FileName().empty(); }

bool TFormMain::IsPlayedFile(const QString& path) const {
  const std::string p = path.toStdString();
  return (!p.empty()) && (Engine.ALDSAudioPlayer.FileName() == p || Engine.ALOggPlayer.FileName() == p);
}

void TFormMain::KillTask() {
  // A recording that was running is never lost: its writer completes the file first.
  if (!Engine.ALWaveLogger.FileName().empty() || !Engine.ALOggLogger.FileName().empty()) {
    Engine.ALAudioIn.SetEnabled(false);
    Engine.ALAudioRecMixer.Stop();
    Engine.ALOggLogger.Close();
    Engine.ALWaveLogger.Close();
  }
  if (KillTaskHook) {
    KillTaskHook();
    throw TQxAbandon{};
  }
  _exit(0);
}

void TFormMain::SelectIn(QComboBox* box, int index, void (TFormMain::*handler)()) {
  if (box->currentIndex() == index) {
    (this->*handler)();
  } else {
    box->setCurrentIndex(index);  // its change handler runs
  }
}

TALVSTHost* TFormMain::Vst2Slot(int number) {
  auto& slot = FVst2Slots.at(static_cast<size_t>(number - 1));
  if (!slot) {
    slot = std::make_unique<TALVSTHost>("ALVST_EffHost" + std::to_string(number));
    slot->SetEnabled(false);
  }
  return slot.get();
}

TALVST3Host* TFormMain::Vst3Slot(int number) {
  auto& slot = FVst3Slots.at(static_cast<size_t>(number - 1));
  if (!slot) {
    slot = std::make_unique<TALVST3Host>("ALVst3EffHost" + std::to_string(number));
    slot->SetBufferSize(2048);
    slot->SetEnabled(false);
  }
  return slot.get();
}

TALVSTBasicHost* TFormMain::CurrentEffect() const {
  if (!LedVST->Active()) return nullptr;
  const int n = Vst3 ? iVst3Nr - 1 : iVst2Nr - 1;
  if (n < 1 || n > kSlots) return nullptr;
  return Vst3 ? static_cast<TALVSTBasicHost*>(FVst3Slots[static_cast<size_t>(n - 1)].get())
              : FVst2Slots[static_cast<size_t>(n - 1)].get();
}

std::string TFormMain::CurrentStyle() const {
  const int i = CBoxStyle->currentIndex();
  return i >= 0 ? kStyles[static_cast<size_t>(i)].name : "";
}

// ---- start-up ----

void TFormMain::FormCreate() {
  const QString exe = QCoreApplication::applicationFilePath();
  sAppDir = QFileInfo(exe).absolutePath();
  sAppName = QFileInfo(exe).fileName();
  std::error_code ec;
  fs::create_directories(TQxPropFile::Folder(), ec);
  CBoxPlay->blockSignals(true);
  CBoxRec->blockSignals(true);
  for (const auto& d : TALAudioDevices::PlaybackDevices()) {
    PlayDeviceNames.push_back(d.Name);
    CBoxPlay->addItem(QString::fromStdString(d.Description));
  }
  for (const auto& d : TALAudioDevices::CaptureDevices()) {
    RecDeviceNames.push_back(d.Name);
    CBoxRec->addItem(QString::fromStdString(d.Description));
  }
  CBoxPlay->setCurrentIndex(CBoxPlay->count() > 0 ? 0 : -1);
  CBoxRec->setCurrentIndex(CBoxRec->count() > 0 ? 0 : -1);
  CBoxPlay->blockSignals(false);
  CBoxRec->blockSignals(false);
  CBoxStyle->blockSignals(true);
  for (const auto& s : kStyles) CBoxStyle->addItem(s.name);
  CBoxStyle->setCurrentIndex(0);
  CBoxStyle->blockSignals(false);
  setStyleSheet(StyleSheet(0));
  ILLedStop->SetActive(true);
  SpBtnStop->setChecked(true);
}

void TFormMain::FormShow() {
  Handle([this] {
    if (CBoxPlay->count() == 0) {
      CBoxPlayChange();
      return;
    }
    ReadPropFile();
    sDirX = TALAudioDevices::ServerInfo();
    Progress = false;
    TimerMess->start();
  });
}

void TFormMain::ReadPropFile() {
  std::vector<std::string> lines;
  ChooseProp = !TQxPropFile::Load(TQxPropFile::Path(), lines);
  LBoxProp.clear();
  for (const auto& l : lines) LBoxProp << QString::fromStdString(l);
  const auto line = [&](size_t i) { return LBoxProp[static_cast<int>(i)].toInt(); };
  SelectIn(CBoxSRate, line(TQxPropFile::kSampleRate), &TFormMain::CBoxSRateChange);
  Pause(20);
  SelectIn(CBoxBits, line(TQxPropFile::kBits), &TFormMain::CBoxBitsChange);
  Pause(20);
  SelectIn(CBoxBuffer, line(TQxPropFile::kBuffer), &TFormMain::CBoxBufferChange);
  Pause(20);
  const auto device = [&](QComboBox* box, int stored, void (TFormMain::*handler)()) {
    if (stored < box->count()) {
      box->blockSignals(true);
      box->setCurrentIndex(stored);
      box->blockSignals(false);
    }
    if (box->currentIndex() < 0 && box->count() > 0) {
      box->blockSignals(true);
      box->setCurrentIndex(0);
      box->blockSignals(false);
    }
    (this->*handler)();
  };
  device(CBoxPlay, line(TQxPropFile::kPlayDevice), &TFormMain::CBoxPlayChange);
  Pause(20);
  device(CBoxRec, line(TQxPropFile::kRecDevice), &TFormMain::CBoxRecChange);
  TrackBarAVol->setValue(line(TQxPropFile::kPlayVolume));
  TrackBarAVolChange();
  TrackBarRecVol->setValue(line(TQxPropFile::kRecVolume));
  TrackBarRecVolChange();
  const int style = line(TQxPropFile::kStyle);
  if (style >= 0 && style < CBoxStyle->count()) CBoxStyle->setCurrentIndex(style);
}

void TFormMain::DirectXWarning() {
  DlgBox = true;
  Message(kSoundServerMissing);
  KillTask();
}

void TFormMain::TimerMessTimer() {
  if (TimerMessTag == 0 && sDirX.empty()) {
    TimerMess->stop();
    DirectXWarning();
  }
  if (TimerMessTag == 0) TimerMessTag = 1;
  if (TimerMessTag == 1 && ChooseProp && !FormProp->isVisible() && !DlgBox) {
    ChooseProp = false;
    DlgBox = true;
    SelectRecordFormat(true);
    Message("Please select audio settings for \"Quillmox\".");
    BtnPropClick();
    if (TimerMessTag == 1) TimerMessTag = 2;
    DlgBox = false;
  }
  if (!ChooseProp && TimerMessTag == 1) TimerMessTag = 2;
  if (TimerMessTag != 2) return;
  TimerMessTag = 0;
  TimerMess->stop();
  SpBtnStopClick();
  SpBtnStop->setChecked(true);
  if (LBoxProp.value(TQxPropFile::kWindowState) == "2") showMaximized();
  SelectRecordFormat(LBoxProp.value(TQxPropFile::kRecFormat) == "0");
  DlgBox = false;
}

// On the timer's own thread: the counters belong to it while it runs; the text goes to the UI.
void TFormMain::TimerMainTimer() {
  if (++imSec == 10) {
    ++iTimeSec;
    imSec = 0;
  }
  const int minutes = iTimeSec / 60, hours = minutes / 60, seconds = iTimeSec - 60 * minutes;
  const QString text = QString("%1:%2:%3.%4")
                           .arg(hours, 2, 10, QChar('0'))
                           .arg(minutes - 60 * hours, 2, 10, QChar('0'))
                           .arg(seconds, 2, 10, QChar('0'))
                           .arg(imSec);
  MainThreadExecute(this, true, [this, text] {
    if (TimerMain.Enabled()) LblTime->setText(text);
  });
}

void TFormMain::ResetTimeDisplay() {
  TrackBarPlayPos->setValue(0);
  LblTime->setText("00:00:00:0");
}

void TFormMain::PlaybackGaugesZero() {
  GaugeAVol1->SetPosition(0);
  GaugeAVol2->SetPosition(0);
}

void TFormMain::RecordGaugesZero() {
  GaugeRecVol1->SetPosition(0);
  GaugeRecVol2->SetPosition(0);
}

// ---- settings ----

void TFormMain::WritePropFile() {
  LBoxProp.clear();
  LBoxProp << TQxPropFile::kHeader << QString::number(CBoxSRate->currentIndex())
           << QString::number(CBoxBits->currentIndex()) << QString::number(CBoxBuffer->currentIndex())
           << QString::number(CBoxPlay->currentIndex()) << QString::number(CBoxRec->currentIndex())
           << (WavePressed ? "0" : "1") << QString::number(CBoxStyle->currentIndex())
           << (isMaximized() ? "2" : "0") << "0" << QString::number(TrackBarAVol->value())
           << QString::number(TrackBarRecVol->value());
  while (LBoxProp.size() < static_cast<int>(TQxPropFile::kLines)) LBoxProp << "0";
  std::vector<std::string> lines;
  for (const auto& l : LBoxProp) lines.push_back(l.toStdString());
  TQxPropFile::Save(TQxPropFile::Path(), lines);
  if (PropPlaying) {
    PropPlaying = false;
    SpBtnPlayClick();
  }
}

void TFormMain::PropertiesOK() {
  if (TimerMain.Enabled()) {
    PropPlaying = true;
    PropOKStop = true;
    SpBtnStopClick();
  } else {
    TimerProp->start();
  }
}

void TFormMain::TimerPropTimer() {
  Progress = true;
  SetBusy(true);
  switch (++TimerPropTag) {
    case 1:
      SelectIn(CBoxPlay, FormProp->CBoxPlay->currentIndex(), &TFormMain::CBoxPlayChange);
      break;
    case 2:
      SelectIn(CBoxRec, FormProp->CBoxRec->currentIndex(), &TFormMain::CBoxRecChange);
      break;
    case 3:
      SelectIn(CBoxSRate, FormProp->CBoxSRate->currentIndex(), &TFormMain::CBoxSRateChange);
      break;
    case 4:
      SelectIn(CBoxBits, FormProp->CBoxBits->currentIndex(), &TFormMain::CBoxBitsChange);
      break;
    case 5:
      SelectIn(CBoxBuffer, FormProp->CBoxBuffer->currentIndex(), &TFormMain::CBoxBufferChange);
      if (!WillCloseApp) {
        if (WillOpenVst && !OpenVstEffDlgFileName.isEmpty() && !LedVST->Active()) {
          WillOpenVst = false;
          Pause(50);
          VstShow();
        } else {
          WillOpenVst = false;
        }
      }
      break;
    default:
      WritePropFile();
      Progress = false;
      SetBusy(false);
      TimerPropTag = 0;
      TimerProp->stop();
      break;
  }
}

// ---- transport ----

void TFormMain::ShowPlaying() {
  SpBtnPlay->setChecked(true);
  SpBtnPause->setChecked(false);
  SpBtnStop->setChecked(false);
  ILLedPlay->SetActive(true);
  ILLedPause->SetActive(false);
  ILLedStop->SetActive(false);
}

void TFormMain::ShowPaused() {
  SpBtnPlay->setChecked(false);
  SpBtnPause->setChecked(true);
  SpBtnStop->setChecked(false);
  ILLedPlay->SetActive(false);
  ILLedPause->SetActive(true);
  ILLedStop->SetActive(false);
}

void TFormMain::ShowStopped() {
  SpBtnPlay->setChecked(false);
  SpBtnPause->setChecked(false);
  SpBtnStop->setChecked(true);
  ILLedPlay->SetActive(false);
  ILLedPause->SetActive(false);
  ILLedStop->SetActive(true);
  ILLedRec->SetActive(false);
}

void TFormMain::SpBtnPlayClick() {
  if (TimerMain.Enabled()) {
    ShowPlaying();
    return;
  }
  if (!sRecFileName.isEmpty() && IsPlayedFile(sRecFileName)) {
    Message(kRecordIsPlayed);
    CloseRec();
    ShowStopped();
    throw TQxAbandon{};
  }
  TimerMain.SetEnabled(true);
  WillRec = false;
  Paused = false;
  if (!sRecFileName.isEmpty() && !Recording) {
    CBoxSRateChange();
    Pause(50);
    CBoxBitsChange();
    Pause(50);
    StartWriters();
    Recording = true;
  }
  if (DsHoldsFile()) {
    Engine.ALAudioSwitch.SetEnabled(true);
    if (Engine.ALDSAudioPlayer.Paused()) {
      Engine.ALDSAudioPlayer.Resume();
    } else {
      Engine.ALDSAudioPlayer.SetCurrentSample(0);
      Engine.ALDSAudioPlayer.Start();
    }
    PlayingA = true;
  }
  if (OggHoldsFile()) {
    Engine.ALOggSwitch.SetEnabled(true);
    if (Engine.ALOggPlayer.Paused()) {
      Engine.ALOggPlayer.Resume();
    } else {
      iOggCurSamp = 0;
      Engine.ALOggPlayer.Start();
    }
    PlayingA = true;
  }
  ShowPlaying();
  if (Recording) ILLedRec->SetActive(true);
}

void TFormMain::SpBtnPauseClick() {
  if (Paused) {
    ShowPaused();
    return;
  }
  if (!TimerMain.Enabled()) {
    ShowStopped();
    return;
  }
  if (!sRecFileName.isEmpty() && Recording) {
    SpBtnPlay->setChecked(true);
    SpBtnRec->setChecked(true);
    SpBtnPause->setChecked(false);
    ILLedPlay->SetActive(true);
    ILLedRec->SetActive(true);
    ILLedPause->SetActive(false);
    Message("Recording in progress");
    return;
  }
  if (LedVST->Active() && Vst3) {
    ShowPlaying();
    Message("VST 3 effect plugin in progress.");
    throw TQxAbandon{};
  }
  TimerMain.SetEnabled(false);
  Paused = true;
  if (PlayingA) {
    if (DsHoldsFile()) Engine.ALDSAudioPlayer.Pause();
    if (OggHoldsFile()) Engine.ALOggPlayer.Pause();
  }
  PlayingA = false;
  Engine.ALAudioSwitch.SetEnabled(false);
  Engine.ALOggSwitch.SetEnabled(false);
  Engine.ALAudioOut.Flush();
  Engine.ALOggLogger.SetEnabled(false);
  Engine.ALWaveLogger.SetEnabled(false);
  ShowPaused();
}

void TFormMain::StopPlayers() {
  Engine.ALAudioSwitch.SetEnabled(false);
  Engine.ALOggSwitch.SetEnabled(false);
  DisablePlayers();
}

// A paused player is resumed first, so that disabling it ends its stream.
void TFormMain::DisablePlayers() {
  if (Engine.ALDSAudioPlayer.Paused()) Engine.ALDSAudioPlayer.Resume();
  if (Engine.ALDSAudioPlayer.Opened()) Engine.ALDSAudioPlayer.Stop();
  if (Engine.ALOggPlayer.Paused()) Engine.ALOggPlayer.Resume();
  if (Engine.ALOggPlayer.Opened()) Engine.ALOggPlayer.Stop();
}

void TFormMain::ReloadEffectIfDue() {
  if (WillOpenVst && !OpenVstEffDlgFileName.isEmpty() && !LedVST->Active()) {
    WillOpenVst = false;
    Pause(50);
    VstShow();
  } else {
    WillOpenVst = false;
  }
}

void TFormMain::SpBtnStopClick() {
  if (TimerMain.Enabled() || Paused) {
    if (LedVST->Active()) {
      WillOpenVst = true;
      ClosingVst = true;
      StopPlayers();
      VstClose();
      throw TQxAbandon{};
    }
    ClosingVst = false;
    TimerMain.SetEnabled(false);
    imSec = 0;
    iTimeSec = 0;
    Paused = false;
    StopPlayers();
    Engine.ALAudioMixer.Stop();
    Engine.ALAudioOut.Flush();
    Engine.ALDSAudioPlayer.SetCurrentSample(0);
    iOggCurSamp = 0;
    ResetTimeDisplay();
    PlaybackGaugesZero();
    RecordGaugesZero();
    PlayingA = false;
    if (PropOKStop) {
      PropOKStop = false;
      if (!WillCloseApp) {
        ReloadEffectIfDue();
        if (!sRecFileName.isEmpty()) {
          Recording = false;
          WillRec = true;
          Engine.ALVorbisCompressor.SetEnabled(false);
          Engine.ALAudioIn.SetEnabled(false);
          Engine.ALAudioRecMixer.Stop();
          Pause(150);
          Engine.ALOggLogger.SetEnabled(false);
          Engine.ALWaveLogger.SetEnabled(false);
          Pause(150);
          // The partly written file goes; the recording restarts into the same name.
          Engine.ALOggLogger.Close();
          Engine.ALWaveLogger.Close();
          std::error_code ec;
          fs::remove(sRecFileName.toStdString(), ec);
        }
        TimerProp->start();
      }
    } else {
      if (!ClosingRec) {
        if (!Engine.ALWaveLogger.FileName().empty() || !Engine.ALOggLogger.FileName().empty()) {
          ClosingRec = true;
          CloseRec();
        } else if (!WillCloseApp && WillOpenA) {
          SpBtnCloseAClick();
        }
      }
      if (!WillCloseApp) ReloadEffectIfDue();
    }
  } else {
    ResetTimeDisplay();
  }
  if (!WillCloseApp) ShowStopped();
  if (WillCloseApp && !ClosingRec) {
    SetBusy(false);
    ReadyClose = true;
    Pause(50);
    BeforeClose();
  }
}

void TFormMain::TrackBarPlayPosChange() {
  if (Engine.ALOggPlayer.Paused()) {
    TrackBarPlayPos->blockSignals(true);
    TrackBarPlayPos->setValue(static_cast<int>(iOggCurSamp));
    TrackBarPlayPos->blockSignals(false);
  }
  if (OggHoldsFile() && TrackBarPlayPos->value() != iOggCurSamp && TimerMain.Enabled()) return;
  if (DoPosChange && DsHoldsFile()) {
    const int64_t want = TrackBarPlayPos->value();
    int64_t c = Engine.ALDSAudioPlayer.CurrentSample();
    if (want < c - 800) {
      Engine.ALDSAudioPlayer.SetCurrentSample(want);
      Engine.ALAudioOut.Flush();
    }
    c = Engine.ALDSAudioPlayer.CurrentSample();
    if (want > c + 800) {
      Engine.ALDSAudioPlayer.SetCurrentSample(want);
      Engine.ALAudioOut.Flush();
    }
  }
}

void TFormMain::TrackBarAVolChange() {
  const int v = TrackBarAVol->value();
  const double gain = (10000 - v) * 0.0001;
  Engine.ALAudioMixer.SetGain(0, gain);
  Engine.ALAudioMixer.SetGain(1, gain);
  TrackBarAVol->setToolTip(QString::number(100 - static_cast<int>(std::lround(v / 100.0))));
}

void TFormMain::TrackBarRecVolChange() {
  const int v = TrackBarRecVol->value();
  Engine.ALAudioRecMixer.SetGain(0, (10000 - v) * 0.0001);
  TrackBarRecVol->setToolTip(QString::number(100 - static_cast<int>(std::lround(v / 100.0))));
}

// ---- audio file ----

void TFormMain::SpBtnOpenAClick() {
  if (Progress) {
    Message(kBusyMessage);
    return;
  }
  DlgBox = true;
  OpenAudioDlgFileName.clear();
  const QString chosen = FDialogs.OpenAudioFile("AudioFiles|*.wav;*.ogg;*.wma;*.mp3;");
  if (!chosen.isEmpty()) OpenAudioPath(chosen);
  DlgBox = false;
}

void TFormMain::OpenAudioPath(const QString& chosen) {
  OpenAudioDlgFileName = chosen;
  if (!QFileInfo::exists(chosen)) {
    OpenAudioDlgFileName.clear();
    Message("File name not exists!");
    return;
  }
  sExt1 = "." + QFileInfo(chosen).suffix().toLower();
  if (!IsAudioExt(sExt1)) {
    OpenAudioDlgFileName.clear();
    Message("The selected file has an invalid file format.");
    return;
  }
  sNewAFile = QFileInfo(chosen).absoluteFilePath();
  sNewExt1 = sExt1;
  WillOpenA = true;
  if (TimerMain.Enabled() || Paused) {
    SpBtnStopClick();
  } else {
    SpBtnCloseAClick();
  }
}

void TFormMain::SpBtnCloseAClick() {
  DisablePlayers();
  Engine.ALAudioMixer.Stop();
  Engine.ALAudioOut.Flush();
  Engine.ALVorbisDecompressor.FlushQueue();
  iOggCurSamp = 0;
  iOggSampCnt = 0;
  Engine.ALDSAudioPlayer.SetFileName("");
  Engine.ALOggPlayer.SetFileName("");
  LedAudio->SetActive(false);
  Pause(100);
  PlaybackGaugesZero();
  OpenAudioDlgFileName.clear();
  sOrigFile.clear();
  sExt1.clear();
  LblPlayFile->clear();
  if (!Recording && !WillRec && !WillOpenA) SpBtnStopClick();
  TrackBarPlayPos->setValue(0);
  if (WillOpenA) {
    WillOpenA = false;
    sOrigFile = sNewAFile;
    sExt1 = sNewExt1;
    sNewAFile.clear();
    sNewExt1.clear();
    Progress = false;
    ConvertToOpen();
  }
}

void TFormMain::ConvertToOpen() {
  Progress = true;
  SetBusy(true);
  if (!IsAudioExt(sExt1)) {
    Message("The selected file has an invalid file format.");
    WillOpenA = false;
    Progress = false;
    SetBusy(false);
    SpBtnCloseAClick();
    return;
  }
  Engine.ALVorbisDecompressor.FlushQueue();
  Engine.ALDSAudioPlayer.SetFileName("");
  Engine.ALDSAudioPlayer.Stop();
  Engine.ALOggPlayer.SetFileName("");
  Engine.ALOggPlayer.Stop();
  Engine.ALAudioMixer.Stop();
  Engine.ALAudioSwitch.SetEnabled(false);
  Engine.ALOggSwitch.SetEnabled(false);
  Pause(50);
  Engine.ALAudioOut.Flush();
  Pause(50);
  const bool ogg = sExt1 == ".ogg";
  if (!ogg) {
    Engine.ALDSAudioPlayer.SetFileName(sOrigFile.toStdString());
    Engine.ALDSAudioPlayer.Open();
  } else {
    Engine.ALOggPlayer.SetFileName(sOrigFile.toStdString());
    Engine.ALOggPlayer.Open();
    iOggCurSamp = 0;
    // The length is known from the open file; the probe needs no progress event for it.
    iOggSampCnt = Engine.ALOggPlayer.Length();
  }
  LblPlayFile->setText(FileNameOnly(sOrigFile));
  LedAudio->SetActive(DsHoldsFile() || OggHoldsFile());
  const bool tooShort = ogg ? iOggSampCnt < 50 : Engine.ALDSAudioPlayer.SamplesCount() < 50000;
  if (tooShort) {
    Progress = false;
    SetBusy(false);
    Message("Audio file is too short");
    SpBtnCloseAClick();
    return;
  }
  Engine.ALAudioMixer.Stop();
  Engine.ALDSAudioPlayer.SetCurrentSample(0);
  iOggCurSamp = 0;
  imSec = 0;
  iTimeSec = 0;
  Progress = false;
  SetBusy(false);
}

// ---- recording ----

void TFormMain::SetRecPressed(bool pressed) {
  SpBtnRec->setChecked(pressed);
}

void TFormMain::ClearRecordChoice() {
  sRecFileName.clear();
  Engine.ALWaveLogger.SetFileName("");
  Engine.ALOggLogger.SetFileName("");
  LblMess->clear();
  SetRecPressed(false);
  ILLedRec->SetActive(false);
}

void TFormMain::KeepOrClearRecordChoice() {
  if (!SaveRecDlgFileName.isEmpty()) {
    SetRecPressed(true);
    ILLedRec->SetActive(true);
  } else {
    ClearRecordChoice();
  }
}

void TFormMain::GiveUpRecord() {
  DlgBox = false;
  CloseRec();
  Progress = false;
  SetBusy(false);
  throw TQxAbandon{};
}

void TFormMain::SpBtnRecClick() {
  if (CBoxRec->currentIndex() < 0) {
    Message(kNoRecordDeviceRec);
    WarnaRecDev = false;
    SaveRecDlgFileName.clear();
    ClearRecordChoice();
    return;
  }
  if (Progress) {
    Message(kBusyMessage);
    KeepOrClearRecordChoice();
    return;
  }
  if (!Engine.ALWaveLogger.FileName().empty() || !Engine.ALOggLogger.FileName().empty()) {
    Message("Recording in progress");
    KeepOrClearRecordChoice();
    return;
  }
  DlgBox = true;
  CloseRec();
  BtnPropClick();
  if (PropCancel) {
    PropCancel = false;
    DlgBox = false;
    Progress = false;
    SetBusy(false);
    SetRecPressed(false);
    throw TQxAbandon{};
  }
  const QString chosen = FDialogs.SaveRecordFile(SaveRecDlgFilter);
  if (chosen.isEmpty()) {
    SetRecPressed(false);
    GiveUpRecord();
  }
  SaveRecDlgFileName = chosen;
  if (QFileInfo::exists(chosen) || QFileInfo::exists(chosen + sRExt)) {
    const auto answer = FDialogs.Ask(QString(TFormDlg::kReplaceQuestion) + FileNameOnly(chosen));
    CancelRec = answer == TFormDlg::Answer::Cancel;
    if (CancelRec) {
      CancelRec = false;
      SaveRecDlgFileName.clear();
      GiveUpRecord();
    }
  }
  sRecFileName = QFileInfo(chosen).suffix().isEmpty() ? chosen + sRExt : chosen;
  DlgBox = false;
  WillRec = true;
  LblMess->setText(FileNameOnly(sRecFileName));
  SetRecPressed(true);
  CBoxSRateChange();
  Pause(50);
  CBoxBitsChange();
  Pause(50);
  if (TimerMain.Enabled()) {
    if (!IsPlayedFile(sRecFileName)) {
      StartWriters();
      WillRec = false;
      Recording = true;
    } else {
      Message(kRecordIsPlayed);
      CBoxSRateChange();
      Pause(50);
      CBoxBitsChange();
      SaveRecDlgFileName.clear();
      GiveUpRecord();
    }
  }
}

void TFormMain::StartWriters() {
  const std::string file = sRecFileName.toStdString();
  if (sRExt == ".ogg") {
    Engine.ALWaveLogger.SetFileName("");
    Engine.ALWaveLogger.SetEnabled(false);
    Pause(50);
    Engine.ALOggLogger.SetFileName(file);
    Engine.ALVorbisCompressor.SetEnabled(true);
    Engine.ALOggLogger.SetEnabled(true);
  } else {
    Engine.ALOggLogger.SetFileName("");
    Engine.ALOggLogger.SetEnabled(false);
    Pause(50);
    Engine.ALWaveLogger.SetFileName(file);
    Engine.ALVorbisCompressor.SetEnabled(false);
    Engine.ALWaveLogger.SetEnabled(true);
  }
  ILLedRec->SetActive(true);
  Pause(100);
  Engine.ALAudioIn.SetEnabled(true);
}

void TFormMain::CloseRec() {
  if (Progress && !ClosingRec) {
    Message(kBusyMessage);
    if (!SaveRecDlgFileName.isEmpty()) {
      SetRecPressed(true);
    } else {
      ClearRecordChoice();
    }
    ILLedRec->SetActive(false);
    return;
  }
  Recording = false;
  WillRec = false;
  if (SaveRecDlgFileName.isEmpty()) {
    ClosingRec = false;
    ClearRecordChoice();
    return;
  }
  if (Engine.ALWaveLogger.FileName().empty() && Engine.ALOggLogger.FileName().empty()) {
    ClosingRec = false;
    SaveRecDlgFileName.clear();
    sRecFileName.clear();
    LblMess->clear();
    SetRecPressed(false);
    ILLedRec->SetActive(false);
    CBoxSRateChange();
    Pause(50);
    CBoxBitsChange();
    return;
  }
  ClosingRec = true;
  Progress = true;
  SetBusy(true);
  Engine.ALAudioIn.SetEnabled(false);
  Engine.ALAudioRecMixer.Stop();
  Pause(200);
  if (!Engine.ALOggLogger.FileName().empty()) Engine.ALOggLogger.Close();
  if (!Engine.ALWaveLogger.FileName().empty()) Engine.ALWaveLogger.Close();
  Pause(200);
  Engine.ALOggLogger.SetEnabled(false);
  Engine.ALWaveLogger.SetEnabled(false);
  Pause(100);
  SaveRecDlgFileName.clear();
  ClearRecordChoice();
  CBoxSRateChange();
  Pause(50);
  CBoxBitsChange();
  Pause(50);
  RecordGaugesZero();
  ClosingRec = false;
  Progress = false;
  SetBusy(false);
  ILLedRec->SetActive(false);
  TimerProgress->start();
  if (WillCloseApp) SpBtnStopClick();
  if (WillOpenA) SpBtnCloseAClick();
}

void TFormMain::TimerProgressTimer() {
  ++TimerProgressTag;
  if (TimerProgressTag <= 4) {
    ProgressBar->SetPosition(25 * TimerProgressTag);
  } else {
    ProgressBar->SetPosition(0);
    TimerProgressTag = 0;
    TimerProgress->stop();
  }
}

// ---- properties ----

void TFormMain::RefillDevices(bool playback) {
  const auto devices = playback ? TALAudioDevices::PlaybackDevices() : TALAudioDevices::CaptureDevices();
  QComboBox* box = playback ? CBoxPlay : CBoxRec;
  auto& names = playback ? PlayDeviceNames : RecDeviceNames;
  bool differ = static_cast<int>(devices.size()) != box->count();
  for (size_t i = 0; !differ && i < devices.size(); ++i) {
    differ = box->itemText(static_cast<int>(i)) != QString::fromStdString(devices[i].Description);
  }
  if (!differ) return;
  box->blockSignals(true);
  box->clear();
  names.clear();
  for (const auto& d : devices) {
    box->addItem(QString::fromStdString(d.Description));
    names.push_back(d.Name);
  }
  box->setCurrentIndex(devices.empty() ? -1 : 0);
  box->blockSignals(false);
  if (playback) {
    CBoxPlayChange();
  } else {
    CBoxRecChange();
  }
}

void TFormMain::BtnPropClick() {
  if (Progress) {
    Message(kBusyMessage);
    return;
  }
  RefillDevices(true);
  RefillDevices(false);
  FormProp->exec();
}

void TFormMain::SelectRecordFormat(bool wave) {
  if (!sRecFileName.isEmpty()) {
    Message("Record file format already selected.");
    FormProp->ShowFormat(WavePressed);
    return;
  }
  WavePressed = wave;
  FormProp->ShowFormat(wave);
  FormProp->Label3->setText(wave ? "Record file format: Wave file" : "Record file format: OggVorbis file");
  SaveRecDlgFilter = wave ? "WaveFiles|*.wav;" : "OggVorbisFiles|*.ogg;";
  sRExt = wave ? ".wav" : ".ogg";
}

void TFormMain::CBoxPlayChange() {
  if (CBoxPlay->currentIndex() < 0) {
    TimerMess->stop();
    std::error_code ec;
    fs::remove(TQxPropFile::Path(), ec);
    Message(kNoPlaybackDevice);
    KillTask();
  }
  Engine.ALAudioMixer.Stop();
  Engine.ALDSAudioPlayer.Stop();
  Engine.ALOggPlayer.Stop();
  Engine.ALAudioOut.SetEnabled(false);
  Engine.ALAudioOut.SetDeviceName(PlayDeviceNames.at(static_cast<size_t>(CBoxPlay->currentIndex())));
  Engine.ALAudioOut.SetEnabled(true);
}

void TFormMain::CBoxRecChange() {
  if (CBoxRec->currentIndex() < 0) {
    TimerMess->stop();
    Message(kNoRecordDeviceProp);
    WarnaRecDev = false;
    return;
  }
  Engine.ALVorbisCompressor.SetEnabled(false);
  Engine.ALAudioIn.SetEnabled(false);
  Engine.ALAudioRecMixer.Stop();
  Engine.ALAudioIn.SetDeviceName(RecDeviceNames.at(static_cast<size_t>(CBoxRec->currentIndex())));
}

void TFormMain::CBoxSRateChange() {
  const int i = CBoxSRate->currentIndex();
  if (i >= 0 && i < 5) iSampleRate = kSampleRates[i];
  const uint32_t rate = !sRecFileName.isEmpty() && sRExt != ".wav" ? 44100 : static_cast<uint32_t>(iSampleRate);
  Engine.ALAudioIn.SetSampleRate(rate);
  Engine.ALAudioRecMixer.AudioFormat().SetSampleRate(rate);
}

void TFormMain::CBoxBitsChange() {
  const int i = CBoxBits->currentIndex();
  if (i >= 0 && i < 4) iBits = kBits[i];
  const uint16_t bits = !sRecFileName.isEmpty() && sRExt != ".wav" ? 16 : static_cast<uint16_t>(iBits);
  Engine.ALAudioIn.SetBits(bits);
  Engine.ALAudioRecMixer.AudioFormat().SetValidBits(bits);
}

void TFormMain::CBoxBufferChange() {
  const int i = CBoxBuffer->currentIndex();
  if (i >= 0 && i < 3) iBufSize = kBufferSizes[i];
  Engine.ALAudioIn.SetBufferSize(static_cast<uint32_t>(iBufSize));
  Engine.ALAudioRecMixer.AudioFormat().SetBufferSize(static_cast<uint32_t>(iBufSize));
}

// ---- effects ----

void TFormMain::VstShow() {
  const std::string path = OpenVstEffDlgFileName.toStdString();
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    LedVST->SetActive(false);
    OpenVstEffDlgFileName.clear();
    Engine.SetEffect(nullptr);
    Message("VST plugin file not exists!");
    return;
  }
  Vst3 = QFileInfo(OpenVstEffDlgFileName).suffix().toLower() == "vst3";
  const int n = Vst3 ? iVst3Nr : iVst2Nr;
  Engine.ALAudioMixer.Stop();
  Pause(50);
  if (n > kSlots) {
    OpenVstEffDlgFileName.clear();
    WillOpenVst = false;
    LedVST->SetActive(false);
    Engine.SetEffect(nullptr);
    SpBtnStopClick();
    Message(Vst3 ? "Unable to load VST 3 plugin file. Please restart Quillmox."
                 : "Unable to load VST 2 plugin file. Please restart Quillmox.");
    return;
  }
  // A plug-in that refuses or throws leaves a clear message, never an unhandled exception.
  bool accepted = false;
  try {
    accepted = Vst3 ? LoadInto(*Vst3Slot(n), path) : LoadInto(*Vst2Slot(n), path);
  } catch (const std::exception&) {
  }
  if (accepted) {
    Pause(50);
    LedVST->SetActive(true);
    LblVst->setText(QString(Vst3 ? "VST3_" : "VST2_") + QString::number(n) + " " +
                    QFileInfo(OpenVstEffDlgFileName).fileName());
    (Vst3 ? iVst3Nr : iVst2Nr) = n + 1;
    return;
  }
  try {
    if (Vst3) {
      Vst3Slot(n)->Editor().Hide();
      Vst3Slot(n)->SetFileName("");  // the VST 3 host stays enabled
    } else {
      UnloadVst2(*Vst2Slot(n));
    }
  } catch (const std::exception&) {
  }
  Engine.ALAudioOut.Flush();
  Engine.SetEffect(nullptr);
  OpenVstEffDlgFileName.clear();
  LedVST->SetActive(false);
  Message(Vst3 ? "Invalid VST3 effect plugin!" : "Invalid VST2 effect plugin!");
}

// Inserts the host, loads the plug-in and shows its editor: true when the effect is usable.
// Failures are reported to the host's handler and taken as a refusal.
template <class Host>
bool TFormMain::LoadInto(Host& host, const std::string& path) {
  host.OnError = [](TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
  Engine.SetEffect(&host);
  host.SetEnabled(true);
  host.SetFileName(path);
  host.Open();
  Pause(100);
  return host.Opened() && host.Editor().Available() && host.Editor().Show();
}

void TFormMain::UnloadVst2(TALVSTHost& host) {
  if (host.Editor().Visible()) host.Editor().Hide();
  host.SetFileName("");
  host.SetEnabled(false);
}

void TFormMain::VstClose() {
  if (!LedVST->Active() || Closing) return;
  Closing = true;
  const int n = (Vst3 ? iVst3Nr : iVst2Nr) - 1;
  if (Vst3) {
    Vst3Slot(n)->Editor().Hide();  // the plug-in stays instantiated in its retired slot
  } else {
    UnloadVst2(*Vst2Slot(n));
  }
  Engine.SetEffect(nullptr);
  Pause(50);
  Closing = false;
  LedVST->SetActive(false);
  if (ClosingVst) TimerCloseVst->start();
}

void TFormMain::VstDestroy() {
  // The process ends right after: nothing is closed, the slots are only forgotten (kept
  // aside, so that a window that outlives this step still frees them with itself).
  for (auto& s : FVst2Slots) {
    if (s) FRetired.push_back(std::move(s));
  }
  for (auto& s : FVst3Slots) {
    if (s) FRetired.push_back(std::move(s));
  }
}

void TFormMain::SpBtnOpenVSTClick() {
  const QString chosen = FDialogs.OpenPluginFile("VST Plugin|*.so;*.vst3;");
  if (chosen.isEmpty()) return;
  OpenVstEffDlgFileName = chosen;
  if (TimerMain.Enabled() || Paused) {
    WillOpenVst = true;
    SpBtnStopClick();
    return;
  }
  if (LedVST->Active()) {
    VstClose();
    Pause(200);
  }
  VstShow();
}

void TFormMain::SpBtnCloeVSTClick() {
  WillOpenVst = false;
  if (LedVST->Active()) VstClose();
}

void TFormMain::TimerCloseVstTimer() {
  if (++TimerCloseVstTag < 4) return;
  TimerCloseVstTag = 0;
  TimerCloseVst->stop();
  if (PropVstStop) {
    PropVstStop = false;
    ClosingVst = false;
    PropertiesOK();
  } else {
    ClosingVst = false;
    SpBtnStopClick();
  }
}

// ---- misc ----

void TFormMain::HideWebView() {
  CloseWeb = true;
  FormAbout->CloseWeb = true;
  WebBrowser1->clear();
  FormAbout->exec();
  CloseWeb = false;
}

void TFormMain::SpBtnAboutClick() {
  DlgBox = true;
  FormAbout->exec();
  DlgBox = false;
}

void TFormMain::SpBtnHomeClick() {
  if (WebBrowser1->isVisible()) {
    HideWebView();
  } else {
    WebBrowser1->setHtml(kHomePageHtml);
    WebBrowser1->show();
  }
}

void TFormMain::SpBtnResetClick() {
  if (WebBrowser1->isVisible()) HideWebView();
  TrackBarAVol->setValue(2000);
  TrackBarAVolChange();
  TrackBarRecVol->setValue(2000);
  TrackBarRecVolChange();
}

void TFormMain::SpBtnHelpClick() { FDialogs.OpenDocument(sAppDir + "/QuillmoxQuickStart.pdf"); }

void TFormMain::SpBtnHelp2Click() { Message(kEffectHelp); }

void TFormMain::CBoxStyleChange() {
  const int i = CBoxStyle->currentIndex();
  if (i >= 0 && i < static_cast<int>(kStyles.size())) setStyleSheet(StyleSheet(i));
}

// ---- shutdown ----

void TFormMain::SpBtnCloseClick() { BeforeClose(); }

void TFormMain::BeforeClose() {
  if (Progress) {
    if (FDialogs.Ask(TFormDlg::kBusyQuestion) == TFormDlg::Answer::OK) {
      Progress = false;
      SetBusy(false);
      KillTask();
    }
    return;
  }
  if (ReadyClose) {
    Pause(50);
    VstDestroy();
    Pause(100);
    Engine.ALAudioMixer.Stop();
    Engine.ALDSAudioPlayer.Stop();
    Engine.ALOggPlayer.Stop();
    Engine.ALVorbisCompressor.SetEnabled(false);
    Engine.ALAudioRecMixer.Stop();
    Engine.ALAudioIn.SetEnabled(false);
    Engine.ALPPMPlayMeter.OnValueChange = nullptr;
    Engine.ALPPMRecMeter.OnValueChange = nullptr;
    Engine.ALVorbisDecompressor.SetEnabled(false);
    Engine.ALAudioOut.SetEnabled(false);
    Engine.ALOggLogger.SetEnabled(false);
    Engine.ALWaveLogger.SetEnabled(false);
    TimerMain.SetEnabled(false);
    for (QTimer* t : {TimerMess, TimerProp, TimerCloseVst, TimerProgress}) t->stop();
    Pause(50);
    KillTask();
  }
  WillCloseApp = true;
  WritePropFile();
  SpBtnStopClick();
}

void TFormMain::closeEvent(QCloseEvent* event) {
  event->ignore();  // the process ends through the shutdown chain, or the window stays
  Handle([this] {
    if (ReadyClose) KillTask();
    BeforeClose();
  });
}

// ---- keys ----

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Up and Down on a volume slider step it by 2 %, Up louder.
    if (event->type() == QEvent::KeyPress && (watched == TrackBarAVol || watched == TrackBarRecVol) &&
        (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
      auto* slider = static_cast<QSlider*>(watched);
      slider->setValue(slider->value() + (key->key() == Qt::Key_Up ? -200 : 200));
      return true;
    }
    // Keys that reach the main window, whichever of its controls has the focus.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && widget->window() == this && widget == QApplication::focusWidget() && widget != this) {
      if (event->type() == QEvent::KeyPress) {
        keyPressEvent(key);
      } else {
        keyReleaseEvent(key);
      }
      return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TFormMain::keyPressEvent(QKeyEvent* event) {
  Handle([&] {
    const int k = event->key();
    if (k == Qt::Key_Return || k == Qt::Key_Enter) {
      SpBtnPlayClick();
      ShowPlaying();
    }
    const auto pauseKey = [this] {
      if (!SpBtnPlay->isChecked()) return;
      if (Recording) {
        ShowPlaying();
        Message("Recording in progress");
      } else {
        SpBtnPauseClick();
        ShowPaused();
      }
    };
    if (k == Qt::Key_Pause) pauseKey();
    if (k == Qt::Key_MediaTogglePlayPause || k == Qt::Key_MediaPlay) {
      if (SpBtnStop->isChecked() || SpBtnPause->isChecked()) {
        SpBtnPlayClick();
        ShowPlaying();
      } else if (SpBtnPlay->isChecked()) {
        pauseKey();
      }
    }
    if (k == Qt::Key_Control) DoPosChange = true;
    if (k == Qt::Key_F1) SpBtnHelpClick();
    if (k == Qt::Key_Escape) KillTask();
  });
}

void TFormMain::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Control) DoPosChange = false;
}

}  // namespace qx
