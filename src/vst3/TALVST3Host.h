#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TALVST3Editor.h"
#include "TALVSTBasicHost.h"
#include "TPluginTransport.h"
#include "TSLUiPump.h"
#include "TVST3HostObjects.h"
#include "TVST3ProcessData.h"
#include "Vst3Interface.h"

namespace qx {

// A class identifier as the registry writes it: "{51786D78-0001-0002-0003-000400050006}".
std::string RegistryText(const vst3::Uid& id);

class TALVST3Host;
class TALVST3Editor;
class TALVST3Parameters;
struct TVST3Module;

// Set members of TALVST3FactoryInfo::Flags.
enum TALVST3FactoryFlag : uint32_t {
  ffClassesDiscardable = 1u << 0,
  ffLicenseCheck = 1u << 1,
  ffComponentNonDiscardable = 1u << 2,
  ffUnicode = 1u << 3,
};

// What the module's factory says of itself. Reading any field loads and instantiates the
// plug-in first.
class TALVST3FactoryInfo {
 public:
  explicit TALVST3FactoryInfo(TALVST3Host* owner) : FOwner(owner) {}
  std::string Vendor();
  std::string URL();
  std::string EMail();
  uint32_t Flags();

 private:
  friend class TALVST3Host;
  TALVST3Host* FOwner;
  std::string FVendor, FURL, FEMail;
  uint32_t FFlags = 0;
};

// One class of the factory.
class TALVST3ClassInfo {
 public:
  TALVST3ClassInfo() = default;
  explicit TALVST3ClassInfo(const vst3::PClassInfo& info);
  virtual ~TALVST3ClassInfo() = default;

  const vst3::Uid& ID() const { return FID; }
  int32_t Cardinality() const { return FCardinality; }
  const std::string& Category() const { return FCategory; }
  const std::string& Name() const { return FName; }
  const std::vector<std::string>& SubCategories() const { return FSubCategories; }
  virtual uint32_t Flags() const { return 0; }
  virtual std::string Vendor() const { return {}; }
  virtual std::string Version() const { return {}; }
  virtual std::string SdkVersion() const { return {}; }

 protected:
  vst3::Uid FID;
  int32_t FCardinality = 0;
  std::string FCategory, FName;
  std::vector<std::string> FSubCategories;
};

// A class as the second factory interface describes it.
class TALVST3ProcessorInfo2 : public TALVST3ClassInfo {
 public:
  explicit TALVST3ProcessorInfo2(const vst3::PClassInfo2& info);
  uint32_t Flags() const override { return FFlags; }
  std::string Vendor() const override { return FVendor; }
  std::string Version() const override { return FVersion; }
  std::string SdkVersion() const override { return FSdkVersion; }

 private:
  uint32_t FFlags = 0;
  std::string FVendor, FVersion, FSdkVersion;
};

using TALVST3ClassInfoRef = std::shared_ptr<TALVST3ClassInfo>;

// The factory's classes, read lazily (counting them loads the module).
class TALVST3ClassInfos {
 public:
  explicit TALVST3ClassInfos(TALVST3Host* owner) : FOwner(owner) {}
  int32_t Count();
  // Null when the class information cannot be read. Throws std::out_of_range when there is
  // no list or no such index.
  TALVST3ClassInfoRef Items(int32_t index);
  void Clear();

 private:
  TALVST3Host* FOwner;
  bool FHasList = false;
  std::vector<TALVST3ClassInfoRef> FList;
};

// The class instantiated as the audio processor.
class TALVST3Processor {
 public:
  explicit TALVST3Processor(TALVST3Host* owner);
  TALVST3ClassInfoRef ProcessorClass() const;
  void SetProcessorClass(const TALVST3ClassInfoRef& info);
  bool Available() const;
  vst3::Uid ID() const;
  void SetID(const vst3::Uid& id);
  std::string Name() const;
  void SetName(const std::string& name);
  // The identifier in registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (stored as "CID").
  std::string CID() const;
  void SetCID(const std::string& text);

  // .vstpreset files of the component's state. Report failures through the host's Check.
  void SavePreset();
  void SavePreset(const std::string& fileName);
  void LoadPreset();
  void LoadPreset(const std::string& fileName);

 private:
  friend class TALVST3Host;
  template <class Match>
  void Choose(bool sameAsNow, Match&& match, bool enabledChange);
  TALVST3Host* FOwner;
  TALVST3ClassInfoRef FInfo;
};

enum class TALVST3BusType { btMain, btAuxiliary };
enum class TALVST3MediaType { mtAudio, mtEvent };
enum TALVST3BusFlag : uint32_t { bfDefaultActive = 1 };

// One audio bus as the plug-in describes it; every property reads it afresh.
class TALVST3Bus {
 public:
  TALVST3Bus(TALVST3Host* owner, int32_t index, vst3::BusDirection direction)
      : FOwner(owner), FIndex(index), FDirection(direction) {}
  std::string Name();
  TALVST3BusType BusType();
  int32_t ChannelCount();
  TALVST3MediaType MediaType();
  uint32_t BusFlags();
  int32_t GetBusDirectionConstant() const { return FDirection; }
  // Reads the bus information and sets the bus's activation.
  bool Populate();

 private:
  TALVST3Host* FOwner;
  int32_t FIndex;
  vst3::BusDirection FDirection;
  vst3::BusInfo FBusInfo{};
};

class TALVST3Buses {
 public:
  TALVST3Buses(TALVST3Host* owner, vst3::BusDirection direction)
      : FOwner(owner), FDirection(direction) {}
  int32_t Count();
  TALVST3Bus& Items(int32_t index);

 private:
  TALVST3Host* FOwner;
  vst3::BusDirection FDirection;
  std::vector<std::unique_ptr<TALVST3Bus>> FItems;
};

// Hosts one VST 3 audio effect: the module (a `.vst3` bundle folder or the module file in
// it), class 0 of its factory as the processor, its edit controller, the host context, the
// buses and processing, parameters, preset files and the editor.
//
// Threads: properties, Open/Close, parameters, presets and the editor on the UI thread;
// StreamStarted, processing and IntStop on the thread that delivers the input. Close waits
// for a processing step in flight; the audio path never takes the component lock.
class TALVST3Host : public TALVSTBasicHost {
 public:
  static constexpr const char* kDefaultHostName = "Zaraz.VuvevUzu.VST3HostApplication";
  static constexpr uint32_t kDefaultBufferSize = 1024;
  // Passes per second that bring the processor's reports to the controller (an editor's
  // meters refresh at about the screen's rate).
  static constexpr int64_t kUiPumpRate = 60;
  static constexpr int32_t kInputEventListSize = 50;
  static constexpr const char* kInitModuleProcName = "ModuleEntry";
  static constexpr const char* kExitModuleProcName = "ModuleExit";
  static constexpr const char* kGetPluginFactoryProcName = "GetPluginFactory";

  explicit TALVST3Host(std::string name = "VST3Host");
  ~TALVST3Host() override;

  // ---- properties ----
  std::string FileName() const override { return GetProperty(FFileName); }
  void SetFileName(const std::string& path) override;
  std::string PresetFileName() const { return GetProperty(FPresetFileName); }
  void SetPresetFileName(const std::string& path) { SetProperty(FPresetFileName, path); }
  bool HasPresetFile() const { return !PresetFileName().empty(); }
  std::string HostName() const { return GetProperty(FHostName); }
  void SetHostName(const std::string& name) { SetProperty(FHostName, name); }
  uint32_t BufferSize() const { return FBufferSize.load(); }
  void SetBufferSize(uint32_t frames) { FBufferSize = frames; }
  bool Opened() const override { return FOpened; }
  std::string EffectName() override;
  std::vector<TPluginChoice> PluginsInFile() override;
  TEffectFacts Facts() override;

  TALVST3FactoryInfo& Factory() { return *FFactory; }
  TALVST3ClassInfos& Classes() { return *FClasses; }
  TALVST3Processor& Processor() { return *FProcessor; }
  TALVST3Buses& Inputs() { return *FInputBuses; }
  TALVST3Buses& Outputs() { return *FOutputBuses; }
  TALVST3Parameters& Parameters() { return *FParameters; }
  std::vector<TParameterInfo> ListParameters() override;
  TPrograms Programs() override;
  bool SelectProgram(int index, std::string& error) override;
  TALVST3Editor& Editor() override { return *FEditor; }
  bool LoadPresetFile(const std::string& path, std::string& error) override;
  bool SavePresetFile(const std::string& path, std::string& error) override;
  void Prepare(const TALWaveFormatExtensible& format) override;
  int SetUpOnStreamThread() override { return FSetUpOnStreamThread.load(); }

  // ---- life cycle ----
  bool Open() override;
  void Close() override;
  bool LoadPlugIn(const std::string& path);
  bool IntOpenNoID();
  bool IntOpenID();
  bool FillFactoryInfo();

  // A result code of the plug-in: true for kResultOk; otherwise OnError gets
  // "<text> - <ErrorToString(code)>" and, unless it marks the error handled, ESLException.
  bool Check(vst3::tresult code, const std::string& text);
  static std::string ErrorToString(vst3::tresult code);
  // The same as a constant text (no allocation: for the audio thread).
  static const char* ResultText(vst3::tresult code);

  // The plug-in's objects, for the parameter list, presets and the editor (UI thread).
  vst3::IComponent* Component() const { return FProcessorComp.get(); }
  vst3::IEditController* Controller() const { return FEditController.get(); }
  vst3::IEditController2* Controller2() const { return FEditController2.get(); }
  vst3::IAudioProcessor* AudioProcessor() const { return FAudioProcessor.get(); }

  // [any-thread] A normalised parameter value for the processor, delivered with the next
  // block (edits in the editor, values set through Parameters()).
  void QueueParameterChange(vst3::ParamID id, vst3::ParamValue value);

  // A mono effect (one channel in and out on its main buses). On a stream of two or more
  // channels a second instance of it processes the right channel, fed the same parameter
  // changes and given the first's state whenever that is loaded, so both channels are heard
  // through the effect.
  bool MonoEffect() const override { return FMonoEffect.load(); }
  bool RightChannelInstance() const { return FTwin != nullptr; }

  // The processing latency the plug-in last reported (after a restart request).
  uint32_t LatencySamples() const override { return FLatencySamples.load(); }
  int64_t TailSamples() const override { return FTailSamples.load(); }
  // [ui-thread] After the host acted on the plug-in's restart request (its flags).
  std::function<void(TALVST3Host*, int32_t)> OnRestarted;

 protected:
  bool SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) override;
  void IntStop() override;
  uint32_t GetOutputBufferSize() const override { return BufferSize(); }
  bool CalculateSendOutput() override;
  void StreamStarted() override;
  void FileNameChanged() override;
  void DoEnabledChange() override;

 private:
  friend class TALVST3Processor;
  friend class TALVST3Bus;
  friend class TALVST3Buses;
  friend class TALVST3ClassInfos;
  friend class TALVST3FactoryInfo;

  void ReportError(const std::string& text);  // code -1, no result-code suffix
  void CloseInstance();
  void PopulatePinNames();
  void UpdateBypass() {}
  void ClearProcessData();
  // [input-thread, under the output lock] Builds the buffers of every bus and starts
  // processing; StartProcessing also when the plug-in is reopened while a stream runs.
  void StartProcessing();
  void StopProcessing();
  void ReleaseProcessBuffers();
  // [audio-thread] The transport as of the coming block.
  void UpdateProcessContext();
  // [ui-thread] What the audio thread left for the UI thread: the processor's output
  // parameters for the controller, restart requests.
  void PumpUi();
  static vst3::TComPtr<vst3::IBStream> ComponentState(vst3::IComponent* comp);
  // The right channel's instance of a mono effect: set up, started, flushed and stopped by the
  // same steps as the first, in the same order, so that both delay and colour alike.
  struct TTwin {
    vst3::TComPtr<vst3::IComponent> comp;
    vst3::TComPtr<vst3::IAudioProcessor> proc;
    vst3::TComPtr<vst3::TParameterChanges> outChanges =
        vst3::TComPtr<vst3::TParameterChanges>::Adopt(new vst3::TParameterChanges(true));
    vst3::TVST3Stage stage;
    std::vector<int32_t> channels[2];
    vst3::TVST3BusBuffers inputs, outputs;
    vst3::ProcessData data{};
    bool initialized = false;
  };
  void PrepareTwin(const vst3::ProcessSetup& setup);
  void StartTwinProcessing();
  bool PrepareProcessing(double rate, uint32_t block, unsigned channels);
  // [ui-thread] Parameter changes wait for the next block. With no stream running, one short
  // block of silence hands them to the processor now, so that its state (a saved preset, the
  // settings kept across a reload) holds them. A block of no samples would do by the
  // interface's rules, but some processors read their changes only with audio.
  void FlushParameterChanges();
  void ReleaseTwin();
  void SyncTwinState();
  // [any-thread] restartComponent: noted, handled on the UI thread by HandleRestart.
  bool RequestRestart(int32_t flags);
  void HandleRestart();

  std::string FFileName, FPresetFileName, FHostName = kDefaultHostName;
  std::atomic<uint32_t> FBufferSize{kDefaultBufferSize};

  bool FConnected = false;
  std::atomic<bool> FOpened{false};
  bool FIntOpenedID = false;
  bool FComponentInitialized = false;
  bool FSingleComponent = false;  // the component is its own controller
  vst3::TVST3Stage FStage;   // where the component stands: active, processing
  bool FProcessing = false;  // the stream's processing started and not yet stopped
  bool FStreaming = false;   // between StreamStarted and IntStop

  vst3::TComPtr<vst3::TVST3Notifications> FHostContext;
  vst3::TComPtr<vst3::IHostApplication> FHostApplication;
  vst3::TComPtr<vst3::IComponentHandler> FComponentHandler;
  vst3::TComPtr<vst3::TParameterChanges> FInputParamChg, FOutputParamChg;
  vst3::TComPtr<vst3::TEventList> FInputEvents;
  vst3::TComPtr<vst3::IComponent> FProcessorComp;
  vst3::TComPtr<vst3::IEditController> FEditController;
  vst3::TComPtr<vst3::IEditController2> FEditController2;
  vst3::TComPtr<vst3::IAudioProcessor> FAudioProcessor;
  vst3::TComPtr<vst3::IPluginFactory> FPluginFactory;
  vst3::TComPtr<vst3::IPluginFactory2> FPluginFactory2;
  std::unique_ptr<TVST3Module> FDLLHandle;
  vst3::TVST3ParameterTransfer FParameterTransfer;

  std::unique_ptr<TALVST3Buses> FInputBuses, FOutputBuses;
  std::unique_ptr<TALVST3Parameters> FParameters;
  std::unique_ptr<TALVST3Processor> FProcessor;
  std::unique_ptr<TALVST3Editor> FEditor;
  std::unique_ptr<TALVST3FactoryInfo> FFactory;
  std::unique_ptr<TALVST3ClassInfos> FClasses;

  // Processing state, made at stream start and reused for every block.
  vst3::ProcessData FProcessData{};
  vst3::TVST3BusBuffers FInputs, FOutputs;
  TALAudioBufferRef FAudioBuffer;
  bool FProcesAsReal = false;
  vst3::IAudioProcessor* FProcessAudio = nullptr;  // set while processing runs
  std::atomic<double> FSampleRate{44100.0};        // of the running stream
  TPluginTransport FTransport;
  vst3::ProcessContext FProcessContext{};
  vst3::TVST3ParameterTransfer FOutputTransfer;
  std::atomic<int32_t> FRestartFlags{0};
  std::atomic<uint32_t> FLatencySamples{0};
  std::atomic<int64_t> FTailSamples{kNoTail};
  // Asks the processor for both, after a set-up or a restart that may change them.
  void ReadLatencyAndTail();
  std::atomic<bool> FMonoEffect{false};
  // What the plug-in is set up for; a stream of that kind only starts processing.
  struct TPrepared {
    double rate = 0;
    uint32_t block = 0;
    unsigned channels = 0;
    bool valid = false;
  } FPrepared;
  std::vector<int32_t> FBusChannels[2];  // channels of each input and output bus
  std::atomic<int> FSetUpOnStreamThread{0};
  std::unique_ptr<TTwin> FTwin;
  // At the screen's rate while processing runs: PumpUi on the UI thread.
  TSLUiPump FUiPump{10'000'000 / kUiPumpRate, [this] { PumpUi(); }};
};

}  // namespace qx
