#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "INativeWindows.h"
#include "TALVSTBasicHost.h"
#include "TALVSTEditor.h"
#include "TALVSTParameters.h"
#include "TPluginTransport.h"
#include "TSLUiPump.h"
#include "VstInterface.h"

namespace qx {

enum class TALVSTHostLanguage : int32_t {
  vstlLangUnknown, vstlLangEnglish, vstlLangGerman, vstlLangFrench, vstlLangItalian,
  vstlLangSpanish, vstlLangJapanese
};
enum class TALVSTPanLawType : uint8_t { vstkCurrent, vstkLinearPanLaw, vstkEqualPowerPanLaw };
enum class TALVSTCategory : int32_t {
  vstcUnknown, vstcEffect, vstcSynth, vstcAnalysis, vstcMastering, vstcSpacializer, vstcRoomFx,
  vstcSurroundFx, vstcRestoration, vstcOfflineProcess, vstcShell, vstcGenerator
};

// TALVSTHostSupportsFlag bits (VSTCanDoMap order); the default set is 0x37FFF.
enum TALVSTHostSupportsFlag : uint32_t {
  vsthsSendVstEvents, vsthsSendVstMidiEvent, vsthsSendVstTimeInfo, vsthsReceiveVstEvents,
  vsthsReceiveVstMidiEvent, vsthsReceiveVstTimeInfo, vsthsReportConnectionChanges,
  vsthsAcceptIOChanges, vsthsSizeWindow, vsthsAsyncProcessing, vsthsOffline, vsthsSupplyIdle,
  vsthsSupportShell, vsthsOpenFileSelector, vsthsCloseFileSelector, vsthsEditFile,
  vsthsShellCategory, vsthsStartStopProcess
};
// TALVSTPlugInSuportFlag bits.
enum TALVSTPlugInSuportFlag : uint32_t {
  vstpsHasClip, vstpsHasVu, vstpsCanMono, vstpsCanReplacing, vstpsProgramChunks, vstpsIsSynth,
  vstpsNoSoundInStop, vstpsExtIsAsync, vstpsExtHasBuffer, vstpsCanDoubleReplacing,
  vstpsSendVstEvents, vstpsSendVstMidiEvent, vstpsReceiveVstEvents, vstpsReceiveVstMidiEvent,
  vstpsReceiveVstTimeInfo, vstpsOffline, vstpsMidiProgramNames, vstpsBypass
};

using TALVSTHostEditEvent = std::function<void(TSLComponent* sender, int32_t index, bool& result)>;
using TSLNotifyEvent = std::function<void(TSLComponent* sender)>;

// Hosts one VST 2 effect from a shared object: loading, the dispatcher wrapper and host
// callback, processing in 1024-frame blocks, parameters, programs, pin descriptions, preset
// and bank files, and the editor.
//
// Threads: properties, Open/Close, parameters, programs, presets and the editor run on the
// UI thread; processing on the thread that delivers the input (the mixer's). Close waits for
// a running processing step before it unloads, and the audio path never takes the component
// lock, so the UI may hold it while calling into the plug-in.
class TALVSTHost : public TALVSTBasicHost {
 public:
  static constexpr uint32_t kBlockSize = 1024;
  static constexpr uint32_t kDefaultHostSupports = 0x37FFF;

  explicit TALVSTHost(std::string name = "VSTHost");
  ~TALVSTHost() override;

  // ---- properties ----
  std::string FileName() const override { return GetProperty(FFileName); }
  void SetFileName(const std::string& path) override;
  bool Bypass() const { return FBypassFlag.load(); }
  void SetBypass(bool value);
  int32_t HostVstVersion() const { return FHostVstVersion.load(); }
  void SetHostVstVersion(int32_t v) { FHostVstVersion = v; }
  TALVSTHostLanguage HostLanguage() const { return FHostLanguage.load(); }
  void SetHostLanguage(TALVSTHostLanguage l) { FHostLanguage = l; }
  TALVSTPanLawType PanLawType() const { return GetProperty(FPanLawType); }
  void SetPanLawType(TALVSTPanLawType t);
  uint32_t HostSuports() const { return FHostSuports.load(); }
  void SetHostSuports(uint32_t flags) { FHostSuports = flags; }
  int32_t ParameterQuantization() const { return FParameterQuantization.load(); }
  void SetParameterQuantization(int32_t v) { FParameterQuantization = v; }
  float HostTempo() const { return FHostTempo.load(); }
  void SetHostTempo(float bpm) { FHostTempo = bpm; }
  int32_t NumberAutomatable() const { return FNumberAutomatable.load(); }
  void SetNumberAutomatable(int32_t n) { FNumberAutomatable = n; }
  bool AutoIdle() const { return FAutoIdle.load(); }
  void SetAutoIdle(bool v) { FAutoIdle = v; }
  std::string PlugInDir() const { return GetProperty(FPlugInDir); }
  // [ui-thread]
  void SetPlugInDir(const std::string& dir);

  TSLNotifyEvent OnIONumberChanged, OnLoaded, OnNeedIdle, OnUpdateDisplay;
  TALVSTHostEditEvent OnBeginEdit, OnEndEdit;

  // ---- identity ----
  bool Opened() const override { return FVstEffect.load() != nullptr; }
  int32_t Version();
  int32_t VstVersion();
  std::string VendorName() const { return GetProperty(FVendorString); }
  std::string ProductName();
  std::string EffectName() override;
  TEffectFacts Facts() override;
  int32_t VendorVersion();
  TALVSTCategory Category();
  int32_t CountInputs();
  int32_t CountOutputs();
  int32_t TailSize();
  std::string UniqueID();
  float VuValue();
  uint32_t PlugInSuports();
  vst2::AEffect* Effect() const { return FVstEffect.load(); }

  // ---- life cycle ----
  bool Open() override;
  void Close() override;
  bool LoadPlugIn(const std::string& path);

  // The one path into the plug-in's dispatcher: floating-point exceptions masked for the
  // call, anything thrown inside becomes 0.
  intptr_t VstDispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                       float opt = 0.0f);
  intptr_t PlugInDispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    return VstDispatch(opcode & 0xFF, index, value, ptr, opt);
  }
  // A mono effect (one input, one output). On a stream of two or more channels a second
  // instance of it processes the right channel, following the first's parameters, program
  // and state, so both channels are heard through the effect.
  uint32_t LatencySamples() const override { return FLatency.load(); }
  int64_t TailSamples() const override { return FTail.load(); }
  bool MonoEffect() const override {
    vst2::AEffect* e = FVstEffect.load();
    return e && e->numInputs == 1 && e->numOutputs == 1;
  }
  bool RightChannelInstance() const { return FTwin.load() != nullptr; }
  // [any-thread] A parameter of the first instance changed: the second follows.
  void FollowParameter(int32_t index, float value);
  void Resume() { SetMains(true); }
  void Suspend() { SetMains(false); }
  void Idle() { VstDispatch(vst2::effIdle); }
  intptr_t EditIdle();

  // ---- parameters, programs, pins ----
  TALVSTParameters& Parameters() { return *FParameters; }
  std::vector<TParameterInfo> ListParameters() override;
  TPrograms Programs() override;
  bool SelectProgram(int index, std::string& error) override;
  TALVSTProgram& CurrentProgram() { return *FProgram; }
  TALVSTPins& Inputs() { return *FVstPinInputs; }
  TALVSTPins& Outputs() { return *FVstPinOutputs; }
  int32_t GetCurrentProgramNumber();
  void SetCurrentProgramNumber(int32_t n);
  std::string GetCurrentProgramName();
  void SetCurrentProgramName(const std::string& name);
  std::string GetProgramNameByIndex(int32_t index);
  bool GetCanBeAutomated(int32_t index);

  // ---- presets and banks (.fxp / .fxb) ----
  void SavePreset(const std::string& fileName);
  void SavePreset(std::ostream& out);
  void LoadPreset(const std::string& fileName);
  void LoadPreset(std::istream& in);
  void SaveBank(const std::string& fileName);
  void SaveBank(std::ostream& out);
  // Puts `bytes` (empty: a failure already reported) in place as `fileName`, whole or not at all.
  void WriteSettingsFile(const std::string& fileName, const std::string& bytes, const char* what);
  // The plug-in's chunk of a preset (`preset`) or bank; false, reported, when it gives none
  // or claims more than kMaxSettingsBytes.
  bool GetChunk(bool preset, void*& chunk, uint32_t& size);
  void LoadBank(const std::string& fileName);
  void LoadBank(std::istream& in);
  bool LoadPresetFile(const std::string& path, std::string& error) override;
  bool SavePresetFile(const std::string& path, std::string& error) override;
  void Prepare(const TALWaveFormatExtensible& format) override;
  int SetUpOnStreamThread() override { return FSetUpOnStreamThread.load(); }

  // ---- editor ----
  TALVSTEditor& Editor() override { return *FEditor; }
  // (left, top, right, bottom) of the editor, zeros when unknown.
  std::array<int, 4> GetEditorRectangle();
  bool EditOpen(uintptr_t parent);
  void EditClose();
  void EditActivate();
  void EditDeactivate();

  // The host callback every plug-in of this process talks to.
  static intptr_t AudioMasterCallback(vst2::AEffect* effect, int32_t opcode, int32_t index,
                                      intptr_t value, void* ptr, float opt);
  vst2::VstTimeInfo* GetVstTimeInfoPtr() { return &FVstTimeInfo; }

 protected:
  bool SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) override;
  void StreamStarted() override;
  bool CalculateSendOutput() override;
  void IntStop() override;
  void FileNameChanged() override;
  void DoEnabledChange() override;

 private:
  friend class TALVSTParameter;
  friend class TALVSTEditor;
  struct Module;

  bool IntOpen();
  void PopulateParams();
  void PopulatePinNames();
  void UpdatePanLawType();
  void UpdatePanLawType(vst2::AEffect* e);
  void UpdateBypass();
  void SetMains(bool on);
  bool SetUpInstance(vst2::AEffect* e, const TALWaveFormatExtensible& format, uint32_t block);
  std::string DispatchText(int32_t opcode, int32_t index = 0, bool needNonZero = true);
  intptr_t Callback(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
  void SetTimeInfo(vst2::VstTimeInfo* target, intptr_t filter);
  // [audio-thread] The time info as of the coming block.
  void UpdateTimeInfo();
  vst2::AEffect* CallEntry(vst2::EntryProc entry, bool& threw);
  // The loaded module's entry point; null when none is loaded.
  vst2::EntryProc ModuleEntry() const;
  void StartTwin(const TALWaveFormatExtensible& format, uint32_t block);
  void PrepareProcessing(const TALWaveFormatExtensible& format, uint32_t block);
  void ReleaseTwin();
  void SyncTwinState();
  void ProcessTwin(size_t frames);
  static intptr_t DispatchTo(vst2::AEffect* e, int32_t op, int32_t index, intptr_t value,
                               void* ptr, float opt);
  intptr_t OpenFileSelector(vst2::VstFileSelect* select);
  intptr_t CloseFileSelector(vst2::VstFileSelect* select);
  void LoadPresetValues(const std::vector<uint8_t>& data, size_t offset, int32_t count,
                        std::string& error);

  std::string FFileName;
  bool FBypass = false;
  std::atomic<bool> FBypassFlag{false};
  std::atomic<int32_t> FHostVstVersion{2400};
  std::atomic<TALVSTHostLanguage> FHostLanguage{TALVSTHostLanguage::vstlLangUnknown};
  TALVSTPanLawType FPanLawType = TALVSTPanLawType::vstkCurrent;
  std::atomic<uint32_t> FHostSuports{kDefaultHostSupports};
  std::atomic<int32_t> FParameterQuantization{1};
  std::atomic<float> FHostTempo{0.0f};
  std::atomic<int32_t> FNumberAutomatable{0};
  std::atomic<bool> FAutoIdle{true};
  std::string FPlugInDir;
  // The directory told to the effect, readable from any thread without a lock: each text
  // stays alive (the effect may keep the pointer) until the module is unloaded.
  std::deque<std::string> FCurrentPlugInDir;
  std::atomic<const char*> FPlugInDirText{""};
  void PublishPlugInDir(const std::string& modulePath);  // [ui-thread]
  std::string FVendorString;
  std::string FUniqueID;

  std::unique_ptr<Module> FModule;
  std::atomic<vst2::AEffect*> FVstEffect{nullptr};
  std::unique_ptr<TALVSTEditor> FEditor;
  std::unique_ptr<TALVSTProgram> FProgram;
  std::unique_ptr<TALVSTParameters> FParameters;
  std::unique_ptr<TALVSTPins> FVstPinInputs, FVstPinOutputs;
  vst2::VstTimeInfo FVstTimeInfo{};
  TPluginTransport FTransport;
  std::atomic<std::thread::id> FAudioThread{};  // the thread processing the running stream
  std::atomic<vst2::AEffect*> FTwin{nullptr};     // the right channel's instance of a mono effect
  std::vector<double> FTwinIn, FTwinOut;
  std::atomic<uint64_t> FPendingEditorSize{0};  // width << 32 | height, asked off the UI thread
  std::atomic<bool> FMainsOn{false}, FTwinMainsOn{false};  // effMainsChanged last said "on" (UI or stream start)
  // What the plug-in is set up for; a stream of that kind does not call it to start.
  struct TPrepared {
    uint32_t rate = 0, block = 0;
    unsigned channels = 0;
    bool valid = false;
  } FPrepared;
  bool FPreparedOnUi = false;  // by Prepare: kept across streams until the plug-in closes
  std::atomic<int> FSetUpOnStreamThread{0};
  // Callbacks that need the UI thread, noted by opcode bit when they come from elsewhere.
  std::atomic<uint64_t> FUiRequests{0};
  void RunUiRequests();
  // While processing: brings the audio thread's requests over, 60 times a second.
  TSLUiPump FUiPump{10'000'000 / 60, [this] { RunUiRequests(); },
                    [this] { return FUiRequests.load() != 0 || Faulting(); }};
  std::atomic<double> FSampleRate{44100.0};
  float FOutputSampleRate = 0;

  // Processing state, allocated at stream start.
  TALAudioBufferRef FAudioBuffer;
  std::atomic<uint32_t> FLatency{0};
  std::atomic<int64_t> FTail{kNoTail};
  void ReadLatencyAndTail();
  std::vector<std::vector<double>> FInBuffers, FOutBuffers;  // 8 bytes per sample of room
  std::vector<float*> FInputs, FOutputs;
  std::vector<double*> FInputs64, FOutputs64;
  bool FProcesAsReal = false;

  // Windows opened for the plug-in, each with the address of the VstWindow that asked for it.
  std::vector<std::pair<const void*, std::unique_ptr<INativeWindow>>> FHostWindows;
  std::vector<std::unique_ptr<char[]>> FMemoryList;
};

}  // namespace qx
