// The main window, for real: Xvfb with the xcb platform, a private PulseAudio server with a
// null sink, real players, writers and plug-ins. Only message boxes and file dialogs are
// answered by the test (ScriptedDialogs), and the process end is recorded instead of done.
#include <gtest/gtest.h>

#include <QApplication>
#include <QToolButton>
#include <QMenu>
#include <QDropEvent>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTableWidget>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <set>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "FakePointer.h"
#include "FaultEnv.h"
#include "PulseServer.h"
#include "TFormAnalyse.h"
#include "TFormMain.h"
#include "TFormParams.h"
#include "TFormPlugins.h"
#include "TQxPreferences.h"
#include "TALAudioDevices.h"
#include <QListWidget>
#include "TSpectrumView.h"
#include "TFormProp.h"
#include "TQtNativeWindows.h"
#include "TQxPropFile.h"
#include "TQxStyles.h"
#include "TestHelpers.h"


using namespace qx;
using namespace std::chrono_literals;

namespace {

struct ScriptedDialogs : IQxDialogs {
  QStringList messages, questions, documents;
  std::deque<QString> audioFiles, recordFiles, pluginFiles;
  std::deque<TFormDlg::Answer> answers;
  void ShowMessage(const QString& text) override { messages << text; }
  TFormDlg::Answer Ask(const QString& text) override {
    questions << text;
    if (answers.empty()) return TFormDlg::Answer::OK;
    const auto a = answers.front();
    answers.pop_front();
    return a;
  }
  static QString Take(std::deque<QString>& q) {
    if (q.empty()) return {};
    QString s = q.front();
    q.pop_front();
    return s;
  }
  QString OpenAudioFile(const QString&) override { return Take(audioFiles); }
  QString SaveRecordFile(const QString&) override { return Take(recordFiles); }
  QString OpenPluginFile(const QString&) override { return Take(pluginFiles); }
  QString OpenPresetFile(const QString& filter, const QString& folder) override {
    presetAsks << filter + " in " + folder;
    return Take(presetFiles);
  }
  QString SavePresetFile(const QString& filter, const QString& folder) override {
    presetAsks << filter + " in " + folder;
    return Take(presetFiles);
  }
  QString SaveExportFile(const QString&) override { return Take(exportFiles); }
  QStringList presetAsks;
  std::deque<QString> presetFiles, exportFiles;
  bool OpenDocument(const QString& path) override {
    documents << path;
    return viewerFound;
  }
  bool viewerFound = true;
};

void Pump(std::chrono::milliseconds ms) {
  const auto end = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
}

template <class Pred>
bool PumpUntil(Pred done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// A stereo 16-bit sine file of `seconds` at 44.1 kHz, silent after `toneSeconds` if given.
std::string SineWav(const std::string& path, double seconds, double toneSeconds = -1) {
  const auto frames = static_cast<uint32_t>(seconds * 44100);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + frames * 4);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(16);
  f.write("data", 4);
  u32(frames * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const bool tone = toneSeconds < 0 || i < toneSeconds * 44100;
    const auto s = static_cast<int16_t>(tone ? 8000 * std::sin(i * 2 * M_PI * 440 / 44100) : 0);
    u16(static_cast<uint16_t>(s));
    u16(static_cast<uint16_t>(s));
  }
  return path;
}

// A WAV file whose RIFF and data sizes agree with its length: the recording is whole.
bool WholeWav(const std::string& path, uint32_t& dataBytes) {
  const auto bytes = qx::testing::ReadFile(path);
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return false;
  uint32_t riff;
  std::memcpy(&riff, bytes.data() + 4, 4);
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      dataBytes = size;
      return riff + 8 == bytes.size() && pos + 8 + size + (size & 1) == bytes.size();
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

// The time display in tenths of a second ("00:00:00:0" after a reset).
int Tenths(const QString& text) {
  const QStringList p = QString(text).replace('.', ':').split(':');
  if (p.size() != 4) return -1;
  return ((p[0].toInt() * 60 + p[1].toInt()) * 60 + p[2].toInt()) * 10 + p[3].toInt();
}

std::string Plugin(const std::string& name) { return std::string(QX_PLUGIN_DIR) + "/" + name + ".so"; }

// One main window per test, as the program makes it, with the start-up finished.
class MainWindow : public ::testing::Test {
 protected:
  static inline qx::testing::PulseServer* pulse = nullptr;
  static void SetUpTestSuite() { pulse = new qx::testing::PulseServer; }
  static void TearDownTestSuite() {
    delete pulse;
    pulse = nullptr;
  }

  void SetUp() override {
    QX_REQUIRE(pulse->Ok(), "the private PulseAudio server did not start");
    setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  }
  void TearDown() override { form.reset(); }

  // Writes a settings file first when `lines` is given.
  void Start(const std::vector<std::string>* lines = nullptr, bool answerFirstRun = true) {
    if (lines) {
      std::filesystem::create_directories(TQxPropFile::Folder());
      TQxPropFile::Save(TQxPropFile::Path(), *lines);
    }
    form = std::make_unique<TFormMain>(dialogs);
    form->KillTaskHook = [this] { ++killed; };
    form->show();
    if (answerFirstRun) AnswerProperties(true);
    form->FormShow();
    PumpUntil([&] { return !form->TimerMess->isActive(); }, 5s);
  }
  // The next modal properties dialog is answered with OK (or Cancel) once it shows.
  void AnswerProperties(bool ok) {
    auto* poll = new QTimer(form.get());  // goes with the window
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [this, ok, poll, tries] {
      if (form && form->FormProp->isVisible()) {
        poll->stop();
        poll->deleteLater();
        (ok ? form->FormProp->SpBtnOK : form->FormProp->SpBtnCancel)->click();
      } else if (++*tries > 250) {
        poll->stop();
        poll->deleteLater();
      }
    });
    poll->start(20);
  }
  void Open(const std::string& path) {
    dialogs.audioFiles.push_back(QString::fromStdString(path));
    form->SpBtnOpenA->click();
  }
  // A tone of `seconds` played through the test gain made to fail (`fault` after `after`
  // blocks), with a recording into `rec` running.
  void PlayAndRecordThroughFaultyGain(const char* fault, int after, double seconds, const std::string& rec) {
    Open(SineWav(files / "tone.wav", seconds));
    {
      qx::testing::FaultEnv env(fault, after);
      dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
      form->SpBtnOpenVST->click();
    }
    ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
    dialogs.recordFiles.push_back(QString::fromStdString(rec));
    AnswerProperties(true);
    form->SpBtnRec->click();
    form->SpBtnPlay->click();
    ASSERT_TRUE(form->Session.Recording() == TQxSession::TRecording::Writing);
  }
  bool StateShown(bool play, bool pause, bool stop) const {
    return form->SpBtnPlay->isChecked() == play && form->SpBtnPause->isChecked() == pause &&
           form->SpBtnStop->isChecked() == stop && form->ILLedPlay->Active() == play &&
           form->ILLedPause->Active() == pause && form->ILLedStop->Active() == stop;
  }

  qx::testing::TempDir config, files;
  ScriptedDialogs dialogs;
  std::unique_ptr<TFormMain> form;
  int killed = 0;
};

}  // namespace

TEST_F(MainWindow, FirstRunAsksForSettingsThenShowsTheStoppedStateAndWritesTheFileAtClose) {
  Start();
  EXPECT_EQ(form->windowTitle(), "Quillmox");
  ASSERT_GE(dialogs.messages.size(), 1);
  EXPECT_EQ(dialogs.messages.front(), "Please select audio settings for \"Quillmox\".");
  EXPECT_TRUE(StateShown(false, false, true));
  EXPECT_EQ(form->Session.RecordExt(), ".wav");
  EXPECT_FALSE(form->Session.FirstRunPrompt);
  EXPECT_FALSE(std::filesystem::exists(TQxPropFile::Path())) << "defaults are written at close";
  form->SpBtnClose->click();
  EXPECT_EQ(killed, 1);
  std::vector<std::string> lines;
  EXPECT_TRUE(TQxPropFile::Load(TQxPropFile::Path(), lines));
  // The defaults, with the sound server's own default devices (for recording its default
  // source, not the first of the list).
  const auto defaults = TALAudioDevices::Defaults();
  const auto& session = form->Session;
  ASSERT_GE(session.Settings.RecDevice, 0);
  EXPECT_EQ(session.RecDevices[size_t(session.Settings.RecDevice)].Name, defaults.source);
  EXPECT_EQ(session.PlayDevices[size_t(session.Settings.PlayDevice)].Name, defaults.sink);
  auto expected = TQxPropFile::Defaults();
  expected[TQxPropFile::kPlayDevice] = std::to_string(session.Settings.PlayDevice);
  expected[TQxPropFile::kRecDevice] = std::to_string(session.Settings.RecDevice);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(TQxPreferences::Load(TQxPreferences::Path()).RecDeviceName, defaults.source) << "kept by name too";
}

TEST_F(MainWindow, InvalidSettingsFilesAreReplacedAndAValidOneIsApplied) {
  auto good = TQxPropFile::Defaults();
  good[TQxPropFile::kStyle] = "3";
  good[TQxPropFile::kPlayVolume] = "5000";
  good[TQxPropFile::kRecFormat] = "1";
  Start(&good);
  EXPECT_TRUE(dialogs.messages.isEmpty()) << "no first-run prompt for a valid file";
  EXPECT_EQ(form->CurrentStyle(), "NightDark");
  EXPECT_EQ(form->TrackBarAVol->value(), 5000);
  EXPECT_EQ(form->TrackBarAVol->toolTip(), "50");
  EXPECT_EQ(form->Session.RecordExt(), ".ogg");
  EXPECT_NEAR(form->Engine.ALAudioMixer.Gain(0), 0.5, 1e-9);
  form.reset();

  auto wrongCase = good;
  wrongCase[0] = "QUILLMOX110PROPFILE";
  auto notNumber = good;
  notNumber[TQxPropFile::kBits] = "sixteen";
  auto short29 = good;
  short29.pop_back();
  auto long31 = good;
  long31.push_back("0");
  for (auto* bad : {&wrongCase, &notNumber, &short29, &long31}) {
    dialogs.messages.clear();
    Start(bad);
    EXPECT_EQ(dialogs.messages.value(0), "Please select audio settings for \"Quillmox\".");
    EXPECT_EQ(form->CurrentStyle(), "Default");
    form.reset();
  }
}

TEST_F(MainWindow, PlayPausePlayStopAndTheEndOfTheFile) {
  Start();
  const auto wav = SineWav(files / "tone.wav", 2.0);
  Open(wav);
  ASSERT_TRUE(form->LedAudio->Active()) << dialogs.messages.join("|").toStdString();
  EXPECT_EQ(form->LblPlayFile->text(), "tone.wav");

  form->SpBtnPlay->click();
  EXPECT_TRUE(StateShown(true, false, false));
  EXPECT_TRUE(form->TimerMainEnabled());
  ASSERT_TRUE(PumpUntil([&] { return Tenths(form->LblTime->text()) >= 3; }, 3s));
  form->SpBtnPause->click();
  EXPECT_TRUE(StateShown(false, true, false));
  const QString pausedAt = form->LblTime->text();
  Pump(300ms);
  EXPECT_EQ(form->LblTime->text(), pausedAt) << "the clock stands while paused";
  form->ILLedPlay->OnClick();  // a click on the LED is a click on its button
  EXPECT_TRUE(StateShown(true, false, false));
  Pump(200ms);
  EXPECT_GT(Tenths(form->LblTime->text()), Tenths(pausedAt)) << "and goes on from where it was";
  EXPECT_GT(form->TrackBarPlayPos->maximum(), 80000);

  form->SpBtnStop->click();
  EXPECT_TRUE(StateShown(false, false, true));
  EXPECT_EQ(form->LblTime->text(), "00:00:00:0");
  EXPECT_EQ(form->TrackBarPlayPos->value(), 0);

  // Played to its end, the file stops the transport by itself; while it plays, the device
  // never runs dry.
  form->SpBtnPlay->click();
  Pump(600ms);
  const auto underflows = form->Engine.ALAudioOut.Underflows();
  Pump(800ms);
  EXPECT_EQ(form->Engine.ALAudioOut.Underflows(), underflows);
  EXPECT_TRUE(PumpUntil([&] { return StateShown(false, false, true); }, 8s));
}

TEST_F(MainWindow, FilesThatCannotBeOpened) {
  Start();
  struct Case {
    std::string path;
    QString message;
  };
  const Case cases[] = {
      {SineWav(files / "short.wav", 1.0), "Audio file is too short"},
      {files / "missing.wav", "File name not exists!"},
      {SineWav(files / "tone.xyz", 2.0), "The selected file has an invalid file format."},
      // Text named as audio: one message, naming the file and why (not also "too short").
      {files / "notes.mp3", QString::fromStdString("Can't open file : " + (files / "notes.mp3") + " . (not an audio file")},
  };
  std::ofstream(files / "notes.mp3") << std::string(4000, 'x');
  for (const auto& c : cases) {
    dialogs.messages.clear();
    Open(c.path);
    Pump(300ms);
    ASSERT_EQ(dialogs.messages.size(), 1) << c.path << ": " << dialogs.messages.join(" / ").toStdString();
    EXPECT_TRUE(dialogs.messages[0].startsWith(c.message)) << dialogs.messages[0].toStdString();
    EXPECT_FALSE(form->LedAudio->Active()) << c.path;
  }
  // Kinds beyond WAV, WMA, MP3 and Ogg Vorbis open as well.
  const std::string flac = files / "tone.flac";
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i '" + SineWav(files / "src.wav", 2.0) + "' '" + flac + "'").c_str()), 0);
  Open(flac);
  EXPECT_TRUE(form->LedAudio->Active());
  // Capitals in the extension are fine.
  Open(SineWav(files / "LOUD.WAV", 2.0));
  EXPECT_TRUE(form->LedAudio->Active());
}

TEST_F(MainWindow, DroppedFilesOpenAndTheRecentListsOfferThemAgain) {
  Start();
  dialogs.messages.clear();  // the first run's prompt
  const std::string first = SineWav(files / "first.wav", 2.0), second = SineWav(files / "second.wav", 2.0);
  // Qt's own drag events as the window receives them from the X server's drag and drop.
  auto drop = [&](const QUrl& url) {
    QMimeData data;
    data.setUrls({url});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent dropped(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &dropped);
    return true;
  };
  EXPECT_FALSE(drop(QUrl("https://example.net/song.mp3"))) << "only local files are taken";
  ASSERT_TRUE(drop(QUrl::fromLocalFile(QString::fromStdString(first))));
  ASSERT_TRUE(PumpUntil([&] { return form->LedAudio->Active(); }, 3s));
  ASSERT_TRUE(drop(QUrl::fromLocalFile(QString::fromStdString(second))));
  ASSERT_TRUE(PumpUntil([&] { return form->Session.AudioFile() == second; }, 3s));
  // A plug-in dropped loads as the effect.
  ASSERT_TRUE(drop(QUrl::fromLocalFile(QString::fromStdString(Plugin("qxgain")))));
  ASSERT_TRUE(PumpUntil([&] { return form->LedVST->Active(); }, 5s)) << dialogs.messages.join("|").toStdString();
  EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("|").toStdString();

  // The recent lists, newest first, from the preferences; choosing one opens it.
  auto entries = [](QToolButton* button) {
    emit button->menu()->aboutToShow();
    QStringList paths;
    for (QAction* a : button->menu()->actions()) paths << a->data().toString();
    return paths;
  };
  const QStringList audio = entries(form->BtnRecentA);
  ASSERT_EQ(audio.size(), 2);
  EXPECT_EQ(audio[0].toStdString(), second);
  EXPECT_EQ(audio[1].toStdString(), first);
  EXPECT_EQ(entries(form->BtnRecentVST), QStringList{QString::fromStdString(Plugin("qxgain"))});
  form->BtnRecentA->menu()->actions()[1]->trigger();
  ASSERT_TRUE(PumpUntil([&] { return form->Session.AudioFile() == first; }, 3s));
  EXPECT_EQ(entries(form->BtnRecentA)[0].toStdString(), first);
}

TEST_F(MainWindow, AFileDraggedFromAnotherProgramOpens) {
  // A real drag between two programs through the X server (XDND): the pointer is moved and
  // pressed as a person would (XTest), the file comes from another process's window.
  Start();
  dialogs.messages.clear();  // the first run's prompt
  const std::string song = SineWav(files / "dragged.wav", 2.0);
  const QRect screen = form->screen()->geometry(), window = form->frameGeometry();
  const QPoint from = window.bottom() + 120 < screen.bottom() ? QPoint(40, window.bottom() + 20)
                                                               : QPoint(screen.right() - 100, screen.bottom() - 100);
  QProcess source;
  source.start(QCoreApplication::applicationDirPath() + "/qx_drag_source",
               {QString::fromStdString(song), QString::number(from.x()), QString::number(from.y())});
  ASSERT_TRUE(PumpUntil([&] { return source.canReadLine() || source.state() == QProcess::NotRunning; }, 10s));
  ASSERT_EQ(source.readLine().trimmed(), "ready") << source.readAllStandardError().toStdString();
  TFakePointer pointer;
  ASSERT_TRUE(pointer.Open());
  auto pointerTo = [&](QPoint p) {
    pointer.MoveTo(p.x(), p.y());
    Pump(40ms);
  };
  const QPoint start = from + QPoint(40, 40), target = form->mapToGlobal(form->rect().center());
  pointerTo(start);
  pointer.Button(true);
  Pump(200ms);
  for (int step = 1; step <= 12; ++step) pointerTo(start + (target - start) * step / 12);
  Pump(200ms);
  pointer.Button(false);
  EXPECT_TRUE(PumpUntil([&] { return source.state() == QProcess::NotRunning; }, 10s));
  if (source.state() != QProcess::NotRunning) source.kill();
  source.waitForFinished(2000);
  EXPECT_TRUE(source.exitStatus() == QProcess::NormalExit && source.exitCode() == 0)
      << "the drop was not taken: " << source.readAllStandardOutput().toStdString() << source.readAllStandardError().toStdString();
  ASSERT_TRUE(PumpUntil([&] { return form->Session.AudioFile() == song; }, 3s))
      << "open: " << form->Session.AudioFile() << "; " << dialogs.messages.join("|").toStdString();
  EXPECT_TRUE(form->LedAudio->Active());
}

TEST_F(MainWindow, ThePluginBrowserScansAsideSearchesAndLoadsWhatIsChosen) {
  Start();
  dialogs.messages.clear();  // the first run's prompt
  const std::string folder = files / "plugins";
  std::filesystem::create_directories(folder);
  for (const char* m : {"qxgain", "qxcrashentry", "qxhangentry"}) {
    std::filesystem::copy_file(Plugin(m), folder + "/" + m + ".so");
  }
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(files / "cache"));
  const qx::testing::FaultEnv sameCrashInEveryBuild("none");
  TFormPlugins* browser = form->FormPlugins;
  browser->Folders = {QString::fromStdString(folder)};
  browser->ScanTimeout = 2;
  form->SpBtnBrowseVST->click();
  // The scan runs in a process of its own: the window goes on while a module hangs.
  EXPECT_TRUE(browser->isVisible());
  EXPECT_TRUE(browser->Scanning());
  ASSERT_TRUE(PumpUntil([&] { return !browser->Scanning(); }, 20s));
  ASSERT_EQ(browser->Table->rowCount(), 3) << browser->LblStatus->text().toStdString();
  int gain = -1, crash = -1;
  for (int row = 0; row < 3; ++row) {
    if (browser->PathOf(row).endsWith("qxgain.so")) gain = row;
    if (browser->PathOf(row).endsWith("qxcrashentry.so")) crash = row;
  }
  ASSERT_GE(gain, 0);
  ASSERT_GE(crash, 0);
  EXPECT_EQ(browser->Table->item(gain, TFormPlugins::kName)->text(), "Quillmox Test Gain");
  EXPECT_EQ(browser->Table->item(gain, TFormPlugins::kStatus)->text(), "ok");
  EXPECT_TRUE(browser->Table->item(crash, TFormPlugins::kStatus)->text().contains("crashed"));
  // The search keeps what matches in any column.
  browser->EditSearch->setText("test gain");
  for (int row = 0; row < 3; ++row) EXPECT_EQ(browser->Table->isRowHidden(row), row != gain) << row;
  browser->EditSearch->clear();
  // A module that failed is not loaded; a good one loads as Open would load it.
  emit browser->Table->cellDoubleClicked(crash, 0);
  EXPECT_FALSE(form->LedVST->Active());
  EXPECT_TRUE(browser->LblStatus->text().contains("cannot be used"));
  // A folder of the person's own (here a package's folder linked in) is added, kept in the
  // preferences and looked in at once; removed, its plug-ins go from the list.
  const std::string package = files / "package", own = files / "own";
  std::filesystem::create_directories(package);
  std::filesystem::create_directories(own);
  std::filesystem::copy_file(Plugin("qxdelay"), package + "/qxdelay.so");
  std::filesystem::create_symlink(package, own + "/linked");
  browser->ChooseFolder = [&] { return QString::fromStdString(own); };
  browser->BtnAddFolder->click();
  ASSERT_EQ(browser->ListFolders->count(), 1);
  EXPECT_EQ(TQxPreferences::Load(TQxPreferences::Path()).PluginFolders, std::vector<std::string>{own});
  ASSERT_TRUE(PumpUntil([&] { return !browser->Scanning(); }, 20s));
  ASSERT_EQ(browser->Table->rowCount(), 4) << browser->LblStatus->text().toStdString();
  bool delay = false;
  for (int row = 0; row < 4; ++row) delay = delay || browser->PathOf(row).contains("qxdelay.so");
  EXPECT_TRUE(delay);
  browser->ListFolders->setCurrentRow(0);
  browser->BtnRemoveFolder->click();
  EXPECT_EQ(browser->ListFolders->count(), 0);
  ASSERT_TRUE(PumpUntil([&] { return !browser->Scanning(); }, 20s));
  ASSERT_EQ(browser->Table->rowCount(), 3);
  for (int row = 0; row < 3; ++row) {
    if (browser->PathOf(row).endsWith("qxgain.so")) gain = row;
  }
  // Every column in view at the dialog's width.
  int columns = 0;
  for (int c = 0; c < TFormPlugins::kColumns; ++c) columns += browser->Table->columnWidth(c);
  EXPECT_LE(columns - browser->Table->columnWidth(TFormPlugins::kStatus), browser->Table->viewport()->width());
  emit browser->Table->cellDoubleClicked(gain, 0);
  ASSERT_TRUE(PumpUntil([&] { return form->LedVST->Active(); }, 5s)) << dialogs.messages.join("|").toStdString();
  EXPECT_FALSE(browser->isVisible()) << "Browse closes once the chosen effect is in";
  // A/B on the loaded effect: the switches reach its host, the match shows its figures.
  form->BtnBypass->click();
  ASSERT_NE(form->Session.CurrentEffect(), nullptr);
  EXPECT_TRUE(form->Session.CurrentEffect()->AB().Bypassed());
  form->ChkMatch->click();
  EXPECT_TRUE(form->Session.CurrentEffect()->AB().LoudnessMatch());
  EXPECT_TRUE(form->LblLoudness->text().startsWith("A ")) << form->LblLoudness->text().toStdString();
  form->BtnBypass->click();
  EXPECT_FALSE(form->Session.CurrentEffect()->AB().Bypassed());
  qunsetenv("XDG_CACHE_HOME");
}

TEST_F(MainWindow, TheEffectsProgramsAndPresetsAreChosenLoadedAndSaved) {
  // The person's own VST 3 presets live under the home folder: a fresh one for this test.
  const QByteArray home = qgetenv("HOME");
  qputenv("HOME", QByteArray::fromStdString(files / "home"));
  Start();
  dialogs.messages.clear();
  auto effect = [&] { return form->Session.CurrentEffect(); };
  auto gain = [&] { return effect()->ListParameters().at(0).normalized; };

  // A VST 2 effect (in its own process): its programs, the current one shown.
  dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  ASSERT_EQ(form->CBoxProgram->count(), 3);
  EXPECT_EQ(form->CBoxProgram->itemText(1), "Program 2");
  EXPECT_EQ(form->CBoxProgram->currentIndex(), 0);
  emit form->CBoxProgram->activated(1);
  EXPECT_EQ(effect()->Programs().current, 1);
  EXPECT_EQ(form->CBoxProgram->currentIndex(), 1);

  // Saved as a file of the chosen kind, changed, and loaded back.
  std::string why;
  ASSERT_TRUE(effect()->SetParameter("0", "0.25n", why)) << why;
  dialogs.presetFiles.push_back(QString::fromStdString(files / "quarter.fxp"));
  form->SpBtnSavePreset->click();
  ASSERT_TRUE(std::filesystem::exists(files / "quarter.fxp")) << dialogs.messages.join("|").toStdString();
  EXPECT_TRUE(dialogs.presetAsks.value(0).contains("*.fxb")) << dialogs.presetAsks.value(0).toStdString();
  ASSERT_TRUE(effect()->SetParameter("0", "0.9n", why)) << why;
  dialogs.presetFiles.push_back(QString::fromStdString(files / "quarter.fxp"));
  form->SpBtnLoadPreset->click();
  EXPECT_NEAR(gain(), 0.25, 1e-6);
  // A file that is no preset: said, and the effect keeps its settings.
  std::ofstream(files / "text.fxp") << "not a preset";
  dialogs.presetFiles.push_back(QString::fromStdString(files / "text.fxp"));
  form->SpBtnLoadPreset->click();
  ASSERT_EQ(dialogs.messages.size(), 1);
  EXPECT_TRUE(dialogs.messages[0].startsWith("The preset " + QString::fromStdString(files / "text.fxp") + " was not loaded: "))
      << dialogs.messages[0].toStdString();
  EXPECT_NEAR(gain(), 0.25, 1e-6);

  // A VST 3 effect: saving offers its folder in the standard place, and what is saved there is
  // listed and chosen like a program.
  qx::testing::TempDir bundles;
  dialogs.pluginFiles.push_back(QString::fromStdString(qx::testing::TestBundle(bundles, "qx3split", "Gain Three")));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  EXPECT_EQ(form->CBoxProgram->count(), 0);
  const std::string folder = files / "home/.vst3/presets/Quillmox Tests/QxTest3 Gain/";
  ASSERT_TRUE(effect()->SetParameter("Gain", "0.75n", why)) << why;
  dialogs.presetAsks.clear();
  dialogs.presetFiles.push_back(QString::fromStdString(folder + "Loud.vstpreset"));
  form->SpBtnSavePreset->click();
  EXPECT_EQ(dialogs.presetAsks.value(0), QString::fromStdString("VST 3 preset|*.vstpreset; in " + folder));
  ASSERT_TRUE(std::filesystem::exists(folder + "Loud.vstpreset")) << dialogs.messages.join("|").toStdString();
  ASSERT_EQ(form->CBoxProgram->count(), 1);
  EXPECT_EQ(form->CBoxProgram->itemText(0), "Loud");
  ASSERT_TRUE(effect()->SetParameter("Gain", "0.25n", why)) << why;
  emit form->CBoxProgram->activated(0);
  EXPECT_NEAR(gain(), 0.75, 1e-6);
  qputenv("HOME", home);
}

TEST_F(MainWindow, TheSpectrumShowsTheToneBeforeAndAfterTheEffectAndGivesWayToTheHomePage) {
  Start();
  Open(SineWav(files / "tone.wav", 6.0, 2.5));  // 440 Hz, then silence
  dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  EXPECT_FALSE(form->Spectrum->Running()) << "nothing to show before Play";
  form->SpBtnPlay->click();
  ASSERT_TRUE(PumpUntil([&] { return form->Spectrum->PeakFrequency(true) > 0; }, 5s));
  Pump(500ms);
  const double bin = 44100.0 / TSpectrumView::kFftSize;
  EXPECT_NEAR(form->Spectrum->PeakFrequency(false), 440, bin);
  EXPECT_NEAR(form->Spectrum->PeakFrequency(true), 440, bin);
  EXPECT_TRUE(form->Spectrum->Running());
  EXPECT_TRUE(form->Engine.ALSpectrumOut.Watched());
  // Each frame repaints only what changed: what reached the screen equals the curves drawn
  // afresh (a change of style and back draws everything again), after the tone has ended and
  // its curves have fallen. The effect's editor is put out of the way; the part of the window
  // beyond the screen's edge is not compared.
  ASSERT_TRUE(PumpUntil([&] { return form->TrackBarPlayPos->value() > form->TrackBarPlayPos->maximum() / 2; }, 5s));
  form->SpBtnPause->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->Spectrum->Running(); }, 2s));
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w != form->windowHandle() && w->isVisible()) w->hide();
  }
  Pump(300ms);
  const QRect area = QRect(form->Spectrum->mapToGlobal(QPoint(0, 0)), form->Spectrum->size()) & form->screen()->geometry();
  ASSERT_GT(area.width(), 100);
  const QImage shown = form->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage().convertToFormat(QImage::Format_RGB32);
  const int style = form->CBoxStyle->currentIndex();
  form->CBoxStyle->setCurrentIndex(style == 0 ? 1 : 0);
  Pump(100ms);
  form->CBoxStyle->setCurrentIndex(style);
  Pump(100ms);
  const QImage fresh = form->Spectrum->grab(QRect(QPoint(0, 0), area.size())).toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shown.size(), fresh.size());
  int differ = 0;
  for (int y = 0; y < fresh.height(); ++y) {
    for (int x = 0; x < fresh.width(); ++x) differ += shown.pixel(x, y) != fresh.pixel(x, y);
  }
  EXPECT_EQ(differ, 0) << "pixels left over from earlier frames";
  form->SpBtnPlay->click();
  // The home page appears where the spectrum was, and the spectrum comes back after it.
  const QRect middle = form->Spectrum->geometry();
  form->SpBtnHome->click();
  PumpUntil([&] { return form->WebBrowser1->isVisible(); }, 1s);
  EXPECT_FALSE(form->Spectrum->isVisible());
  EXPECT_FALSE(form->Engine.ALSpectrumOut.Watched()) << "nothing kept for a hidden display";
  EXPECT_EQ(form->WebBrowser1->geometry().top(), middle.top());
  form->SpBtnHome->click();
  ASSERT_TRUE(PumpUntil([&] { return form->Spectrum->isVisible(); }, 2s));
  form->SpBtnStop->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->Spectrum->Running(); }, 3s));
}

TEST_F(MainWindow, RecordingIntoWavWithTheReplaceQuestionAndThePlayedFileGuard) {
  Start();
  const auto wav = SineWav(files / "tone.wav", 4.0);
  Open(wav);
  const std::string rec = files / "take";
  // Rec: properties (OK), then the save dialog; a name without extension gets ".wav".
  dialogs.recordFiles.push_back(QString::fromStdString(rec));
  AnswerProperties(true);
  form->SpBtnRec->click();
  EXPECT_EQ(form->Session.RecordFile(), rec + ".wav");
  EXPECT_EQ(form->Session.Recording(), TQxSession::TRecording::Armed);
  EXPECT_EQ(form->LblMess->text(), "take.wav");
  form->SpBtnPlay->click();
  EXPECT_TRUE(form->Session.Recording() == TQxSession::TRecording::Writing);
  EXPECT_TRUE(form->ILLedRec->Active());
  Pump(1500ms);
  form->SpBtnStop->click();
  EXPECT_FALSE(form->Session.Recording() == TQxSession::TRecording::Writing);
  EXPECT_TRUE(form->Session.RecordFile().empty());
  uint32_t data = 0;
  EXPECT_TRUE(WholeWav(rec + ".wav", data));
  EXPECT_GT(data, 44100u * 4 / 2) << "at least half a second recorded";
  EXPECT_TRUE(PumpUntil([&] { return !form->TimerProgress->isActive(); }, 2s));

  // The same name again: the replace question, answered Cancel, chooses nothing.
  dialogs.recordFiles.push_back(QString::fromStdString(rec + ".wav"));
  dialogs.answers.push_back(TFormDlg::Answer::Cancel);
  AnswerProperties(true);
  form->SpBtnRec->click();
  ASSERT_EQ(dialogs.questions.size(), 1);
  EXPECT_EQ(dialogs.questions[0], "File name already exists! Do you want to replace existing file take.wav");
  EXPECT_TRUE(form->Session.RecordFile().empty());
  EXPECT_FALSE(form->SpBtnRec->isChecked());

  // Recording into the file being played is refused when Play is pressed.
  dialogs.messages.clear();
  dialogs.recordFiles.push_back(QString::fromStdString(wav));
  dialogs.answers.push_back(TFormDlg::Answer::OK);
  AnswerProperties(true);
  form->SpBtnRec->click();
  form->SpBtnPlay->click();
  EXPECT_TRUE(dialogs.messages.contains(
      "Record file is opened in the audio player. Quillmox is unable to overwrite an opened file."));
  EXPECT_FALSE(form->TimerMainEnabled());
  EXPECT_TRUE(form->Session.RecordFile().empty());
}

TEST_F(MainWindow, EffectsLoadRejectReloadAfterStopAndRunOutOfSlots) {
  Start();
  form->Session.EffectsInOwnProcess = false;  // the slots are the in-process hosting's
  // A VST 2 effect with an editor: slot 1.
  dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  EXPECT_EQ(form->LblVst->text(), "VST2_1 qxgain.so");
  EXPECT_EQ(form->LblVstCaption->text(), "Quillmox Test Gain (VST 2)");  // beside the LED
  EXPECT_EQ(form->Session.NextSlot("VST 2"), 2);

  // Stop while playing closes it and, about 400 ms later, loads it again into slot 2.
  Open(SineWav(files / "tone.wav", 3.0));
  form->SpBtnPlay->click();
  Pump(300ms);
  form->SpBtnStop->click();
  EXPECT_FALSE(form->LedVST->Active());
  ASSERT_TRUE(PumpUntil([&] { return form->LedVST->Active(); }, 3s));
  EXPECT_EQ(form->LblVst->text(), "VST2_2 qxgain.so");
  EXPECT_TRUE(StateShown(false, false, true));

  // An effect without an editor loads, its parameters as its view; the Editor button stays off.
  dialogs.messages.clear();
  dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxchunks")));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  EXPECT_TRUE(form->FormParams->isVisible());
  EXPECT_FALSE(form->SpBtnEditor->isEnabled());
  EXPECT_TRUE(form->SpBtnParams->isEnabled());
  EXPECT_FALSE(form->FormParams->Rows().empty());
  form->SpBtnCloeVST->click();
  form->FormParams->hide();
  EXPECT_EQ(form->Session.NextSlot("VST 2"), 4);

  // Not a plug-in of the kind: rejected, the slot stays free.
  // The message's first line is the one the program always showed; the second says why.
  struct Reject {
    std::string path;
    QString message;
    QString reason;
  };
  const Reject rejects[] = {
      {std::string(QX_PLUGIN_DIR) + "/qx3noview.so", "Invalid VST2 effect plugin!",
       "qx3noview.so is not a VST 2 plug-in: it exports neither main nor VSTPluginMain."},
  };
  for (const auto& r : rejects) {
    dialogs.messages.clear();
    dialogs.pluginFiles.push_back(QString::fromStdString(r.path));
    form->SpBtnOpenVST->click();
    EXPECT_EQ(dialogs.messages.value(0).section('\n', 0, 0), r.message) << r.path;
    EXPECT_TRUE(dialogs.messages.value(0).section('\n', 1).contains(r.reason)) << dialogs.messages.value(0).toStdString();
    EXPECT_EQ(form->Session.NextSlot("VST 2"), 4) << r.path;
    EXPECT_FALSE(form->LedVST->Active());
    EXPECT_EQ(form->LblVstCaption->text(), "VST-EffectPlugin");
  }

  // VST 3 modules, from a bundle folder: each load takes the next slot until all 30 are used.
  qx::testing::TempDir bundles;
  const auto bundle = [&](const std::string& module, const std::string& name) {
    return qx::testing::TestBundle(bundles, module, name);
  };
  const auto gain3 = bundle("qx3split", "Gain Three");
  const auto noView3 = bundle("qx3noview", "No View");
  dialogs.messages.clear();
  dialogs.pluginFiles.push_back(QString::fromStdString(noView3));
  form->SpBtnOpenVST->click();
  EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("|").toStdString();
  EXPECT_TRUE(form->FormParams->isVisible()) << "a VST 3 effect without a view shows its parameters";
  form->SpBtnCloeVST->click();
  form->FormParams->hide();
  EXPECT_EQ(form->Session.NextSlot("VST 3"), 2);
  for (int i = 2; i <= 30; ++i) {
    dialogs.pluginFiles.push_back(QString::fromStdString(gain3));
    form->SpBtnOpenVST->click();
    ASSERT_TRUE(form->LedVST->Active()) << i << " " << dialogs.messages.join("|").toStdString();
    EXPECT_EQ(form->LblVst->text(), QString("VST3_%1 Gain Three.vst3").arg(i));
    form->SpBtnCloeVST->click();
  }
  dialogs.messages.clear();
  dialogs.pluginFiles.push_back(QString::fromStdString(gain3));
  form->SpBtnOpenVST->click();
  EXPECT_EQ(dialogs.messages.value(0), "Unable to load VST 3 plugin file. Please restart Quillmox.");
  EXPECT_FALSE(form->LedVST->Active());
  // VST 2 loading still works.
  dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
  form->SpBtnOpenVST->click();
  EXPECT_TRUE(form->LedVST->Active());
}

TEST_F(MainWindow, HomeResetStylesKeysAndEscapeDuringARecording) {
  Start();
  form->SpBtnHome->click();
  EXPECT_TRUE(form->WebBrowser1->isVisible());
  EXPECT_TRUE(form->WebBrowser1->toPlainText().contains("Quillmox"));
  form->SpBtnHome->click();  // hidden again through the About box's brief appearance
  EXPECT_FALSE(form->WebBrowser1->isVisible());

  form->TrackBarAVol->setValue(7000);
  form->SpBtnReset->click();
  EXPECT_EQ(form->TrackBarAVol->value(), 2000);
  EXPECT_EQ(form->TrackBarAVol->toolTip(), "80");
  EXPECT_NEAR(form->Engine.ALAudioMixer.Gain(1), 0.8, 1e-9);
  // Up on a volume slider is 2 % louder.
  form->TrackBarAVol->setFocus();
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  QApplication::sendEvent(form->TrackBarAVol, &up);
  EXPECT_EQ(form->TrackBarAVol->value(), 1800);

  // F1 opens the quick-start guide beside the program.
  form->SpBtnPlay->setFocus();
  QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
  QApplication::sendEvent(form->SpBtnPlay, &f1);
  ASSERT_EQ(dialogs.documents.size(), 1);
  EXPECT_TRUE(dialogs.documents[0].endsWith("/QuillmoxQuickStart.pdf"));
  // Without a viewer for PDF files the person is told where the guide is.
  const auto told = dialogs.messages.size();
  dialogs.viewerFound = false;
  QApplication::sendEvent(form->SpBtnPlay, &f1);
  ASSERT_EQ(dialogs.messages.size(), told + 1);
  EXPECT_TRUE(dialogs.messages.back().contains(dialogs.documents[1])) << dialogs.messages.back().toStdString();
  EXPECT_TRUE(dialogs.messages.back().contains("No program to show PDF files"));

  // Each style: a look of its own, remembered in the settings file.
  std::set<QRgb> looks;
  for (int i = 0; i < 6; ++i) {
    form->CBoxStyle->setCurrentIndex(i);
    const QImage shot = form->grab().toImage();
    looks.insert(shot.pixel(2, shot.height() / 2));
  }
  EXPECT_EQ(looks.size(), 6u);
  form->CBoxStyle->setCurrentIndex(3);
  form->WritePropFile();
  std::vector<std::string> lines;
  ASSERT_TRUE(TQxPropFile::Load(TQxPropFile::Path(), lines));
  EXPECT_EQ(lines[TQxPropFile::kStyle], "3");

  // Escape while recording: what was chosen since is written, the process ends, the
  // recording file is whole.
  form->CBoxStyle->setCurrentIndex(1);
  const std::string rec = files / "escape.wav";
  dialogs.recordFiles.push_back(QString::fromStdString(rec));
  AnswerProperties(true);
  form->SpBtnRec->click();
  form->SpBtnPlay->click();
  Pump(800ms);
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(form->SpBtnPlay, &esc);
  EXPECT_EQ(killed, 1);
  uint32_t data = 0;
  EXPECT_TRUE(WholeWav(rec, data));
  EXPECT_GT(data, 0u);
  ASSERT_TRUE(TQxPropFile::Load(TQxPropFile::Path(), lines));
  EXPECT_EQ(lines[TQxPropFile::kStyle], "1") << "the style chosen before Escape is kept";
}

TEST_F(MainWindow, NewPropertiesWhilePlayingRestartPlaybackAndTheRecording) {
  Start();
  Open(SineWav(files / "tone.wav", 6.0));
  const std::string rec = files / "restart.wav";
  dialogs.recordFiles.push_back(QString::fromStdString(rec));
  AnswerProperties(true);
  form->SpBtnRec->click();
  form->SpBtnPlay->click();
  ASSERT_TRUE(form->Session.Recording() == TQxSession::TRecording::Writing);
  Pump(600ms);
  // A new buffer size: Stop, the six property ticks, the file written, Play again.
  QTimer::singleShot(150, [this] {
    form->FormProp->CBoxBuffer->setCurrentIndex(2);
    form->FormProp->SpBtnOK->click();
  });
  form->BtnProp->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->Session.ApplyingProperties() && form->TimerMainEnabled(); }, 5s));
  EXPECT_TRUE(StateShown(true, false, false));
  EXPECT_EQ(form->Session.Settings.BufferSize(), 2048);
  EXPECT_TRUE(form->Session.Recording() == TQxSession::TRecording::Writing) << "the recording restarted into the same file";
  std::vector<std::string> lines;
  ASSERT_TRUE(TQxPropFile::Load(TQxPropFile::Path(), lines));
  EXPECT_EQ(lines[TQxPropFile::kBuffer], "2");
  Pump(500ms);
  form->SpBtnStop->click();
  uint32_t data = 0;
  EXPECT_TRUE(WholeWav(rec, data));
  EXPECT_GT(data, 0u);
}

TEST_F(MainWindow, EndOfFileDuringARecordingAndTheBusyGuard) {
  Start();
  Open(SineWav(files / "tone.wav", 1.5));
  const std::string rec = files / "long.wav";
  dialogs.recordFiles.push_back(QString::fromStdString(rec));
  AnswerProperties(true);
  form->SpBtnRec->click();
  form->SpBtnPlay->click();
  Pump(2500ms);  // the file has ended
  EXPECT_TRUE(form->TimerMainEnabled()) << "the clock and the recording go on";
  EXPECT_TRUE(form->Session.Recording() == TQxSession::TRecording::Writing);
  form->SpBtnStop->click();
  uint32_t data = 0;
  ASSERT_TRUE(WholeWav(rec, data));
  EXPECT_GT(data, 44100u * 4 * 2) << "longer than the file that was played";

  // Busy: actions refuse, and closing asks first; Cancel keeps the program.
  form->Session.SetBusy(true);
  dialogs.messages.clear();
  form->SpBtnOpenA->click();
  form->BtnProp->click();
  EXPECT_EQ(dialogs.messages, QStringList({TFormMain::kBusyMessage, TFormMain::kBusyMessage}));
  dialogs.answers.push_back(TFormDlg::Answer::Cancel);
  form->SpBtnClose->click();
  EXPECT_EQ(dialogs.questions.value(0), TFormDlg::kBusyQuestion);
  EXPECT_EQ(killed, 0);
  dialogs.answers.push_back(TFormDlg::Answer::OK);
  form->close();
  EXPECT_EQ(killed, 1);
}

TEST_F(MainWindow, ShutdownWhilePlayingWithAnEffectAndARecordingCompletesTheFile) {
  Start();
  dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active());
  Open(SineWav(files / "tone.wav", 5.0));
  const std::string rec = files / "shutdown.wav";
  dialogs.recordFiles.push_back(QString::fromStdString(rec));
  AnswerProperties(true);
  form->SpBtnRec->click();
  form->SpBtnPlay->click();
  Pump(700ms);
  form->SpBtnClose->click();
  EXPECT_EQ(killed, 0) << "the effect closes first; the window stays for a moment";
  ASSERT_TRUE(PumpUntil([&] { return killed == 1; }, 3s));
  uint32_t data = 0;
  EXPECT_TRUE(WholeWav(rec, data));
  EXPECT_GT(data, 0u);
  std::vector<std::string> lines;
  EXPECT_TRUE(TQxPropFile::Load(TQxPropFile::Path(), lines)) << "the settings were written first";
}

TEST_F(MainWindow, OggRecordingAndOpeningAnotherFileWhilePlaying) {
  Start();
  // Ogg Vorbis chosen with the dialog's button; the capture then runs at 44100 Hz, 16 bits.
  QTimer::singleShot(150, [this] {
    form->FormProp->SpBtnOgg->click();
    form->FormProp->SpBtnOK->click();
  });
  form->BtnProp->click();
  EXPECT_EQ(form->Session.RecordExt(), ".ogg");
  EXPECT_EQ(form->FormProp->Label3->text(), "Record file format: OggVorbis file");
  // The dialog says what the audio threads run with (as root here: SCHED_FIFO directly).
  EXPECT_EQ(form->FormProp->LblScheduling->text().toStdString(),
            "Audio threads: real-time scheduling (SCHED_FIFO, priority 10).");
  Open(SineWav(files / "first.wav", 4.0));
  const std::string rec = files / "take";
  dialogs.recordFiles.push_back(QString::fromStdString(rec));
  AnswerProperties(true);
  form->SpBtnRec->click();
  EXPECT_EQ(form->Session.RecordFile(), rec + ".ogg");
  form->SpBtnPlay->click();
  Pump(1200ms);
  // Another file while playing: the transport stops, the recording is closed, the new file
  // is loaded and stopped.
  Open(SineWav(files / "second.wav", 3.0));
  EXPECT_TRUE(PumpUntil([&] { return form->LblPlayFile->text() == "second.wav"; }, 3s));
  EXPECT_TRUE(form->LedAudio->Active());
  EXPECT_TRUE(StateShown(false, false, true));
  EXPECT_FALSE(form->Session.Recording() == TQxSession::TRecording::Writing);
  const auto ogg = qx::testing::ReadFile(rec + ".ogg");
  ASSERT_GT(ogg.size(), 1000u);
  EXPECT_EQ(std::string(ogg.begin(), ogg.begin() + 4), "OggS");
  // The format cannot change while a record file is chosen.
  dialogs.recordFiles.push_back(QString::fromStdString(files / "next"));
  AnswerProperties(true);
  form->SpBtnRec->click();
  dialogs.messages.clear();
  form->SelectRecordFormat(true);
  EXPECT_EQ(dialogs.messages.value(0), "Record file format already selected.");
  EXPECT_EQ(form->Session.RecordExt(), ".ogg");
}

// An effect whose process crashes while playing and recording: the window stays responsive,
// says which effect stopped, its LED goes off, and the recording goes on and is whole.
TEST_F(MainWindow, AnEffectThatCrashesIsTakenOutWhilePlaybackAndTheRecordingGoOn) {
  Start();
  const std::string rec = files / "kept.wav";
  ASSERT_NO_FATAL_FAILURE(PlayAndRecordThroughFaultyGain("crash-process", 60, 6.0, rec));  // after about 1.4 s
  dialogs.messages.clear();
  ASSERT_TRUE(PumpUntil([&] { return !dialogs.messages.isEmpty(); }, 6s));
  EXPECT_EQ(dialogs.messages.front(),
            "The effect \"Quillmox Test Gain\" stopped: it crashed (segmentation fault). It was taken "
            "out; playback goes on without it.");
  EXPECT_FALSE(form->LedVST->Active());
  EXPECT_TRUE(StateShown(true, false, false));
  const int at = Tenths(form->LblTime->text());
  EXPECT_TRUE(PumpUntil([&] { return Tenths(form->LblTime->text()) >= at + 5; }, 3s)) << "the clock runs on";
  EXPECT_TRUE(form->Session.Recording() == TQxSession::TRecording::Writing);
  form->SpBtnStop->click();
  uint32_t data = 0;
  EXPECT_TRUE(WholeWav(rec, data));
  EXPECT_GT(data, 44100u * 4 * 3 / 2) << "recorded on past the crash";
}

// The close box of an editor's window (the window manager's WM_DELETE_WINDOW, as a person's
// click sends it) hides the editor: the effect goes on, in its own process or in this one, and
// the Editor button shows it again; after that close the reload of a Stop leaves it hidden.
TEST_F(MainWindow, AnEditorClosedByItsWindowIsHiddenAndShownAgain) {
  Start();
  TFakePointer x;
  ASSERT_TRUE(x.Open());
  Open(SineWav(files / "tone.wav", 6.0));
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own process" : "in process");
    form->Session.EffectsInOwnProcess = own;
    dialogs.messages.clear();
    dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
    form->SpBtnOpenVST->click();
    ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
    IEffectEditor& editor = form->CurrentEffect()->Editor();
    ASSERT_TRUE(editor.Visible());
    EXPECT_FALSE(form->SpBtnEditor->isEnabled());
    form->SpBtnPlay->click();
    Pump(300ms);
    x.CloseAsWindowManager(editor.Window()->Handle());
    ASSERT_TRUE(PumpUntil([&] { return !form->CurrentEffect() || !form->CurrentEffect()->Editor().Visible(); }, 3s));
    Pump(700ms);  // an effect process that died of it would be told by now
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("|").toStdString();
    ASSERT_TRUE(form->LedVST->Active());
    EXPECT_EQ(form->Session.EffectFaults(), 0);
    EXPECT_TRUE(form->SpBtnEditor->isEnabled());
    EXPECT_TRUE(StateShown(true, false, false)) << "playback goes on";

    // Stop reloads the effect; the editor the person closed stays closed.
    form->SpBtnStop->click();
    ASSERT_TRUE(PumpUntil([&] { return form->LedVST->Active(); }, 3s));
    EXPECT_FALSE(form->CurrentEffect()->Editor().Visible());
    form->SpBtnEditor->click();
    EXPECT_TRUE(form->CurrentEffect()->Editor().Visible());
    EXPECT_FALSE(form->SpBtnEditor->isEnabled());
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("|").toStdString();
    form->SpBtnCloeVST->click();
  }
}

// LV2 effects in the window, in both modes: one plug-in of a bundle of several is chosen (as the
// Open dialog offers them), its X11 UI opens in our window, a value set before a Stop is kept
// across the reload (the plug-in's state); an external UI's window closed by the person closes
// the editor, and Editor opens it again.
TEST_F(MainWindow, LV2EffectsOpenWithTheirUIsAndKeepTheirSettingsAcrossAStop) {
  Start();
  TFakePointer x;
  ASSERT_TRUE(x.Open());
  Open(SineWav(files / "tone.wav", 6.0));
  const std::string bundle = std::string(QX_PLUGIN_DIR) + "/qxtest.lv2";
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own process" : "in process");
    form->Session.EffectsInOwnProcess = own;
    dialogs.messages.clear();
    dialogs.pluginFiles.push_back(QString::fromStdString(TPluginRef{"LV2", bundle, "urn:quillmox:test:gain"}.Text()));
    form->SpBtnOpenVST->click();
    ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
    EXPECT_EQ(form->LblVstCaption->text(), "Quillmox Test Gain LV2 (LV2)");
    ASSERT_TRUE(form->CurrentEffect()->Editor().Visible()) << "its X11 UI opened with it";
    EXPECT_NE(form->CurrentEffect()->Editor().Window(), nullptr);
    std::string error;
    ASSERT_TRUE(form->CurrentEffect()->SetParameter("Gain", "0.25n", error)) << error;  // normalised: 0.5
    form->SpBtnPlay->click();
    Pump(300ms);
    form->SpBtnStop->click();
    ASSERT_TRUE(PumpUntil([&] { return form->LedVST->Active(); }, 3s));
    EXPECT_EQ(form->CurrentEffect()->ListParameters()[0].text, "0.5") << "kept across the reload";
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("|").toStdString();
    form->SpBtnCloeVST->click();

    // A UI in a window of its own: closed there, the editor is closed; Editor shows it again.
    dialogs.pluginFiles.push_back(QString::fromStdString(TPluginRef{"LV2", bundle, "urn:quillmox:test:mono"}.Text()));
    form->SpBtnOpenVST->click();
    ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
    ASSERT_TRUE(form->CurrentEffect()->Editor().Visible());
    EXPECT_EQ(form->CurrentEffect()->Editor().Window(), nullptr) << "no window of ours for it";
    unsigned long external = 0;
    ASSERT_TRUE(PumpUntil([&] { return (external = x.FindTopLevel("Quillmox Test External UI")) != 0; }, 3s));
    x.CloseAsWindowManager(external);
    ASSERT_TRUE(PumpUntil([&] { return !form->CurrentEffect()->Editor().Visible(); }, 3s));
    EXPECT_TRUE(form->SpBtnEditor->isEnabled());
    form->SpBtnEditor->click();
    EXPECT_TRUE(form->CurrentEffect()->Editor().Visible());
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("|").toStdString();
    form->SpBtnCloeVST->click();
  }
}

// An effect without an editor has its parameters as its view (in its own process): moving its
// gain slider to the bottom silences what is played, as the meter after the effect shows; the
// values read as the plug-in writes them.
TEST_F(MainWindow, TheParameterViewOfAnEffectWithoutAnEditorMovesTheSound) {
  Start();
  Open(SineWav(files / "tone.wav", 6.0));
  dialogs.messages.clear();
  dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxchunks")));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  TFormParams* view = form->FormParams;
  ASSERT_TRUE(view->isVisible());
  ASSERT_EQ(view->Rows().size(), 2u);
  const TFormParams::TRow& gain = view->Rows()[0];
  EXPECT_EQ(gain.name->text(), "Gain");
  ASSERT_NE(gain.slider, nullptr);
  EXPECT_EQ(gain.value->text(), "0.50 dB") << "the plug-in's own text and label";
  form->SpBtnPlay->click();
  ASSERT_TRUE(PumpUntil([&] { return form->GaugeAVol1->Position() > form->GaugeAVol1->Max() / 8; }, 3s))
      << "the tone is heard through the effect";
  gain.slider->setValue(gain.slider->minimum());
  EXPECT_EQ(gain.value->text(), "0.00 dB");
  EXPECT_TRUE(PumpUntil([&] { return form->GaugeAVol1->Position() == 0; }, 3s)) << "silenced by the view";
  EXPECT_EQ(form->CurrentEffect()->ListParameters().at(0).normalized, 0.0);
  form->SpBtnStop->click();
  Pump(300ms);
}

// A resizable editor follows its window both ways, in its own process too: the plug-in's
// request sizes the window, and a size the person drags is corrected by the view (the test
// view takes no less than 100 pixels of width) and taken.
TEST_F(MainWindow, AResizableEditorFollowsItsWindowInItsOwnProcess) {
  Start();
  qx::testing::TempDir bundles;
  const std::string bundle = qx::testing::TestBundle(bundles, "qx3split", "Gain Three");
  dialogs.messages.clear();  // the first run's prompt
  dialogs.pluginFiles.push_back(QString::fromStdString(bundle));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  auto* window = dynamic_cast<QWidget*>(form->CurrentEffect()->Editor().Window());
  ASSERT_NE(window, nullptr);
  // The view asks for 400 x 300 at its first timer tick.
  ASSERT_TRUE(PumpUntil([&] { return window->size() == QSize(400, 300); }, 3s)) << window->width() << "x" << window->height();
  window->resize(50, 80);  // as the person drags the corner
  EXPECT_TRUE(PumpUntil([&] { return window->size() == QSize(100, 80); }, 3s)) << window->width() << "x" << window->height();
  window->resize(520, 360);
  EXPECT_TRUE(PumpUntil([&] { return window->size() == QSize(520, 360); }, 3s)) << window->width() << "x" << window->height();
  EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("|").toStdString();
  form->SpBtnCloeVST->click();
}

// Keys typed into an editor reach the plug-in's own window once it was clicked, also after the
// pointer left it (as a person clicks a value box and types), in its own process and in this
// one: the test editor turns its gain to nothing on "z".
TEST_F(MainWindow, KeysReachAnEditorOnceItWasClicked) {
  Start();
  TFakePointer x;
  ASSERT_TRUE(x.Open());
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own process" : "in process");
    form->Session.EffectsInOwnProcess = own;
    dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
    form->SpBtnOpenVST->click();
    ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
    TALVSTBasicHost* host = form->CurrentEffect();
    auto* window = dynamic_cast<QWidget*>(host->Editor().Window());
    ASSERT_NE(window, nullptr);
    Pump(300ms);
    ASSERT_NE(host->ListParameters().at(0).normalized, 0.0);
    const QPoint inEditor = window->mapToGlobal(QPoint(60, 60));
    x.MoveTo(inEditor.x(), inEditor.y());
    Pump(100ms);
    // Held as long as a slow click: the editor's focus looks at the pointer about 30 times a
    // second on the UI thread, which a loaded machine (a sanitizer build beside other tests)
    // can hold up past a short press.
    x.Button(true);
    Pump(300ms);
    x.Button(false);
    Pump(300ms);
    const QPoint away = form->mapToGlobal(QPoint(5, 5));
    x.MoveTo(away.x(), away.y());
    Pump(100ms);
    x.Type("z");
    EXPECT_TRUE(PumpUntil([&] { return host->ListParameters().at(0).normalized == 0.0; }, 3s));
    form->SpBtnCloeVST->click();
  }
}

// In this process, a plug-in whose processing never comes back holds the mixer's thread: Stop
// waits for it a bounded time, then gives it up with the fault's message; the window stays
// alive, the recording that ran is whole, and playback works again without the effect.
TEST_F(MainWindow, StopGivesUpAnInProcessEffectThatHangs) {
  Start();
  form->Session.EffectsInOwnProcess = false;
  const std::string rec = files / "kept.wav";
  ASSERT_NO_FATAL_FAILURE(PlayAndRecordThroughFaultyGain("hang-process", 20, 8.0, rec));  // after about 0.5 s
  TALVSTBasicHost* host = form->CurrentEffect();
  ASSERT_TRUE(PumpUntil([&] { return host->InPluginFor() > 100ms; }, 5s)) << "the plug-in hangs";
  dialogs.messages.clear();
  const auto pressed = std::chrono::steady_clock::now();
  form->SpBtnStop->click();
  ASSERT_TRUE(PumpUntil([&] { return StateShown(false, false, true); }, 6s));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 4s);
  ASSERT_FALSE(dialogs.messages.isEmpty());
  EXPECT_TRUE(dialogs.messages.front().startsWith(
      "The effect \"Quillmox Test Gain\" stopped: it did not answer for 2 seconds. It was taken out"))
      << dialogs.messages.front().toStdString();
  EXPECT_FALSE(form->LedVST->Active());
  // The Stop ended the recording as always: whole, with the time before and during the hang.
  ASSERT_TRUE(PumpUntil([&] { return form->Session.Recording() == TQxSession::TRecording::Idle; }, 5s));
  uint32_t data = 0;
  EXPECT_TRUE(WholeWav(rec, data));
  EXPECT_GT(data, 44100u * 4 / 2);
  // Playback again, without the effect: the clock runs.
  Pump(300ms);  // as a person's next click comes after the window has drawn the stop
  form->SpBtnPlay->click();
  const int at = Tenths(form->LblTime->text());
  EXPECT_TRUE(PumpUntil([&] { return Tenths(form->LblTime->text()) >= at + 5; }, 3s))
      << "playing again; mixer running " << form->Engine.ALAudioMixer.Running();
  form->SpBtnStop->click();
  EXPECT_TRUE(StateShown(false, false, true));
}

TEST_F(MainWindow, ThirtyVst2LoadsUseUpTheirSlotsInProcessOnly) {
  Start();
  form->Session.EffectsInOwnProcess = false;
  for (int i = 1; i <= 30; ++i) {
    dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
    form->SpBtnOpenVST->click();
    ASSERT_TRUE(form->LedVST->Active()) << i;
    form->SpBtnCloeVST->click();
  }
  dialogs.messages.clear();
  dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
  form->SpBtnOpenVST->click();
  EXPECT_EQ(dialogs.messages.value(0), "Unable to load VST 2 plugin file. Please restart Quillmox.");
  EXPECT_FALSE(form->LedVST->Active());
  EXPECT_EQ(form->Session.NextSlot("VST 3"), 1) << "VST 3 slots are unaffected";
  // In a process of its own an effect loads any number of times.
  form->Session.EffectsInOwnProcess = true;
  dialogs.pluginFiles.push_back(QString::fromStdString(Plugin("qxgain")));
  form->SpBtnOpenVST->click();
  EXPECT_TRUE(form->LedVST->Active());
  EXPECT_EQ(form->LblVst->text(), "VST2_1 qxgain.so");
}

// Pictures of the window in every style and with a real plug-in's editor open, for the
// README and the quick-start guide; each must show something.
// The Analyse page measures the loaded effect on a thread of its own while playback goes on,
// compares with a kept reference (the difference under the cursor), and exports CSV and images.
TEST_F(MainWindow, TheAnalysePageMeasuresComparesAndExports) {
  Start();
  Open(SineWav(files / "tone.wav", 30.0));
  form->TabPages->setCurrentIndex(1);
  TFormAnalyse* page = form->FormAnalyse;
  ASSERT_TRUE(page->isVisible());
  EXPECT_FALSE(form->Spectrum->isVisible());
  page->BtnMeasure->click();
  EXPECT_EQ(page->LblResult->text(), "Nothing was measured: no effect is loaded.");
  const std::string clap = std::string(QX_PLUGIN_DIR) + "/qxtest.clap";
  dialogs.pluginFiles.push_back(QString::fromStdString(TPluginRef{"CLAP", clap, "org.quillmox.test.gain"}.Text()));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  form->SpBtnPlay->click();
  page->BtnMeasure->click();
  EXPECT_TRUE(page->Measuring());
  EXPECT_FALSE(page->BtnMeasure->isEnabled());
  // Within seconds while the tone plays on: the renders take no wiring lock the live stream
  // would hold for its whole length.
  ASSERT_TRUE(PumpUntil([&] { return !page->Measuring() && page->Result(); }, 10s)) << page->LblResult->text().toStdString();
  EXPECT_TRUE(form->Session.Playing()) << "playback went on";
  EXPECT_EQ(page->Progress->value(), 100);
  ASSERT_EQ(page->Result()->channels.size(), 2u);
  EXPECT_EQ(page->Result()->channels[0].latency, 64);
  EXPECT_TRUE(page->LblResult->text().contains("latency 64 frames (it reports 64)")) << page->LblResult->text().toStdString();
  page->KeepAsReference();
  std::string error;
  ASSERT_TRUE(form->CurrentEffect()->SetParameter("Gain", "1.5", error)) << error;
  page->BtnMeasure->click();
  ASSERT_TRUE(PumpUntil([&] { return !page->Measuring(); }, 30s));
  page->Plot->SetCursorAt(1000);
  EXPECT_TRUE(page->Plot->CursorText().contains("difference 3.52")) << page->Plot->CursorText().toStdString();
  EXPECT_EQ(page->Result()->channels[0].magnitudeDb.size(), page->Reference()->channels[0].magnitudeDb.size());
  // Names typed without an extension get the kind's; the image has a title, units and a legend.
  const QString csv = QString::fromStdString(files / "m.csv"), png = QString::fromStdString(files / "m.png");
  const QString svg = QString::fromStdString(files / "m.svg");
  dialogs.exportFiles.push_back(QString::fromStdString(files / "m"));
  page->BtnCsv->click();
  dialogs.exportFiles.push_back(QString::fromStdString(files / "m"));
  page->BtnImage->click();
  dialogs.exportFiles.push_back(svg);
  page->BtnImage->click();
  QFile drawing(svg);
  ASSERT_TRUE(drawing.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(drawing.readAll());
  for (const char* part : {"frequency (Hz)", " dB<", "left response", "right response", " dBFS, 20"}) {
    EXPECT_TRUE(text.contains(part)) << part;
  }
  EXPECT_EQ(QImage(png).size(), QSize(1600, 800));
  QFile f(csv);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString header = QString::fromUtf8(f.readLine());
  EXPECT_TRUE(header.startsWith("frequency Hz,L magnitude dB,L phase deg")) << header.toStdString();
  EXPECT_TRUE(header.contains("reference L magnitude dB")) << header.toStdString();
  EXPECT_FALSE(QImage(png).isNull());
  // For the README: a filter's response against the gain's, with their difference.
  form->SpBtnStop->click();
  ASSERT_TRUE(PumpUntil([&] { return !form->Session.Playing(); }, 3s));
  dialogs.messages.clear();
  dialogs.pluginFiles.push_back(QString::fromStdString(TPluginRef{"CLAP", clap, "org.quillmox.test.biquad"}.Text()));
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  page->BtnMeasure->click();
  ASSERT_TRUE(PumpUntil([&] { return !page->Measuring(); }, 10s));
  page->Plot->SetCursorAt(1000);
  EXPECT_TRUE(page->Plot->CursorText().contains("L 6.0")) << page->Plot->CursorText().toStdString();
  const QString dir = QString::fromStdString(std::string(QX_SHOT_DIR));
  QDir().mkpath(dir);
  EXPECT_TRUE(form->grab().save(dir + "/analyse.png"));
  form->TabPages->setCurrentIndex(0);
  EXPECT_TRUE(form->Spectrum->isVisible());
  Pump(300ms);
}

TEST_F(MainWindow, ScreenshotsInEveryStyleAndWithAPluginEditor) {
  Start();
  const QString dir = QString::fromStdString(std::string(QX_SHOT_DIR));
  QDir().mkpath(dir);
  const auto distinct = [](const QImage& img) {
    std::set<QRgb> colours;
    for (int y = 0; y < img.height(); y += 4) {
      for (int x = 0; x < img.width(); x += 4) colours.insert(img.pixel(x, y));
    }
    return colours.size();
  };
  Open(SineWav(files / "Demo song.wav", 6.0));
  form->SpBtnPlay->click();  // the spectrum in the middle
  Pump(700ms);
  for (int i = 0; i < 6; ++i) {
    form->CBoxStyle->setCurrentIndex(i);
    Pump(50ms);
    const QImage shot = form->grab().toImage();
    EXPECT_GT(distinct(shot), 8u) << kStyles[static_cast<size_t>(i)].name;
    EXPECT_TRUE(shot.save(dir + "/main-" + kStyles[static_cast<size_t>(i)].name + ".png"));
  }
  form->CBoxStyle->setCurrentIndex(0);
  const char* editorPlugin = "/usr/lib/vst3/ZamEQ2.vst3";
  QX_REQUIRE(std::filesystem::exists(editorPlugin), editorPlugin << " is not installed");
  dialogs.pluginFiles.push_back(editorPlugin);
  form->SpBtnOpenVST->click();
  ASSERT_TRUE(form->LedVST->Active()) << dialogs.messages.join("|").toStdString();
  Pump(1500ms);  // the editor draws through its run loop
  TQtNativeWindow* editor = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* n = dynamic_cast<TQtNativeWindow*>(w); n && n->isVisible()) editor = n;
  }
  ASSERT_NE(editor, nullptr);
  // The plug-in draws into its own X11 window: grab what the screen shows there.
  const QImage desk = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  const QImage shot = desk.copy(editor->geometry());
  EXPECT_GT(distinct(shot), 8u) << "the editor drew nothing";
  EXPECT_TRUE(shot.save(dir + "/effect-editor.png"));
  // The view every effect has beside its own editor (and the only one of an effect without).
  form->SpBtnParams->click();
  Pump(500ms);
  ASSERT_TRUE(form->FormParams->isVisible());
  EXPECT_GT(form->FormParams->Rows().size(), 5u);
  const QImage params = form->FormParams->grab().toImage();
  EXPECT_GT(distinct(params), 8u);
  EXPECT_TRUE(params.save(dir + "/effect-parameters.png"));
  form->FormParams->hide();
  form->SpBtnCloeVST->click();
}
