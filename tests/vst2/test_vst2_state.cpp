#include <chrono>
#include <sstream>

#include "FaultEnv.h"
#include "TVSTXMLParameters.h"
#include "Vst2TestRig.h"

using namespace qx;
using namespace qx::testing;

TEST(Vst2Parameters, NamesValuesAndText) {
  HostRig rig("qxgain");
  auto& params = rig.host.Parameters();
  ASSERT_EQ(params.Count(), 2u);
  EXPECT_EQ(params[0].Name(), "Gain");
  EXPECT_EQ(params[0].ParamLabel(), "dB");
  EXPECT_FLOAT_EQ(params[0].Value(), 0.5f);
  EXPECT_EQ(params[0].AsString(), "0.50");
  EXPECT_FALSE(params[0].MinMax().Available);  // no parameter properties from this plug-in
  EXPECT_TRUE(params[0].CanBeAutomated());
  params[1].SetValue(0.125f);
  EXPECT_FLOAT_EQ(params[1].Value(), 0.125f);
  params[0].SetAsString("0.3");
  EXPECT_FLOAT_EQ(params[0].Value(), 0.3f);
  params[0].SetValue(0.9f);
  params[0].SetAsString("0.3");  // the same text again: not applied a second time
  EXPECT_FLOAT_EQ(params[0].Value(), 0.9f);
}

TEST(Vst2Programs, NamesIndexSelection) {
  for (const char* plugin : {"qxgain", "qxnoindexed"}) {
    SCOPED_TRACE(plugin);
    HostRig rig(plugin);
    auto& prog = rig.host.CurrentProgram();
    ASSERT_EQ(prog.ProgramCount(), 3u);
    rig.host.SetCurrentProgramNumber(1);
    EXPECT_EQ(prog.ProgramName(2), "Program 3");
    EXPECT_EQ(rig.host.GetCurrentProgramNumber(), 1);  // ends on the program it was on
    EXPECT_EQ(prog.Selected(), "(None)");
    prog.SetSelected("Program 3");
    EXPECT_EQ(prog.ProgramIndex(), 2);
    prog.SetSelected("7");
    EXPECT_EQ(prog.Selected(), "7");
    prog.SetName("Mine");
    EXPECT_EQ(prog.Name(), "Mine");
  }
}

TEST(Vst2Presets, PresetAndBankRoundTrips) {
  TempDir dir;
  HostRig rig("qxgain");
  auto& params = rig.host.Parameters();
  params[0].SetValue(0.2f);
  params[1].SetValue(0.7f);
  rig.host.SetCurrentProgramName("Saved");
  rig.host.SavePreset(dir / "p.fxp");
  const auto bytes = ReadFile(dir / "p.fxp");
  ASSERT_EQ(bytes.size(), 56u + 4 * 2);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "CcnK");
  EXPECT_EQ(Le32(&bytes[4]), 0x38000000u);  // 56, big-endian
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "FxCk");

  params[0].SetValue(0.9f);
  params[1].SetValue(0.1f);
  rig.host.LoadPreset(dir / "p.fxp");
  EXPECT_FLOAT_EQ(params[0].Value(), 0.2f);
  EXPECT_FLOAT_EQ(params[1].Value(), 0.7f);
  EXPECT_EQ(rig.State()->begin_load_program, 1);

  // A bank keeps every program and which one is current (the format's second version);
  // saving one leaves the program and its values as they were.
  rig.host.SetCurrentProgramNumber(1);
  params[0].SetValue(0.6f);
  rig.host.SaveBank(dir / "b.fxb");
  EXPECT_EQ(rig.host.GetCurrentProgramNumber(), 1);
  EXPECT_FLOAT_EQ(params[0].Value(), 0.6f);
  const auto bank = ReadFile(dir / "b.fxb");
  EXPECT_EQ(bank.size(), 156u + 3 * (56 + 8));
  EXPECT_EQ(Le32(&bank[12]), 0x02000000u);  // version 2, big-endian
  EXPECT_EQ(Le32(&bank[28]), 0x01000000u);  // current program 1
  rig.host.SetCurrentProgramNumber(0);
  params[0].SetValue(0.0f);
  rig.host.LoadBank(dir / "b.fxb");
  EXPECT_EQ(rig.host.GetCurrentProgramNumber(), 1);
  EXPECT_FLOAT_EQ(params[0].Value(), 0.6f);
  rig.host.SetCurrentProgramNumber(0);
  EXPECT_FLOAT_EQ(params[0].Value(), 0.2f);
  EXPECT_TRUE(rig.errors.empty());

  // Another plug-in's preset changes nothing.
  HostRig other("qxchunks");
  other.host.LoadPreset(dir / "p.fxp");  // same ID, values: loads even into a chunk plug-in
  EXPECT_FLOAT_EQ(other.host.Parameters()[0].Value(), 0.2f);
  auto foreign = bytes;
  foreign[19] ^= 1;  // another unique ID
  std::ofstream(dir / "foreign.fxp", std::ios::binary)
      .write(reinterpret_cast<const char*>(foreign.data()), std::streamsize(foreign.size()));
  rig.host.LoadPreset(dir / "foreign.fxp");
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0].first, "Preset file not for this plugin!");
  rig.host.LoadPreset(dir / "none.fxp");
  EXPECT_EQ(rig.errors.back().first, "Preset file " + (dir / "none.fxp") + " does not exist.");
  rig.host.LoadBank(dir / "none.fxb");
  EXPECT_EQ(rig.errors.back().first, "Bank file " + (dir / "none.fxb") + " does not exist");
}

TEST(Vst2Presets, ChunkPresetsAndBanks) {
  TempDir dir;
  HostRig rig("qxchunks");
  rig.host.Parameters()[0].SetValue(0.3f);
  rig.host.SavePreset(dir / "c.fxp");
  const auto bytes = ReadFile(dir / "c.fxp");
  const uint32_t chunk = 8 + 2 * 4;
  ASSERT_EQ(bytes.size(), 60u + chunk);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "FPCh");
  EXPECT_EQ(bytes[7], chunk + 52) << "the bytes after the size field";
  rig.host.Parameters()[0].SetValue(0.6f);
  rig.host.LoadPreset(dir / "c.fxp");
  EXPECT_FLOAT_EQ(rig.host.Parameters()[0].Value(), 0.3f);
  rig.host.SaveBank(dir / "c.fxb");
  EXPECT_EQ(ReadFile(dir / "c.fxb").size(), 160u + 8 + 3 * 2 * 4);
  rig.host.Parameters()[0].SetValue(0.6f);
  rig.host.LoadBank(dir / "c.fxb");
  EXPECT_FLOAT_EQ(rig.host.Parameters()[0].Value(), 0.3f);
  EXPECT_TRUE(rig.errors.empty());
}

TEST(Vst2Presets, MalformedFilesAreReportedAndReadOnlyWhereTheyHoldData) {
  TempDir dir;
  HostRig maker("qxgain");
  maker.host.Parameters()[0].SetValue(0.2f);
  maker.host.Parameters()[1].SetValue(0.7f);
  maker.host.SavePreset(dir / "good.fxp");
  maker.host.SaveBank(dir / "good.fxb");
  const auto preset = ReadFile(dir / "good.fxp");
  const auto bank = ReadFile(dir / "good.fxb");
  HostRig chunkMaker("qxchunks");
  chunkMaker.host.SavePreset(dir / "chunk.fxp");
  const auto chunkPreset = ReadFile(dir / "chunk.fxp");

  auto setBE = [](std::vector<uint8_t> d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return d;
  };
  auto GetBE = [](const std::vector<uint8_t>& d, size_t at) {
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
  };
  auto cut = [](std::vector<uint8_t> d, size_t n) {
    d.resize(n);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool bank;
    const char* plugin;
    float param0;  // what parameter 0 holds afterwards
  };
  const std::vector<Case> cases = {
      {"header cut", cut(preset, 40), false, "qxgain", 0.5f},
      {"values cut", cut(preset, 60), false, "qxgain", 0.2f},
      {"count beyond params", setBE(preset, 24, 1000), false, "qxgain", 0.2f},
      {"count beyond file", setBE(cut(preset, 60), 24, 2), false, "qxgain", 0.2f},
      {"negative count", setBE(preset, 24, 0xFFFFFFFF), false, "qxgain", 0.5f},
      {"chunk size past end", setBE(chunkPreset, 56, 100000), false, "qxchunks", 0.5f},
      {"chunk empty", setBE(chunkPreset, 56, 0), false, "qxchunks", 0.5f},
      // A chunk for an effect that keeps parameter values would load nothing.
      {"chunk for values", setBE(chunkPreset, 16, GetBE(preset, 16)), false, "qxgain", 0.5f},
      {"bank header cut", cut(bank, 100), true, "qxgain", 0.5f},
      {"bank programs beyond", setBE(bank, 24, 50), true, "qxgain", 0.2f},
      // Its size field promises more than the file holds: nothing of it is trusted.
      {"bank cut in a program", cut(bank, 156 + 64 + 30), true, "qxgain", 0.5f},
      {"not CcnK", setBE(preset, 0, 0x58585858), false, "qxgain", 0.5f},
      {"unknown kind", setBE(preset, 8, 0x58585858), false, "qxgain", 0.5f},
      {"bank of another kind", setBE(bank, 8, 0x4678436B), true, "qxgain", 0.5f},
      {"size past the file", setBE(preset, 4, 0xFFFFFFFF), false, "qxgain", 0.5f},
      {"unknown version", setBE(preset, 12, 0xFFFFFFFF), false, "qxgain", 0.5f},
      {"a value not a number", setBE(preset, 56, 0x7FC00000), false, "qxgain", 0.5f},
      {"a value infinite", setBE(preset, 56, 0x7F800000), false, "qxgain", 0.5f},
      {"a value of -5", setBE(preset, 56, 0xC0A00000), false, "qxgain", 0.5f},
      {"a value of 1e30", setBE(preset, 56, 0x7149F2CA), false, "qxgain", 0.5f},
      {"a bank value not a number", setBE(bank, 156 + 56, 0x7FC00000), true, "qxgain", 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "bad";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    HostRig rig(c.plugin);
    rig.host.SetCurrentProgramNumber(0);
    if (c.bank) {
      rig.host.LoadBank(path);
    } else {
      rig.host.LoadPreset(path);
    }
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_NE(rig.errors[0].first.find("damaged"), std::string::npos) << rig.errors[0].first;
    rig.host.SetCurrentProgramNumber(0);
    EXPECT_FLOAT_EQ(rig.host.Parameters()[0].Value(), c.param0);
  }
}

// Saving over a preset or bank the person has: an effect that gives no chunk, or claims one
// far larger than what it hands over, has nothing saved, and the file there stays whole.
TEST(Vst2Presets, AFailedSaveLeavesTheFileThereWhole) {
  TempDir dir;
  {
    HostRig maker("qxchunks");
    maker.host.SavePreset(dir / "keep.fxp");
    maker.host.SaveBank(dir / "keep.fxb");
    ASSERT_TRUE(maker.errors.empty());
  }
  const auto preset = ReadFile(dir / "keep.fxp"), bank = ReadFile(dir / "keep.fxb");
  for (const char* fault : {"chunk-none", "chunk-huge"}) {
    SCOPED_TRACE(fault);
    const FaultEnv env(fault);
    HostRig rig("qxchunks");
    rig.host.SavePreset(dir / "keep.fxp");
    rig.host.SaveBank(dir / "keep.fxb");
    ASSERT_EQ(rig.errors.size(), 2u);
    for (const auto& e : rig.errors) EXPECT_NE(e.first.find("nothing was saved"), std::string::npos) << e.first;
    EXPECT_EQ(ReadFile(dir / "keep.fxp"), preset);
    EXPECT_EQ(ReadFile(dir / "keep.fxb"), bank);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 2)
      << "no temporary file is left";
}

TEST(VstXml, ParametersIdsTemplatesAndValueTypes) {
  const std::string doc = R"(<?xml version="1.0"?>
<VSTPluginProperties><VSTParametersStructure>
  <ValueType name="OnOff">
    <Entry name="Off" value="[0, 0.5["/>
    <Entry name="On" value="[0.5, 1]"/>
    <Entry value="ignored"/>
  </ValueType>
  <Template name="Channel">
    <Param name="Volume" id="Base+1" label="dB" defaultValue="0.75"/>
  </Template>
  <Param name="Three" id="3" type="OnOff" numberOfStates="2"/>
  <Param name="Outside" id="Base+1"/>
  <Group name="Left" template="Channel" values="Base=0"/>
  <Group name="Right" template="Channel" values="Base=8, Other=2"/>
  <Group name="Maths" values="A=6 B=&quot;4&quot;">
    <Param name="Expr" id="A*2+B/2-1"/>
  </Group>
  <Param id="1"/>
</VSTParametersStructure></VSTPluginProperties>)";
  TVSTXMLParameters x;
  std::string error;
  ASSERT_TRUE(x.Parse(doc, error)) << error;
  std::vector<std::pair<std::string, int32_t>> got;
  for (const auto& p : x.Params()) got.emplace_back(p.Name + "/" + p.Group, p.IntID);
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"Three/", 3}, {"Outside/", 0}, {"Volume/Left", 1}, {"Volume/Right", 9}, {"Expr/Maths", 13}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(x.Params()[0].Entries.size(), 2u);
  EXPECT_EQ(x.Params()[0].NumberOfStates, 2);
  EXPECT_TRUE(x.Params()[2].HasDefaultValue);
  EXPECT_FLOAT_EQ(x.Params()[2].DefaultValue, 0.75f);

  EXPECT_FALSE(x.Parse("<unclosed", error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(x.Parse("<Other/>", error));
  EXPECT_TRUE(x.Params().empty());
  EXPECT_EQ(TVSTXMLParameters::Evaluate("2+3*4-10/3", {}), 11);
  EXPECT_EQ(TVSTXMLParameters::Evaluate("x/0", {{"x", 5}}), 0);

  auto range = TALVSTParameter::ReadRange("[0, 0.5[");
  EXPECT_DOUBLE_EQ(range.first, 0);
  EXPECT_DOUBLE_EQ(range.second, 0.5);
  range = TALVSTParameter::ReadRange("0 0.5");
  EXPECT_DOUBLE_EQ(range.second, 0);  // ran out while collecting
}

// Found by the fuzzer: templates that use themselves multiply at every level; a few hundred
// bytes would expand past any memory. Such a description is refused with a reason, quickly.
TEST(VstXml, TemplatesThatMultiplyWithoutEndAreRefused) {
  std::string groups;
  for (int i = 0; i < 10; ++i) groups += "<Group name=\"G\" template=\"T\"/>";
  const std::string doc = "<VSTParametersStructure><Template name=\"T\"><Param name=\"P\" id=\"1\"/>" +
                          groups + "</Template><Group name=\"Root\" template=\"T\"/></VSTParametersStructure>";
  TVSTXMLParameters x;
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(x.Parse(doc, error));
  // Without the limit it would run for days: a generous bound holds on a loaded sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_NE(error.find("expand to more than"), std::string::npos) << error;
  EXPECT_TRUE(x.Params().empty());
}

TEST(VstXml, ADescriptionBesideTheModuleRefinesTheParameters) {
  TempDir dir;
  const std::string module = dir / "described.so";
  std::filesystem::copy_file(TestPlugin("qxgain"), module);
  std::ofstream(dir / "described.vstxml") << R"(<VSTParametersStructure>
  <ValueType name="OnOff"><Entry name="Off" value="[0, 0.5["/><Entry name="On" value="[0.5, 1]"/></ValueType>
  <Group name="Main" values="Base=1"><Param name="Switch" id="Base" type="OnOff" label="" defaultValue="1"/></Group>
</VSTParametersStructure>)";
  HostRig rig;
  rig.host.SetFileName(module);
  ASSERT_TRUE(rig.host.Open());
  auto& p = rig.host.Parameters()[1];
  EXPECT_EQ(p.Name(), "Switch");
  EXPECT_EQ(p.ParamLabel(), "");
  EXPECT_EQ(p.Group(), "Main");
  ASSERT_EQ(p.Values().size(), 2u);
  EXPECT_EQ(p.Values()[1].Name, "On");
  EXPECT_TRUE(p.DefaultValue().Available);
  p.SetAsString("On");
  // The value range's middle; the plug-in refuses the text itself (not a number).
  EXPECT_NEAR(p.Value(), 0.75f, 1e-6);
  EXPECT_EQ(rig.host.Parameters()[0].Name(), "Gain");  // undescribed: the plug-in's own
}
