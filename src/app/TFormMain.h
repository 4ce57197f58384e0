#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string>

#include "IQxDialogs.h"
#include "TFormDlg.h"
#include "TILLed.h"
#include "TQxSession.h"

namespace qx {

class TFormProp;
class TFormPlugins;
class TFormParams;
class TSpectrumView;
class TFormAnalyse;

// The main window: a view over one TQxSession. Its handlers call the session's actions; the
// session tells it when its state changed and Draw() shows that state. The window keeps no
// state of its own beyond its widgets. Every handler runs on the UI thread.
class TFormMain : public QWidget, public IQxSessionView {
 public:
  static constexpr const char* kBusyMessage = TQxSession::kBusyMessage;

  explicit TFormMain(IQxDialogs& dialogs, QWidget* parent = nullptr);
  ~TFormMain() override;

  TQxSession Session;
  TQxEngine& Engine;  // the session's engine

  // ---- controls (named as the program refers to them) ----
  QPushButton *SpBtnOpenVST, *SpBtnCloeVST, *SpBtnHelp2, *SpBtnOpenA, *SpBtnCloseA;
  QPushButton *SpBtnReset, *SpBtnHelp, *SpBtnAbout, *SpBtnHome;
  QPushButton *SpBtnPlay, *SpBtnPause, *SpBtnStop, *SpBtnRec, *BtnProp, *SpBtnClose;
  TILLed *LedVST, *LedAudio, *ILLedPlay, *ILLedPause, *ILLedStop, *ILLedRec;
  QLabel *LblPlayFile, *LblTime, *LblMess, *LblVst;
  QLabel* LblVstCaption;  // "VST-EffectPlugin", or the loaded effect's name and kind
  QSlider *TrackBarPlayPos, *TrackBarAVol, *TrackBarRecVol;
  TILProgressBar *GaugeAVol1, *GaugeAVol2, *GaugeRecVol1, *GaugeRecVol2, *ProgressBar;
  QComboBox* CBoxStyle;
  QTextBrowser* WebBrowser1;
  TSpectrumView* Spectrum;
  // The pages of the window's middle: the spectrum, and the measurements of the effect.
  QTabBar* TabPages;
  TFormAnalyse* FormAnalyse;
  // Shows the page TabPages has chosen (the home page gone); the spectrum runs only when seen.
  void ShowPage();
  TFormAbout* FormAbout;
  TFormProp* FormProp;
  // The start-up stepper (one shot, 200 ms after the window shows) and the flash of the
  // progress bar after a recording was closed.
  QTimer *TimerMess, *TimerProgress;
  QString sAppDir;
  QString GuidePath() const;  // the quick-start guide
  std::string SoundServer;  // the sound server's name and version; empty without one

  bool TimerMainEnabled() const { return Session.Playing(); }

  // ---- actions (what buttons, LEDs and keys run) ----
  void SpBtnPlayClick();
  void SpBtnPauseClick();
  void SpBtnStopClick();
  void SpBtnRecClick();
  void SpBtnOpenAClick();
  // The Open action with the file already chosen (also `quillmox FILE`).
  void OpenAudioPath(const QString& path);
  void OpenEffectPath(const QString& path);
  // A file dropped on the window: a plug-in (".so", a ".vst3" bundle or module) loads as the
  // effect, anything else opens as the audio file. False when nothing was dropped.
  bool OpenDropped(const QString& path);
  // The recent lists' buttons; their menus are read from the preferences when they open.
  QToolButton *BtnRecentA, *BtnRecentVST;
  // The plug-in browser (made when first shown) and its button.
  QPushButton *SpBtnBrowseVST, *BtnBypass;
  QCheckBox* ChkMatch;
  QLabel* LblLoudness;
  // The effect's programs and its preset files in the standard folders (refreshed when the
  // effect changes and whenever the list opens), and loading and saving preset files.
  QComboBox* CBoxProgram;
  QPushButton *SpBtnLoadPreset, *SpBtnSavePreset;
  void RefreshPrograms();
  void CBoxProgramChange(int index);
  void SpBtnLoadPresetClick();
  void SpBtnSavePresetClick();
  TFormPlugins* FormPlugins = nullptr;
  bool FBrowsedEffect = false;  // an effect chosen in Browse is on its way: Browse closes when it is in
  // The effect's own editor again after it was closed, and the view of its parameters.
  QPushButton *SpBtnEditor, *SpBtnParams;
  TFormParams* FormParams = nullptr;
  const TALVSTBasicHost* FProgramsOf = nullptr;  // the effect CBoxProgram was filled for
  std::string FProgramsLabel;
  QString FPresetFolder;  // where the effect's own presets belong (VST 3), else empty
  void SpBtnBrowseVSTClick();
  void SpBtnCloseAClick();
  void SpBtnOpenVSTClick();
  void SpBtnCloeVSTClick();
  void BtnPropClick();
  // Opens the properties dialog; false when it was left with Cancel.
  bool ShowProperties();
  void SpBtnCloseClick();
  void SpBtnResetClick();
  void SpBtnHomeClick();
  void SpBtnHelpClick();
  void SpBtnHelp2Click();
  void SpBtnAboutClick();
  void CBoxStyleChange();
  void TrackBarPlayPosChange();
  void ApplyStyle(int index);
  void TrackBarAVolChange();
  void TrackBarRecVolChange();
  void WritePropFile();
  void SelectRecordFormat(bool wave);  // the properties dialog's Wave / Ogg buttons

  // Runs `action` as an event handler: an abandoned action ends here.
  void Handle(const std::function<void()>& action);
  // Ends the process at once (a running recording is closed first so that its file is
  // whole). Tests replace it; the chain that called it is abandoned either way.
  std::function<void()> KillTaskHook;
  [[noreturn]] void KillTask() { Session.KillTask(); }
  TALVSTBasicHost* CurrentEffect() const { return Session.CurrentEffect(); }
  std::string CurrentStyle() const;
  // Shows the session's state.
  void Draw();

  // Start-up after the window is shown; public for the program's entry and for tests.
  void FormShow();

  // IQxSessionView
  void Message(const std::string& text) override;
  bool AskOK(const std::string& text) override;
  void Changed() override { Draw(); }
  void SetBusyCursor(bool busy) override;
  void Defer(int ms, std::function<void()> step) override;
  void EndProcess() override;
  bool Maximized() const override { return isMaximized(); }
  std::string Placement() const override;
  void ShowEffectView() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildWindow();
  QWidget* BuildEffectArea();
  QToolButton* RecentButton(QWidget* parent, const char* name, const char* hint, bool effects);
  QWidget* BuildFileArea();
  QWidget* BuildMiscArea();
  QWidget* BuildBottomArea();
  void BindActions();
  void FormCreate();
  void TimerMessTimer();
  void TimerProgressTimer();
  void HideWebView();
  void PauseKey();

  IQxDialogs& FDialogs;
};

}  // namespace qx
