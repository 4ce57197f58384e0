// Real VST 2 effects from Debian's packages, through the whole host.
#include <cmath>
#include <thread>

#include "Vst2TestRig.h"
#include "XlibWindows.h"
#include "SuiteServer.h"

using namespace qx;
using namespace qx::testing;
using namespace std::chrono_literals;

namespace {

struct RealPlugin {
  const char* path;
  bool identityAtDefault;  // passes audio unchanged with its default settings
};

const RealPlugin kPlugins[] = {
    {"/usr/lib/vst/lsp-plugins/comp-delay-stereo.so", true},
    {"/usr/lib/vst/lsp-plugins/compressor-stereo.so", false},
    {"/usr/lib/vst/3BandEQ-vst.so", true},
    {"/usr/lib/vst/MVerb-vst.so", false},
};

class RealVst2 : public SuiteServer<Xvfb, ::testing::TestWithParam<RealPlugin>> {
 protected:
  void SetUp() override {
    QX_REQUIRE(access(GetParam().path, R_OK) == 0, GetParam().path << " is not installed");
  }
};

std::vector<float> Values(TALVSTHost& host) {
  std::vector<float> v;
  for (size_t i = 0; i < host.Parameters().Count(); ++i) v.push_back(host.Parameters()[i].Value());
  return v;
}

}  // namespace

TEST_P(RealVst2, LoadsProcessesKeepsPresetsAndShowsItsEditor) {
  const RealPlugin& p = GetParam();
  TempDir dir;
  XlibWindowFactory windows;  // outlives every editor window
  {
    HostRig rig;
    rig.host.SetFileName(p.path);
    ASSERT_TRUE(rig.host.Open()) << p.path;
    EXPECT_GT(rig.host.Parameters().Count(), 0u);
    EXPECT_FALSE(rig.host.Parameters()[0].Name().empty());
    EXPECT_FALSE(rig.host.ProductName().empty() && rig.host.EffectName().empty());
    for (size_t i = 0; i < rig.host.CurrentProgram().ProgramCount(); ++i) {
      rig.host.CurrentProgram().ProgramName(static_cast<int32_t>(i));
    }

    // A stereo sine through it: finite, and unchanged where the default is neutral.
    const TALWaveFormatExtensible f(44100, 2, 16, 3);
    size_t phase = 0;
    rig.src.Start(f);
    std::vector<TALAudioBufferRef> sent;
    for (int i = 0; i < 20; ++i) {
      sent.push_back(SineBlock(f, 2048, phase, 440, 0.5));
      rig.src.Send(sent.back());
    }
    rig.src.Stop();
    const auto l = rig.sink.Samples(0), r = rig.sink.Samples(1);
    ASSERT_GE(l.size(), 40960u);
    int32_t worst = 0;
    for (size_t i = 0; i < 40960; ++i) {
      const int32_t want = sent[i / 2048]->GetSample(i % 2048, 0);
      worst = std::max(worst, std::abs(l[i] - want));
    }
    if (p.identityAtDefault) {
      EXPECT_LE(worst, 1);
    }
    double energy = 0;
    for (size_t i = 0; i < 40960; ++i) energy += double(l[i]) * l[i] + double(r[i]) * r[i];
    EXPECT_GT(energy, 0);

    // Preset and bank: saved, disturbed, loaded back with the same values.
    const auto before = Values(rig.host);
    rig.host.SavePreset(dir / "p.fxp");
    rig.host.SaveBank(dir / "b.fxb");
    const size_t last = rig.host.Parameters().Count() - 1;
    rig.host.Parameters()[last].SetValue(rig.host.Parameters()[last].Value() > 0.5f ? 0.1f : 0.9f);
    rig.host.LoadPreset(dir / "p.fxp");
    auto after = Values(rig.host);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-5) << "preset, parameter " << i;
    rig.host.Parameters()[last].SetValue(rig.host.Parameters()[last].Value() > 0.5f ? 0.1f : 0.9f);
    rig.host.LoadBank(dir / "b.fxb");
    after = Values(rig.host);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-5) << "bank, parameter " << i;
    EXPECT_TRUE(rig.errors.empty());

    // The editor in a real X11 window.
    if (windows.Ok() && rig.host.Editor().Available()) {
      ASSERT_TRUE(rig.host.Editor().Show());
      EXPECT_TRUE(rig.host.Editor().Visible());
      rig.loop.RunUntil([&] { return windows.last->DistinctColours() > 1; }, 5s);
      EXPECT_GT(windows.last->DistinctColours(), 1u) << "the editor drew nothing";
      rig.host.Editor().Hide();
      EXPECT_FALSE(rig.host.Editor().Visible());
    }
    rig.host.SetFileName("");
  }
  // Unloaded and loaded again in the same process.
  HostRig again;
  again.host.SetFileName(p.path);
  EXPECT_TRUE(again.host.Open());
}

INSTANTIATE_TEST_SUITE_P(Debian, RealVst2, ::testing::ValuesIn(kPlugins),
                         [](const auto& info) {
                           std::string n = std::filesystem::path(info.param.path).stem().string();
                           for (auto& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });
