#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStringList>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IQxDialogs.h"
#include "TFormDlg.h"
#include "TILLed.h"
#include "TMultimediaTimer.h"
#include "TQxEngine.h"

namespace qx {

class TFormProp;

// Thrown to abandon the current action: every event handler catches it at its top, so the
// whole chain of actions that led there ends (the callers do not continue).
struct TQxAbandon {};

// The main window: transport, audio file, recording, properties, effect slots, styles.
// Every handler runs on the UI thread; "pauses" block it without handling events.
class TFormMain : public QWidget {
 public:
  static constexpr int kSlots = 30;
  static constexpr const char* kBusyMessage = "Quillmox is busy, please try again later.";
  static constexpr const char* kNoRecordDeviceProp =
      "Audio record device could not be found. Please close Quillmox, then open the Control "
      "Panel and set some record device to enabled.";

  explicit TFormMain(IQxDialogs& dialogs, QWidget* parent = nullptr);
  ~TFormMain() override;

  // ---- controls (named as the program refers to them) ----
  QPushButton *SpBtnOpenVST, *SpBtnCloeVST, *SpBtnHelp2, *SpBtnOpenA, *SpBtnCloseA;
  QPushButton *SpBtnReset, *SpBtnHelp, *SpBtnAbout, *SpBtnHome;
  QPushButton *SpBtnPlay, *SpBtnPause, *SpBtnStop, *SpBtnRec, *BtnProp, *SpBtnClose;
  TILLed *LedVST, *LedAudio, *ILLedPlay, *ILLedPause, *ILLedStop, *ILLedRec;
  QLabel *LblPlayFile, *LblTime, *LblMess, *LblVst;
  QSlider *TrackBarPlayPos, *TrackBarAVol, *TrackBarRecVol;
  TILProgressBar *GaugeAVol1, *GaugeAVol2, *GaugeRecVol1, *GaugeRecVol2, *ProgressBar;
  QComboBox* CBoxStyle;
  QTextBrowser* WebBrowser1;
  // The hidden model of the audio choices; device lists show descriptions, the parallel
  // vectors hold the names the server knows them by.
  QComboBox *CBoxPlay, *CBoxRec, *CBoxSRate, *CBoxBits, *CBoxBuffer;
  std::vector<std::string> PlayDeviceNames, RecDeviceNames;
  QStringList LBoxProp;

  TFormAbout* FormAbout;
  TFormProp* FormProp;
  TFormDlg* FormDlg;
  TQxEngine Engine;

  // ---- state ----
  bool PlayingA = false, Paused = false, Recording = false, WillRec = false, ClosingRec = false;
  bool WillOpenA = false, WillOpenVst = false, ClosingVst = false, PropVstStop = false;
  bool PropOKStop = false, PropPlaying = false, PropCancel = false, ChooseProp = false;
  bool WillCloseApp = false, ReadyClose = false, Progress = false, DlgBox = false;
  bool DoPosChange = false, WarnaRecDev = false, CancelRec = false, CloseWeb = false;
  bool Vst3 = false, Closing = false;
  int iVst2Nr = 1, iVst3Nr = 1;
  int iTimeSec = 0, imSec = 0;
  int iSampleRate = 44100, iBits = 16, iBufSize = 1024;
  int64_t iOggCurSamp = 0, iOggSampCnt = 0;
  QString sAppDir, sAppName, sOrigFile, sExt1, sNewAFile, sNewExt1, sRecFileName;
  QString sRExt = ".wav";
  std::string sDirX;  // the sound server's name and version; empty without one
  // What the program's file dialogs hold.
  QString OpenAudioDlgFileName, SaveRecDlgFileName, OpenVstEffDlgFileName;
  QString SaveRecDlgFilter = "WaveFiles|*.wav;";
  bool WavePressed = true;  // the properties dialog's Wave button

  // ---- timers ----
  TMultimediaTimer TimerMain;
  QTimer *TimerMess, *TimerProp, *TimerCloseVst, *TimerProgress;
  int TimerMessTag = 0, TimerPropTag = 0, TimerCloseVstTag = 0, TimerProgressTag = 0;
  bool TimerMainEnabled() const { return TimerMain.Enabled(); }

  // ---- actions (what buttons, LEDs and keys run) ----
  void SpBtnPlayClick();
  void SpBtnPauseClick();
  void SpBtnStopClick();
  void SpBtnRecClick();
  void SpBtnOpenAClick();
  // The Open action with the file already chosen (also `quillmox FILE`).
  void OpenAudioPath(const QString& path);
  void SpBtnCloseAClick();
  void SpBtnOpenVSTClick();
  void SpBtnCloeVSTClick();
  void BtnPropClick();
  void SpBtnCloseClick();
  void SpBtnResetClick();
  void SpBtnHomeClick();
  void SpBtnHelpClick();
  void SpBtnHelp2Click();
  void SpBtnAboutClick();
  void CBoxStyleChange();
  void CBoxPlayChange();
  void CBoxRecChange();
  void CBoxSRateChange();
  void CBoxBitsChange();
  void CBoxBufferChange();
  void TrackBarPlayPosChange();
  void TrackBarAVolChange();
  void TrackBarRecVolChange();
  void PropertiesOK();
  void WritePropFile();
  void SelectRecordFormat(bool wave);  // the properties dialog's Wave / Ogg buttons
  void BeforeClose();
  void VstShow();
  void VstClose();
  void VstDestroy();
  void ConvertToOpen();
  void CloseRec();

  void Message(const QString& text);
  // Runs `action` as an event handler: an abandoned action ends here.
  void Handle(const std::function<void()>& action);
  // Ends the process at once (a running recording is closed first so that its file is
  // whole). Tests replace it; the chain that called it is abandoned either way.
  std::function<void()> KillTaskHook;
  [[noreturn]] void KillTask();
  // The effect host of the slot in use, or none.
  TALVSTBasicHost* CurrentEffect() const;
  TALVSTHost* Vst2Slot(int number);   // 1..30, made on first use
  TALVST3Host* Vst3Slot(int number);  // 1..30, made on first use
  std::string CurrentStyle() const;

  // Start-up after the window is shown; public for the program's entry and for tests.
  void FormShow();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildWindow();
  void WireEngine();
  void FormCreate();
  void ReadPropFile();
  void TimerMessTimer();
  void TimerMainTimer();
  void TimerPropTimer();
  void TimerCloseVstTimer();
  void TimerProgressTimer();
  void ShowPlaying();
  void ShowPaused();
  void ShowStopped();
  void SetRecPressed(bool pressed);
  void StopPlayers();
  void DisablePlayers();
  void ReloadEffectIfDue();
  void StartWriters();
  void ClearRecordChoice();
  void KeepOrClearRecordChoice();
  void GiveUpRecord();
  void HideWebView();
  void ResetTimeDisplay();
  void PlaybackGaugesZero();
  void RecordGaugesZero();
  void Pause(int ms);
  void SetBusy(bool busy);
  bool DsHoldsFile() const;
  bool OggHoldsFile() const;
  bool IsPlayedFile(const QString& path) const;
  void DirectXWarning();
  void RefillDevices(bool playback);
  void SelectIn(QComboBox* box, int index, void (TFormMain::*handler)());
  static bool IsAudioExt(const QString& ext);
  template <class Host>
  bool LoadInto(Host& host, const std::string& path);
  static void UnloadVst2(TALVSTHost& host);

  IQxDialogs& FDialogs;
  std::array<std::unique_ptr<TALVSTHost>, kSlots> FVst2Slots;
  std::array<std::unique_ptr<TALVST3Host>, kSlots> FVst3Slots;
  std::vector<std::unique_ptr<TALVSTBasicHost>> FRetired;
  bool FBusyCursor = false;
  bool FEnterDown = false;
};

}  // namespace qx
