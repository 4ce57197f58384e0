#include <cmath>
#include <cstring>
#include <filesystem>

#include "PluginSampleIO.h"
#include "Vst2TestRig.h"

using namespace qx;
using namespace qx::testing;
using namespace qx::vst2;

TEST(Vst2Loading, EntryPointsAndLoadFailures) {
  struct Case {
    const char* plugin;
    bool opens;
  };
  const Case cases[] = {{"qxgain", true}, {"qxmainonly", true}, {"qxpluginmainonly", true},
                        {"qxnoentry", false}};
  for (const auto& c : cases) {
    HostRig rig(c.plugin);
    EXPECT_EQ(rig.host.Opened(), c.opens) << c.plugin;
    EXPECT_TRUE(rig.errors.empty()) << c.plugin;
    if (!c.opens) {
      // Not left loaded.
      EXPECT_EQ(dlopen(TestPlugin(c.plugin).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
  }
  TempDir dir;
  {
    HostRig rig;
    rig.host.SetFileName(dir / "missing.so");
    EXPECT_FALSE(rig.host.Open());
    ASSERT_FALSE(rig.errors.empty());
    EXPECT_EQ(rig.errors[0].first, "File " + (dir / "missing.so") + " does not exist");
    EXPECT_EQ(rig.errors[0].second, 0xFFFFFFFFu);
  }
  {
    std::ofstream(dir / "text.so") << "not a shared object";
    HostRig rig;
    rig.host.SetFileName(dir / "text.so");
    EXPECT_FALSE(rig.host.Open());
    ASSERT_FALSE(rig.errors.empty());
    EXPECT_NE(rig.errors[0].first.find("text.so"), std::string::npos);  // dlerror's text
  }
  {
    HostRig rig;
    rig.host.OnError = nullptr;
    try {
      rig.host.SetFileName(dir / "gone.so");
      FAIL();
    } catch (const ESLException& e) {
      EXPECT_NE(std::string(e.what()).find("does not exist - 4294967295 - FFFFFFFF"),
                std::string::npos);
    }
  }
}

TEST(Vst2Loading, OpenCloseAndFileNameChanges) {
  HostRig rig;
  rig.host.SetBypass(true);  // nothing open: sent at the next open
  rig.host.SetFileName(TestPlugin("qxgain"));
  EXPECT_FALSE(rig.host.Opened());  // the name change loads nothing: Open makes it, once
  ASSERT_TRUE(rig.host.Open());
  auto* s = rig.State();
  ASSERT_NE(s, nullptr);
  const int opens = s->opens;
  EXPECT_EQ(s->bypass, 1);
  EXPECT_TRUE(rig.host.Open());  // sends nothing more
  EXPECT_EQ(s->opens, opens);
  rig.host.SetFileName(TestPlugin("qxgain"));  // the same path: nothing
  EXPECT_TRUE(rig.host.Opened());
  rig.host.SetFileName("");
  EXPECT_FALSE(rig.host.Opened());
  // Load again in the same process.
  rig.host.SetFileName(TestPlugin("qxgain"));
  EXPECT_TRUE(rig.host.Open());
}

TEST(Vst2Loading, IdentityQueries) {
  HostRig rig("qxgain");
  EXPECT_EQ(rig.host.UniqueID(), "QxTG");
  EXPECT_EQ(rig.host.VendorName(), "Quillmox Tests");
  EXPECT_EQ(rig.host.ProductName(), "QX Gain");
  EXPECT_EQ(rig.host.EffectName(), "Quillmox Test Gain");
  EXPECT_EQ(rig.host.Version(), 1);
  EXPECT_EQ(rig.host.VstVersion(), 2400);
  EXPECT_EQ(rig.host.VendorVersion(), 7);
  EXPECT_EQ(rig.host.Category(), TALVSTCategory::vstcEffect);
  EXPECT_EQ(rig.host.CountInputs(), 2);
  const uint32_t sup = rig.host.PlugInSuports();
  EXPECT_TRUE(sup & (1u << vstpsCanReplacing));
  EXPECT_FALSE(sup & (1u << vstpsProgramChunks));
  EXPECT_EQ(rig.host.InputPin(0).Name(), "Left In");  // pins named after the plug-in's

  HostRig closed;
  EXPECT_EQ(closed.host.Version(), -1);
  EXPECT_EQ(closed.host.UniqueID(), "");
  EXPECT_EQ(closed.host.Category(), TALVSTCategory::vstcUnknown);
}

TEST(Vst2Loading, AThrowingDispatcherGivesZero) {
  HostRig rig("qxthrow");
  ASSERT_TRUE(rig.host.Opened());
  EXPECT_EQ(rig.host.VendorVersion(), 0);
  EXPECT_EQ(rig.host.ProductName(), "QX Gain");  // and keeps working
}

TEST(Vst2Callback, Answers) {
  HostRig rig("qxversion");
  ASSERT_TRUE(rig.host.Opened());
  EXPECT_EQ(rig.State()->host_version_in_entry, 2400);  // asked before AEffect.user was set
  AEffect* e = rig.host.Effect();
  auto call = [&](int32_t op, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                  float opt = 0) { return TALVSTHost::AudioMasterCallback(e, op, index, value, ptr, opt); };
  char text[8] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(call(audioMasterGetVendorString, 0, 0, text), 0);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(text[1], 'x');  // a single zero byte
  rig.host.SetHostTempo(120.5f);
  EXPECT_EQ(call(audioMasterTempoAt), 1200000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(call(audioMasterGetDirectory))),
            std::string(QX_PLUGIN_DIR));
  rig.host.SetPlugInDir("/opt/somewhere");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(call(audioMasterGetDirectory))), "/opt/somewhere");
  EXPECT_EQ(call(audioMasterGetBlockSize), 1024);
  EXPECT_EQ(call(audioMasterWillReplaceOrAccumulate), 1);
  EXPECT_EQ(call(audioMasterCurrentId), 0x51785447);
  // Pin 0 is connected (0 is "connected" in VST 2), pin 5 does not exist.
  EXPECT_EQ(call(audioMasterPinConnected, 0, 0), 0);
  EXPECT_EQ(call(audioMasterPinConnected, 5, 0), 1);
  struct CanDo {
    const char* what;
    intptr_t answer;
  };
  for (auto c : {CanDo{"sizeWindow", 1}, CanDo{"sendVstTimeInfo", 1}, CanDo{"openFileSelector", 1},
                 CanDo{"sendVstEvents", 0}, CanDo{"startStopProcess", 0}, CanDo{"offline", 0},
                 CanDo{"SizeWindow", 0}, CanDo{"nonsense", 0}}) {
    char name[64] = {};
    std::strcpy(name, c.what);
    EXPECT_EQ(call(audioMasterCanDo, 0, 0, name), c.answer) << c.what;
  }
  rig.host.SetHostSuports(0);
  char size[] = "sizeWindow";
  EXPECT_EQ(call(audioMasterCanDo, 0, 0, size), 0);

  auto* time = reinterpret_cast<VstTimeInfo*>(call(audioMasterGetTime));
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->sampleRate, 44100);
  EXPECT_EQ(time->timeSigNumerator, 4);
  VstTimeInfo copy{};
  call(audioMasterSetTime, 0, kVstTimeSigValid, &copy);
  EXPECT_EQ(copy.timeSigDenominator, 4);
  EXPECT_EQ(copy.smpteFrameRate, 0);  // not asked for

  int begins = 0;
  rig.host.OnBeginEdit = [&](TSLComponent*, int32_t index, bool& result) {
    begins += index;
    result = true;
  };
  EXPECT_EQ(call(audioMasterBeginEdit, 3), 1);
  EXPECT_EQ(call(audioMasterEndEdit, 3), 0);
  EXPECT_EQ(begins, 3);
  EXPECT_EQ(call(999), 0);
}

TEST(Vst2Callback, UiRequestsFromOtherThreadsAreDoneOnTheUiThread) {
  // A plug-in asking from its own thread (or the audio thread) to have its pins and
  // parameters read again, or its display updated, gets an answer at once; the work is done
  // on the UI thread.
  HostRig rig("qxgain");
  std::vector<std::pair<std::string, bool>> done;
  rig.host.OnIONumberChanged = [&](TSLComponent*) { done.emplace_back("io", IsMainThread()); };
  rig.host.OnUpdateDisplay = [&](TSLComponent*) { done.emplace_back("display", IsMainThread()); };
  AEffect* e = rig.host.Effect();
  std::thread([&] {
    EXPECT_EQ(TALVSTHost::AudioMasterCallback(e, audioMasterIOChanged, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(TALVSTHost::AudioMasterCallback(e, audioMasterUpdateDisplay, 0, 0, nullptr, 0), 1);
  }).join();
  EXPECT_TRUE(done.empty()) << "nothing done on the plug-in's thread";
  ASSERT_TRUE(rig.loop.RunUntil([&] { return done.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{{"io", true}, {"display", true}}));
}

TEST(Vst2Processing, StreamStartProcessingAndStop) {
  HostRig rig("qxgain");
  rig.host.SetPanLawType(TALVSTPanLawType::vstkEqualPowerPanLaw);
  const TALWaveFormatExtensible f(48000, 2, 16, 3);
  rig.Play(f, 4000);
  auto* s = rig.State();
  EXPECT_EQ(s->sample_rate, 48000.0f);
  EXPECT_EQ(s->block_size, 1024);
  EXPECT_EQ(s->mains_on, 1);
  EXPECT_EQ(s->mains_off, 1);
  EXPECT_EQ(s->pan_law, 2);
  EXPECT_EQ(s->precision, 1);  // 32-bit announced
  EXPECT_EQ(s->replacing_calls, 4);
  // Unity gain: every channel comes back sample for sample (both channels processed).
  ASSERT_EQ(rig.sink.Frames(), 4000u);  // the stream keeps its length
  const auto l = rig.sink.Samples(0), r = rig.sink.Samples(1);
  for (size_t i = 0; i < 4000; ++i) {
    ASSERT_EQ(l[i], static_cast<int32_t>(i % 1000) * 7) << i;
    ASSERT_EQ(r[i], -static_cast<int32_t>(i % 1000) * 5) << i;
  }
  rig.Play(f, 100);  // a new stream repeats the start sequence
  EXPECT_EQ(s->mains_on, 2);
  EXPECT_EQ(rig.host.SetUpOnStreamThread(), 2);

  // Prepared on the UI thread, the plug-in is switched on there once and not called by the
  // stream's start or end (it is switched off when it closes).
  rig.host.Prepare(f);
  EXPECT_EQ(s->mains_on, 3);
  rig.Play(f, 1024);
  rig.Play(f, 1024);
  EXPECT_EQ(s->mains_on, 3);
  EXPECT_EQ(s->mains_off, 2);
  EXPECT_EQ(rig.host.SetUpOnStreamThread(), 2);
}

TEST(Vst2Processing, TheTransportRunsWithTheStreamAtTheHostsTempo) {
  // Tempo-synced effects read the time info at every block: it must advance by the block,
  // say it plays, and give the musical position at 120 bpm in 4/4 (or the host's tempo).
  struct Case {
    float hostTempo;
    double tempo;
  };
  for (const Case c : {Case{0, 120}, Case{90, 90}}) {
    HostRig rig("qxgain");
    rig.host.SetHostTempo(c.hostTempo);
    const TALWaveFormatExtensible f(48000, 2, 16, 3);
    rig.Play(f, 6 * 1024);
    const auto* s = rig.State();
    ASSERT_EQ(s->replacing_calls, 6);
    EXPECT_EQ(s->time_sample_pos, 5 * 1024.0);  // where the last block starts
    EXPECT_EQ(s->time_tempo, c.tempo);
    EXPECT_DOUBLE_EQ(s->time_ppq, 5 * 1024.0 / 48000 * c.tempo / 60);
    EXPECT_EQ(s->time_bar, 0.0);
    EXPECT_TRUE(s->time_flags & kVstTransportPlaying);
    // The process level answers by the calling thread: real time while processing, the
    // user's on the UI thread, unknown on another.
    EXPECT_EQ(s->level_in_process, 2);
    const auto level = [&] {
      return TALVSTHost::AudioMasterCallback(rig.host.Effect(), audioMasterGetCurrentProcessLevel,
                                             0, 0, nullptr, 0);
    };
    EXPECT_EQ(level(), 1);
    intptr_t elsewhere = -1;
    std::thread([&] { elsewhere = level(); }).join();
    EXPECT_EQ(elsewhere, 0);
    EXPECT_EQ(s->time_flags & (kVstPpqPosValid | kVstTempoValid | kVstTimeSigValid | kVstBarsValid),
              kVstPpqPosValid | kVstTempoValid | kVstTimeSigValid | kVstBarsValid);
    // Stopped, the transport says so; a new stream starts from zero.
    auto* time = reinterpret_cast<VstTimeInfo*>(TALVSTHost::AudioMasterCallback(
        rig.host.Effect(), audioMasterGetTime, 0, 0, nullptr, 0));
    EXPECT_FALSE(time->flags & kVstTransportPlaying);
    rig.Play(f, 1024);
    EXPECT_EQ(s->time_sample_pos, 0.0);
  }
}

// What an effect gives out is stored four samples at a time: every width, float and double,
// stored as the plain definition (clamp, round, shift down) stores each one. The values span
// the float bit patterns (NaN, infinities, denormals, beyond full scale), and a block length
// that is not a multiple of four takes the one-by-one tail too.
TEST(PluginSampleIO, EveryWidthStoresWhatTheOneByOneDefinitionGives) {
  std::vector<float> floats;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 65521) {
    const auto u = static_cast<uint32_t>(bits);
    float v;
    std::memcpy(&v, &u, 4);
    floats.push_back(v);
  }
  for (float v : {1.0f, -1.0f, 0.5f, -0.5f, 1.0f - 0x1p-24f, 0x1p-16f, -0x1p-16f, 0.5f / 32768, 1.5f / 32768, -0.5f / 32768})
    floats.push_back(v);
  const std::vector<double> doubles(floats.begin(), floats.end());
  const size_t frames = floats.size();
  ASSERT_NE(frames % 4, 0u);
  for (uint16_t bits : {8, 16, 24, 32}) {
    const TALWaveFormatExtensible f(44100, 2, bits, 3);
    const unsigned width = bits / 8;
    auto expect = IALAudioBuffer::Create(f, frames);
    size_t expectBad = 0;
    for (size_t i = 0; i < frames; ++i) {
      double v = floats[i];
      if (!std::isfinite(v)) {
        v = 0;
        ++expectBad;
      }
      sample::EncodeNormalized(expect->Write() + i * f.BlockAlign() + width, width,
                               std::llrint(std::clamp(v, -1.0, 1.0) * plugin_io::kFullScale));
    }
    for (bool asDouble : {false, true}) {
      auto got = IALAudioBuffer::Create(f, frames);
      const size_t bad = asDouble ? plugin_io::WriteChannel(*got, 1, doubles.data())
                                  : plugin_io::WriteChannel(*got, 1, floats.data());
      EXPECT_EQ(bad, expectBad) << bits << (asDouble ? " double" : " float");
      size_t differ = 0;
      for (size_t i = 0; i < frames; ++i) differ += got->GetSample(1, i) != expect->GetSample(1, i);
      EXPECT_EQ(differ, 0u) << bits << (asDouble ? " double" : " float");
    }
  }
}

TEST(Vst2Processing, FullScaleAtEveryWidthAndSaturation) {
  for (uint16_t bits : {8, 16, 24, 32}) {
    HostRig rig("qxgain");
    const TALWaveFormatExtensible f(44100, 2, bits, 3);
    auto b = IALAudioBuffer::Create(f, 1024);
    const int32_t top = bits == 8 ? 255 : static_cast<int32_t>((int64_t{1} << (bits - 1)) - 1);
    const int32_t quarter = bits == 8 ? 160 : static_cast<int32_t>(int64_t{1} << (bits - 3));
    b->SetSample(0, 0, top);
    b->SetSample(1, 0, quarter);
    rig.src.Start(f);
    rig.src.Send(b);
    ASSERT_EQ(rig.sink.blocks.size(), 1u) << bits;
    EXPECT_EQ(rig.sink.blocks[0]->GetSample(1, 0), quarter) << bits << " bits unchanged";
    // Double gain: the quarter doubles, full scale saturates instead of wrapping.
    rig.host.Parameters()[0].SetValue(1.0f);
    rig.src.Send(b);
    ASSERT_EQ(rig.sink.blocks.size(), 2u);
    EXPECT_EQ(rig.sink.blocks[1]->GetSample(0, 0), top) << bits;
    if (bits > 8) {
      EXPECT_EQ(rig.sink.blocks[1]->GetSample(1, 0), 2 * quarter) << bits;
    }
    rig.src.Stop();
  }
}

TEST(Vst2Processing, ChannelLayoutsAndCallForms) {
  const TALWaveFormatExtensible f(44100, 2, 16, 3);
  {
    // Mono in, stereo out: the first channel feeds the plug-in, both outputs come back.
    HostRig rig("qxmono");
    rig.Play(f, 1024);
    const auto l = rig.sink.Samples(0), r = rig.sink.Samples(1);
    EXPECT_EQ(l[10], 70);
    EXPECT_EQ(r[10], 70);
  }
  {
    // A mono effect on a stereo stream: a second instance takes the right channel and
    // follows the first's parameters (set through the host or turned in the editor, which
    // reports them with audioMasterAutomate), program and loaded presets.
    TempDir dir;
    HostRig rig("qxmonofx");
    ASSERT_TRUE(rig.host.MonoEffect());
    rig.host.Parameters()[0].SetValue(1.0f);  // gain 2
    rig.Play(f, 1024);
    auto l = rig.sink.Samples(0), r = rig.sink.Samples(1);
    EXPECT_EQ(l[10], 140);
    EXPECT_EQ(r[10], -100);
    EXPECT_EQ(rig.State()->opens, 2) << "a second instance for the right channel";
    EXPECT_EQ(rig.State()->closes, 1) << "ended with the stream";
    EXPECT_FALSE(rig.host.RightChannelInstance());

    rig.host.Parameters()[0].SetValue(0.25f);  // gain 0.5, saved as a preset
    rig.host.SavePreset(dir / "half.fxp");
    rig.host.Parameters()[0].SetValue(1.0f);
    rig.sink.Clear();
    rig.src.Start(f);
    auto b = IALAudioBuffer::Create(f, 1024);
    for (size_t i = 0; i < 1024; ++i) b->SetSample(i, 0, 700), b->SetSample(i, 1, -500);
    rig.src.Send(b);
    AEffect* e = rig.host.Effect();
    TALVSTHost::AudioMasterCallback(e, audioMasterAutomate, 0, 0, nullptr, 0.75f);  // the editor: gain 1.5
    e->setParameter(e, 0, 0.75f);
    rig.src.Send(b);
    rig.host.LoadPreset(dir / "half.fxp");
    rig.src.Send(b);
    rig.src.Stop();
    l = rig.sink.Samples(0), r = rig.sink.Samples(1);
    ASSERT_EQ(r.size(), 3072u);
    EXPECT_EQ(r[10], -1000);
    EXPECT_EQ(r[1024 + 10], -750) << "turned in the editor";
    EXPECT_EQ(l[2048 + 10], 350);
    EXPECT_EQ(r[2048 + 10], -250) << "a loaded preset";
  }
  {
    // No replacing call: the accumulating one, onto zeroed outputs.
    HostRig rig("qxaccumulate");
    rig.Play(f, 1024);
    EXPECT_EQ(rig.State()->process_calls, 1);
    EXPECT_EQ(rig.State()->replacing_calls, 0);
    EXPECT_EQ(rig.sink.Samples(0)[10], 70);
  }
  {
    // Disabled: the audio passes and the plug-in is never called.
    HostRig rig("qxgain");
    rig.host.Parameters()[0].SetValue(1.0f);
    rig.host.SetEnabled(false);
    rig.Play(f, 1024);
    EXPECT_EQ(rig.State()->replacing_calls, 0);
    EXPECT_EQ(rig.sink.Samples(0)[10], 70);
    EXPECT_EQ(rig.State()->mains_on, 0);
  }
  {
    // A stream with more channels than the plug-in: the extra ones pass through.
    HostRig rig("qxgain");
    rig.host.Parameters()[0].SetValue(1.0f);
    const TALWaveFormatExtensible quad(44100, 4, 16, 0x33);
    rig.src.Start(quad);
    auto b = IALAudioBuffer::Create(quad, 1024);
    for (unsigned c = 0; c < 4; ++c) b->SetSample(5, c, 100);
    rig.src.Send(b);
    const auto& out = rig.sink.blocks.at(0);
    EXPECT_EQ(out->GetSample(5, 0), 200);
    EXPECT_EQ(out->GetSample(5, 1), 200);
    EXPECT_EQ(out->GetSample(5, 2), 100);
    EXPECT_EQ(out->GetSample(5, 3), 100);
  }
}
