// The VST 3 host against our own C test effects: call sequences, errors, processing,
// parameters, messages and preset files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TALVST3Editor.h"
#include "TALVST3Parameters.h"
#include "TVST3PresetFile.h"
#include "TVST3Streams.h"
#include "Vst3TestRig.h"

using namespace qx;
using namespace qx::testing;
namespace fs = std::filesystem;

namespace {

// The module is loaded once; no view is made until the editor is asked for.
const std::string kLoadSplit =
    "ModuleEntry;GetPluginFactory;getFactoryInfo;countClasses;getClassInfo2;"
    "createInstance;initialize;getControllerClassId;"
    "createInstance;ctrl.initialize;setComponentHandler;connect;ctrl.connect;getState;"
    "setComponentState;setupProcessing;setActive(1);getLatencySamples;getTailSamples;getParameterCount;"
    "getParameterInfo;getBusCount;getBusInfo;activateBus(0,0,1);getBusCount;getBusInfo;"
    "activateBus(1,0,1);getBusInfo;getBusInfo;getFactoryInfo;";
const std::string kLoadSingle =
    "ModuleEntry;GetPluginFactory;getFactoryInfo;countClasses;getClassInfo2;"
    "createInstance;initialize;setComponentHandler;"
    "getState;setComponentState;setupProcessing;setActive(1);getLatencySamples;getTailSamples;"
    "getParameterCount;getParameterInfo;getBusCount;getBusInfo;activateBus(0,0,1);getBusCount;"
    "getBusInfo;activateBus(1,0,1);getBusInfo;getBusInfo;getFactoryInfo;";
const std::string kStreamStart =
    "setActive(0);setupProcessing;getBusCount;getBusInfo;activateBus(0,0,1);"
    "getBusCount;getBusInfo;activateBus(1,0,1);setActive(1);getLatencySamples;getTailSamples;setProcessing(1);";
const std::string kStreamStop = "setProcessing(0);";

TALWaveFormatExtensible Stereo16() { return TALWaveFormatExtensible(44100, 2, 16, 3); }

}  // namespace

// The order of calls from loading to unloading, for a split and a single-component effect.
TEST(Vst3Host, CallSequencesFromLoadThroughPlayToUnload) {
  struct Case {
    const char* plugin;
    std::string load, close;
  };
  const Case cases[] = {
      {"qx3split", kLoadSplit,
       "disconnect;ctrl.disconnect;setComponentHandler(nil);ctrl.terminate;setActive(0);"
       "terminate;ModuleExit;"},
      {"qx3single", kLoadSingle,
       // One object: initialised and terminated once, never connected to itself.
       "setComponentHandler(nil);setActive(0);terminate;ModuleExit;"},
      // Its component keeps no state: the controller is not handed an empty one.
      {"qx3stateless",
       std::string(kLoadSplit).replace(kLoadSplit.find("setComponentState;"), 18, ""),
       "disconnect;ctrl.disconnect;setComponentHandler(nil);ctrl.terminate;setActive(0);"
       "terminate;ModuleExit;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    Vst3Rig rig(c.plugin);
    rig.host.SetFileName(TestPlugin3(c.plugin));
    EXPECT_EQ(rig.Calls(), c.load);
    ASSERT_TRUE(rig.host.Opened());
    EXPECT_TRUE(rig.errors.empty());

    // An open host answers from what it holds.
    rig.Mark();
    EXPECT_TRUE(rig.host.Open());
    EXPECT_EQ(rig.CallsSinceMark(), "getFactoryInfo;");

    rig.Mark();
    rig.Play(Stereo16(), 5000);
    EXPECT_EQ(rig.CallsSinceMark(), kStreamStart + kStreamStop);
    EXPECT_GE(rig.State().process_calls, 5);
    EXPECT_EQ(rig.host.SetUpOnStreamThread(), 1);

    // Prepared on the UI thread for the stream, the plug-in is only told that processing
    // starts and stops, and stays set up for the next stream of the same kind.
    rig.host.Prepare(Stereo16());
    rig.Mark();
    rig.Play(Stereo16(), 2048);
    rig.Play(Stereo16(), 2048);
    EXPECT_EQ(rig.CallsSinceMark(), "setProcessing(1);" + kStreamStop + "setProcessing(1);" + kStreamStop);
    EXPECT_EQ(rig.host.SetUpOnStreamThread(), 1);

    rig.Mark();
    rig.host.SetFileName("");
    EXPECT_EQ(rig.CallsSinceMark(), c.close);
    EXPECT_FALSE(rig.host.Opened());
    EXPECT_EQ(rig.State().empty_states, 0);
  }
}

// A processor whose setProcessing answers "not implemented" (the interface's base class does)
// processes all the same, and is stopped as it was started.
TEST(Vst3Host, AProcessorThatLeavesSetProcessingUnimplementedProcesses) {
  Vst3Rig rig("qx3lazy");
  rig.host.SetFileName(TestPlugin3("qx3lazy"));
  ASSERT_TRUE(rig.host.Opened());
  rig.Mark();
  rig.Play(Stereo16(), 5000);
  EXPECT_EQ(rig.CallsSinceMark(), kStreamStart + kStreamStop);
  EXPECT_GE(rig.State().process_calls, 5);
  EXPECT_TRUE(rig.errors.empty());
}

TEST(Vst3Host, IdentityHostContextAndMessages) {
  Vst3Rig rig("qx3split");
  rig.host.SetHostName(std::string(200, 'h'));
  rig.host.SetFileName(TestPlugin3("qx3split"));
  EXPECT_EQ(rig.host.Factory().Vendor(), "Quillmox Tests");
  EXPECT_EQ(rig.host.Factory().URL(), "https://example.invalid/qx");
  EXPECT_EQ(rig.host.Factory().Flags(), uint32_t{ffClassesDiscardable | ffUnicode});
  ASSERT_EQ(rig.host.Classes().Count(), 2);
  auto first = rig.host.Classes().Items(0);
  EXPECT_EQ(first->Name(), "QxTest3 Gain");
  EXPECT_EQ(first->Category(), "Audio Module Class");
  EXPECT_EQ(first->SubCategories(), (std::vector<std::string>{"Fx", "Dynamics"}));
  EXPECT_EQ(first->SdkVersion(), "VST 3.7");
  EXPECT_EQ(rig.host.Processor().CID(), "{51786D78-0001-0002-0003-000400050006}");
  EXPECT_TRUE(rig.host.Processor().Available());
  EXPECT_THROW(rig.host.Classes().Items(2), std::out_of_range);
  // The name the plug-in read at initialize: at most 127 characters.
  EXPECT_EQ(std::string(rig.State().host_name), std::string(127, 'h'));
  // The component's message reached the controller through the host's objects.
  EXPECT_EQ(rig.State().message_received, 1);
  EXPECT_EQ(rig.State().message_value, 42);
  EXPECT_EQ(rig.host.InputPin(0).Name(), "Main In");
  EXPECT_EQ(rig.host.OutputPin(0).Name(), "Main Out");
}

TEST(Vst3Host, FailuresReportTheirStep) {
  struct Case {
    const char* plugin;  // null: a path that does not exist
    std::string error;   // expected first error text, empty for none
    bool opened;
    std::string id = "";  // the class asked for
  };
  const Case cases[] = {
      {nullptr, "File /nonexistent/Nope.vst3 does not exist.", false},
      {"qx3noclasses", "", false},
      // The audio effect class is taken wherever it stands in the module's list.
      {"qx3notprocessor", "", true},
      // A class asked for by name or identifier; one that is no processor fails at its step.
      {"qx3split", "", true, "QxTest3 Gain"},
      {"qx3split", "", true, "{51786D78-0001-0002-0003-000400050006}"},
      {"qx3split", "Can't get processor. - No Interface", false, "QxTest3 Gain Controller"},
      {"qx3setupfalse", "Can't setup processing. - Refused (kResultFalse)", false},
      {"qx3entryfalse", "Can't initialize plugin internally.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin ? c.plugin : "missing") + " " + c.id);
    Vst3Rig rig(c.plugin ? c.plugin : "qx3split");
    rig.host.SetPluginId(c.id);
    rig.host.SetFileName(c.plugin ? TestPlugin3(c.plugin) : "/nonexistent/Nope.vst3");
    EXPECT_EQ(rig.host.Opened(), c.opened);
    if (c.error.empty()) {
      EXPECT_TRUE(rig.errors.empty());
      EXPECT_EQ(rig.host.Processor().Available(), c.opened);
    } else {
      ASSERT_FALSE(rig.errors.empty());
      EXPECT_EQ(rig.errors.front().first, c.error);
    }
    // Nothing plays through a plug-in that did not open, and nothing crashes.
    rig.Play(Stereo16(), 3000);
  }
}

TEST(Vst3Host, UnhandledErrorsRaiseWithCodeInDecimalAndHex) {
  TALVST3Host host;
  try {
    host.SetFileName("/nonexistent/x.vst3");
    FAIL() << "no exception";
  } catch (const ESLException& e) {
    EXPECT_EQ(std::string(e.what()),
              "File /nonexistent/x.vst3 does not exist. - 4294967295 - FFFFFFFF");
  }
  EXPECT_EQ(TALVST3Host::ErrorToString(vst3::kNotImplemented), "Not Implemented");
  EXPECT_EQ(TALVST3Host::ErrorToString(77), "An unknown error has occured.");
}

TEST(Vst3Host, BundleFoldersWithSpacesAndDotsLoad) {
  TempDir dir;
  const fs::path bundle = dir / "My Gain.v1.vst3";
  const fs::path arch = bundle / "Contents" / "x86_64-linux";
  fs::create_directories(arch);
  fs::copy_file(TestPlugin3("qx3split"), arch / "My Gain.v1.so");
  BasicHostRig<TALVST3Host> rig(bundle.string());
  EXPECT_TRUE(rig.host.Opened());
  EXPECT_TRUE(rig.errors.empty());
}

// Levels: 16-bit full scale is +-1.0; unity gain gives the input back sample for sample.
TEST(Vst3Host, ProcessingLevelsSilenceFlagsAndBuses) {
  {
    Vst3Rig rig("qx3split");
    rig.host.SetFileName(TestPlugin3("qx3split"));
    const auto f = Stereo16();
    auto block = IALAudioBuffer::Create(f, 1024);
    for (size_t i = 0; i < 1024; ++i) {
      block->SetSample(i, 0, i == 0 ? 16384 : static_cast<int32_t>(i * 31 % 65536) - 32768);
      block->SetSample(i, 1, i == 0 ? -32768 : static_cast<int32_t>(i * 17 % 60000) - 30000);
    }
    rig.src.Start(f);
    rig.src.Send(block);
    rig.src.Stop();
    EXPECT_FLOAT_EQ(rig.State().first_in, 0.5f);
    EXPECT_FLOAT_EQ(rig.State().first_in_ch1, -1.0f);
    EXPECT_EQ(rig.State().in_silence_flags, 0u);
    ASSERT_EQ(rig.sink.Frames(), 1024u);
    for (unsigned ch = 0; ch < 2; ++ch) {
      const auto out = rig.sink.Samples(ch);
      for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(out[i], block->GetSample(i, ch)) << ch << "/" << i;
    }
    // Disabled: the block passes unchanged and the plug-in is not called.
    const int before = rig.State().process_calls;
    rig.host.SetEnabled(false);
    rig.sink.Clear();
    rig.Play(f, 2048);
    EXPECT_EQ(rig.State().process_calls, before);
    EXPECT_EQ(rig.sink.Frames(), 2048u);
  }
  {
    // A side-chain bus beside the main input hears silence and says so.
    Vst3Rig rig("qx3sidechain");
    rig.host.SetFileName(TestPlugin3("qx3sidechain"));
    rig.Play(Stereo16(), 4096);
    EXPECT_EQ(rig.State().num_inputs, 2);
    EXPECT_EQ(rig.State().aux_nonzero, 0);
    EXPECT_NE(rig.Calls().find("activateBus(0,1,0)"), std::string::npos)
        << "a default-active auxiliary bus is switched off";
  }
  {
    // A mono effect on a stereo stream: a second instance takes the right channel, with the
    // same parameter changes and, after a preset, the same state.
    TempDir dir;
    Vst3Rig rig("qx3mono");
    rig.host.SetFileName(TestPlugin3("qx3mono"));
    EXPECT_TRUE(rig.host.MonoEffect());
    rig.host.Parameters().Items(0).Value().SetNormalized(1.0);  // gain 2
    rig.Mark();
    rig.Play(Stereo16(), 2048);
    EXPECT_NE(rig.CallsSinceMark().find("createInstance;initialize;getState;setState;"),
              std::string::npos) << rig.CallsSinceMark();
    auto l = rig.sink.Samples(0), r = rig.sink.Samples(1);
    ASSERT_EQ(l.size(), 2048u);
    EXPECT_EQ(rig.State().in_channels, 1);
    EXPECT_EQ(l[100], 2 * (100 * 7));
    EXPECT_EQ(r[100], 2 * -(100 * 5));
    EXPECT_TRUE(rig.host.RightChannelInstance()) << "set up until the format changes";

    rig.host.Parameters().Items(0).Value().SetNormalized(0.25);  // gain 0.5
    rig.Play(Stereo16(), 1024);  // the first instance takes it
    rig.host.Processor().SavePreset(dir / "half.vstpreset");
    rig.host.Parameters().Items(0).Value().SetNormalized(1.0);
    rig.sink.Clear();
    rig.src.Start(Stereo16());
    auto b = IALAudioBuffer::Create(Stereo16(), 2048);
    for (size_t i = 0; i < 2048; ++i) b->SetSample(i, 0, 700), b->SetSample(i, 1, -500);
    rig.src.Send(b);  // gain 2 on both
    rig.host.Processor().LoadPreset(dir / "half.vstpreset");
    rig.src.Send(b);  // the preset's gain 0.5 on both
    rig.src.Stop();
    l = rig.sink.Samples(0), r = rig.sink.Samples(1);
    ASSERT_EQ(l.size(), 4096u);
    EXPECT_EQ(r[100], -1000);
    EXPECT_EQ(l[3000], 350);
    EXPECT_EQ(r[3000], -250) << "the right channel's instance follows a loaded preset";

    // A mono stream needs no second instance.
    rig.Mark();
    rig.Play(TALWaveFormatExtensible(44100, 1, 16, 1), 1024);
    EXPECT_EQ(rig.CallsSinceMark().find("createInstance"), std::string::npos);
  }
}

// Edits in the plug-in's editor and values set through the host reach the processor.
TEST(Vst3Host, ParameterChangesReachTheProcessor) {
  Vst3Rig rig("qx3split");
  rig.host.SetFileName(TestPlugin3("qx3split"));
  EXPECT_EQ(rig.PerformEdit(1.0), 0) << "beginEdit/performEdit/endEdit answer kResultOk";
  rig.Play(Stereo16(), 2048);
  EXPECT_DOUBLE_EQ(rig.State().gain, 2.0);
  EXPECT_EQ(rig.sink.Samples(0)[10], 2 * 70);

  rig.host.Parameters().Items(0).Value().SetValue(0.5);  // plain 0.5 = normalised 0.25
  rig.sink.Clear();
  rig.Play(Stereo16(), 2048);
  EXPECT_DOUBLE_EQ(rig.State().gain, 0.5);
  EXPECT_EQ(rig.sink.Samples(0)[10], 35);
}

TEST(Vst3Host, EveryBlockCarriesAProcessContextThatAdvances) {
  Vst3Rig rig("qx3split");
  rig.host.SetFileName(TestPlugin3("qx3split"));
  rig.Play(TALWaveFormatExtensible(48000, 2, 16, 3), 6 * 1024);
  const auto& s = rig.State();
  ASSERT_EQ(s.process_calls, 6);
  ASSERT_TRUE(s.has_context);
  EXPECT_EQ(s.context_samples, 5 * 1024);  // where the last block starts
  EXPECT_EQ(s.context_tempo, 120.0);
  EXPECT_DOUBLE_EQ(s.context_quarters, 5 * 1024.0 / 48000 * 2);
  const uint32_t needed = vst3::ProcessContext::kPlaying | vst3::ProcessContext::kTempoValid |
                          vst3::ProcessContext::kTimeSigValid |
                          vst3::ProcessContext::kProjectTimeMusicValid;
  EXPECT_EQ(s.context_state & needed, needed);
  rig.Play(Stereo16(), 1024);  // a new stream starts from zero
  EXPECT_EQ(s.context_samples, 0);
}

TEST(Vst3Host, WhatTheProcessorReportsReachesTheController) {
  // A meter the processor writes into its output changes must reach the controller (where
  // the editor reads it) on the UI thread.
  Vst3Rig rig("qx3split");
  rig.host.SetFileName(TestPlugin3("qx3split"));
  rig.Play(Stereo16(), 3 * 1024);
  ASSERT_TRUE(rig.loop.RunUntil([&] { return rig.State().meter_at_controller > 0; },
                                std::chrono::seconds(5)));
  EXPECT_NEAR(rig.State().meter_at_controller, 999 * 7 / 32768.0, 1e-6);
}

TEST(Vst3Host, RestartRequestsAreActedOnOnTheUiThread) {
  struct Case {
    int32_t flags;
    std::string calls;  // what the host asks the plug-in in answer
    bool fromProcess;   // asked from the audio thread, inside process
  };
  const Case cases[] = {
      {vst3::kLatencyChanged, "getLatencySamples;getTailSamples;", false},
      {vst3::kLatencyChanged, "getLatencySamples;getTailSamples;", true},
      {vst3::kParamValuesChanged, "getParameterCount;getParameterInfo;", false},
      {vst3::kParamTitlesChanged, "getParameterCount;getParameterInfo;", true},
      {vst3::kReloadComponent, "getState;setComponentState;getParameterCount;getParameterInfo;",
       false},
      {vst3::kIoChanged,
       "getLatencySamples;getTailSamples;getBusCount;getBusInfo;activateBus(0,0,1);getBusCount;getBusInfo;"
       "activateBus(1,0,1);",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + (c.fromProcess ? " from process" : ""));
    Vst3Rig rig("qx3split");
    rig.host.SetFileName(TestPlugin3("qx3split"));
    int restarted = 0;
    rig.host.OnRestarted = [&](TALVST3Host*, int32_t flags) {
      EXPECT_TRUE(IsMainThread());
      restarted |= flags;
    };
    auto& state = const_cast<QxTest3State&>(rig.State());
    state.latency = 256;
    if (c.fromProcess) {
      state.restart_from_process = c.flags;
      rig.Play(Stereo16(), 2048);
    }
    rig.Mark();
    if (!c.fromProcess) {
      EXPECT_EQ(reinterpret_cast<int (*)(int32_t)>(dlsym(rig.module, "qxtest3_restart"))(c.flags),
                0);
      EXPECT_EQ(rig.CallsSinceMark(), "") << "nothing is done inside the plug-in's call";
    }
    ASSERT_TRUE(rig.loop.RunUntil([&] { return restarted != 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(restarted, c.flags);
    EXPECT_EQ(rig.CallsSinceMark(), c.calls);
    if (c.flags & (vst3::kLatencyChanged | vst3::kIoChanged)) {
      EXPECT_EQ(rig.host.LatencySamples(), 256u);
    }
  }
}

TEST(Vst3Host, ParameterObjects) {
  Vst3Rig rig("qx3split");
  rig.host.SetFileName(TestPlugin3("qx3split"));
  ASSERT_EQ(rig.host.Parameters().Count(), 1u);
  auto& p = rig.host.Parameters().Items(0);
  EXPECT_EQ(p.Title(), "Gain");
  EXPECT_EQ(p.Units(), "x");
  EXPECT_TRUE(p.CanAutomate());
  EXPECT_FALSE(p.IsBypass());
  ASSERT_EQ(p.Values().size(), 5u);
  EXPECT_DOUBLE_EQ(p.Values()[1]->Normalized(), 0.25);
  EXPECT_DOUBLE_EQ(p.DefaultValue().Normalized(), 0.5);
  EXPECT_DOUBLE_EQ(p.Max().Value(), 2.0);
  p.Value().SetAsString("1.5");
  EXPECT_DOUBLE_EQ(p.Value().Normalized(), 0.75);
  EXPECT_EQ(p.Value().AsString(), "1.50");
  EXPECT_DOUBLE_EQ(p.Value().Value(), 1.5);
  EXPECT_EQ(rig.host.Parameters().StoredValues(), std::vector<double>{1.5});

  // A plug-in without an instance: value objects read 0 and text "0".
  auto held = p.ValueRef();
  rig.host.SetFileName("");
  EXPECT_EQ(rig.host.Parameters().Count(), 0u);
  EXPECT_DOUBLE_EQ(held->Normalized(), 0.0);
  EXPECT_EQ(held->AsString(), "0");
  rig.host.Parameters().ReadStoredValues({0.25, 3.0});
  EXPECT_EQ(rig.host.Parameters().StoredValues(), (std::vector<double>{0.25, 3.0}));
}

TEST(Vst3Host, PresetFilesRoundTripAndRefuseStrangers) {
  TempDir dir;
  Vst3Rig rig("qx3split");
  rig.host.SetFileName(TestPlugin3("qx3split"));
  rig.PerformEdit(0.8);
  rig.Play(Stereo16(), 2048);  // the processor takes 0.8
  const std::string path = dir / "a.vstpreset";
  rig.host.Processor().SavePreset(path);
  // Layout: header, one "Comp" chunk of 8 bytes at 48, the list right after it.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), 48u + 8 + 8 + 20);
  EXPECT_EQ(bytes.substr(0, 4), "VST3");
  EXPECT_EQ(bytes.substr(8, 32), "51786D78000100020003000400050006");
  int64_t listOffset;
  std::memcpy(&listOffset, bytes.data() + 40, 8);
  EXPECT_EQ(listOffset, 56);
  EXPECT_EQ(bytes.substr(56, 4), "List");
  EXPECT_EQ(bytes.substr(64, 4), "Comp");

  rig.PerformEdit(0.1);
  rig.Play(Stereo16(), 2048);
  rig.Mark();
  rig.host.Processor().LoadPreset(path);
  // The controller learns the loaded state too, so the editor shows what is heard.
  EXPECT_EQ(rig.CallsSinceMark(), "setState;setComponentState;");
  rig.Play(Stereo16(), 2048);
  EXPECT_DOUBLE_EQ(rig.State().gain, 1.6);
  EXPECT_TRUE(rig.errors.empty());

  // Damaged or foreign files: each refused with its own reason, and before the plug-in is
  // called unless it is the plug-in that refuses.
  const auto patched = [&](size_t at, const void* value, size_t size, size_t grow = 0) {
    std::string b = bytes;
    b.resize(b.size() + grow, '\0');
    std::memcpy(b.data() + at, value, size);
    return b;
  };
  const int64_t far = 1 << 20, negative = -8, zero = 0, half = 4;
  const int32_t many = 129;
  struct Case {
    const char* what;
    std::string file;
    const char* says;
    const char* calls = "";
  };
  const std::string damaged = "The preset's chunk list is damaged or cut short.";
  const Case cases[] = {
      {"another class", patched(8, "F", 1), "The preset is for another plug-in (class F1786D78000100020003000400050006)."},
      {"no header", "RIFF and nothing else", "The file is not a VST 3 preset."},
      {"a cut header", bytes.substr(0, 30), "The preset is cut short in its header."},
      {"a damaged class", patched(8, "zz", 2), "The preset's class ID is damaged."},
      {"chunk offset beyond the file", patched(68, &far, 8), damaged.c_str()},
      {"negative chunk size", patched(76, &negative, 8), damaged.c_str()},
      {"chunk size beyond the file", patched(76, &far, 8), damaged.c_str()},
      {"list offset beyond the file", patched(40, &far, 8), damaged.c_str()},
      {"more than 128 entries", patched(60, &many, 4, 129 * 20), damaged.c_str()},
      {"a cut list", bytes.substr(0, bytes.size() - 6), damaged.c_str()},
      {"an unknown chunk", patched(64, "Junk", 4), "The preset holds a chunk of an unknown kind (\"Junk\")."},
      {"no component state", patched(64, "Info", 4), "The preset holds no state of the plug-in."},
      {"an empty state", patched(76, &zero, 8), "The preset's state is empty.", "getState;"},
      // The test effect refuses a state that is not its own size.
      {"a state the plug-in refuses", patched(76, &half, 8), "The plug-in refused the preset's state.", "setState;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir / "bad.vstpreset";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    rig.errors.clear();
    rig.Mark();
    rig.host.Processor().LoadPreset(file);
    EXPECT_EQ(rig.CallsSinceMark(), c.calls);
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_EQ(rig.errors[0].first, std::string("Can't load VST3 preset file. - ") + c.says);
  }
  // Empty is the whole state of an effect that keeps none: its own preset loads.
  Vst3Rig stateless("qx3stateless");
  stateless.host.SetFileName(TestPlugin3("qx3stateless"));
  stateless.host.Processor().SavePreset(dir / "none.vstpreset");
  stateless.host.Processor().LoadPreset(dir / "none.vstpreset");
  EXPECT_TRUE(stateless.errors.empty());
}
