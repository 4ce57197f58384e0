// Every kind of file people bring, rendered by quillmox-render without and with a pass-through
// effect, to WAV and to Ogg Vorbis, compared with FFmpeg's own decoding of the same file:
// container x sample format x rate {8, 22.05, 44.1, 48, 96, 192 kHz} x channels {1, 2, 6}.
// Without resampling the samples must be the same bits; with --rate, within -80 dB of
// libsoxr's very-high-quality resampling and exactly round(frames x ratio) long. Float files go
// above 0 dBFS and come out as float, unclipped.
#include <cmath>
#include <cstring>
#include <ostream>

#include "TestHelpers.h"

using namespace qx::testing;

namespace {

const std::string kRender = std::string(QX_BIN_DIR) + "/quillmox-render";
const std::string kGain = std::string(QX_PLUGIN_DIR) + "/qxgain.so";

struct Kind {
  const char* name;
  const char* ext;
  const char* encode;  // ffmpeg's options making the file from a 24-bit or float source
  bool floatSource;
  int outBits;         // the width the render writes: the file's own, float for float
  bool lossy;
  std::vector<int> rates;  // where the codec has fewer than all of them
  std::vector<int> channels = {1, 2, 6};
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const std::vector<int> kAllRates = {8000, 22050, 44100, 48000, 96000, 192000};

const std::vector<Kind> kKinds = {
    {"wav_u8", "wav", "-c:a pcm_u8", false, 8, false, {}},
    {"wav_s16", "wav", "-c:a pcm_s16le", false, 16, false, {}},
    {"wav_s24", "wav", "-c:a pcm_s24le", false, 24, false, {}},
    {"wav_s32", "wav", "-c:a pcm_s32le", false, 32, false, {}},
    {"wav_f32", "wav", "-c:a pcm_f32le", true, 32, false, {}},
    {"wav_f64", "wav", "-c:a pcm_f64le", true, 32, false, {}},
    {"flac_s16", "flac", "-c:a flac -sample_fmt s16", false, 16, false, {}},
    {"flac_s24", "flac", "-c:a flac -sample_fmt s32", false, 24, false, {}},
    {"aiff_s16", "aiff", "-c:a pcm_s16be", false, 16, false, {}},
    {"aiff_s24", "aiff", "-c:a pcm_s24be", false, 24, false, {}},
    {"alac_s16", "m4a", "-c:a alac -sample_fmt s16p", false, 16, false, {}},
    {"alac_s24", "m4a", "-c:a alac -sample_fmt s32p", false, 24, false, {}},
    {"mp3", "mp3", "-c:a libmp3lame -b:a 128k", false, 16, true, {8000, 22050, 44100, 48000}, {1, 2}},
    {"opus", "opus", "-c:a libopus -b:a 96k", false, 16, true, {48000}},
    // Stereo and mono play through the program's own Vorbis decoder, compared with oggdec;
    // more channels go through FFmpeg, whose Ogg demuxer drops the first few hundred frames
    // of a stream as short as these.
    {"ogg_vorbis", "ogg", "-c:a libvorbis -q:a 4", false, 16, true, kAllRates, {1, 2}},
};

// The samples of a PCM WAV file of `bits` width (8 bits unsigned, or 32-bit float), as
// left-aligned 32-bit values (float: full scale at 2^31, beyond it where the float is).
std::vector<double> Values(const WavFile& w, int bits, bool isFloat = false) {
  const size_t bytes = static_cast<size_t>(bits) / 8;
  std::vector<double> v(w.data.size() / bytes);
  for (size_t i = 0; i < v.size(); ++i) {
    if (isFloat) {
      float f;
      std::memcpy(&f, &w.data[i * 4], 4);
      v[i] = double(f) * 2147483648.0;
      continue;
    }
    uint32_t u = 0;
    for (size_t b = 0; b < bytes; ++b) u |= uint32_t{w.data[i * bytes + b]} << (8 * (4 - bytes + b));
    if (bytes == 1) u ^= 0x80000000u;
    v[i] = static_cast<int32_t>(u);
  }
  return v;
}

double MaxDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = a.size() == b.size() ? 0 : HUGE_VAL;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

double Peak(const std::vector<double>& v) {
  double p = 0;
  for (double x : v) p = std::max(p, std::fabs(x) / 2147483648.0);
  return p;
}

// The error's level against the signal's, in dB.
double ErrorDb(const std::vector<double>& out, const std::vector<double>& ref) {
  double e = 0, s = 0;
  for (size_t i = 0; i < std::min(out.size(), ref.size()); ++i) {
    e += double(out[i] - ref[i]) * double(out[i] - ref[i]);
    s += double(ref[i]) * double(ref[i]);
  }
  return e == 0 ? -300 : 10 * std::log10(e / s);
}

class RenderMatrix : public ::testing::TestWithParam<Kind> {};

TEST_P(RenderMatrix, EveryRateAndChannelCountComesOutAsFfmpegDecodesIt) {
  const Kind& k = GetParam();
  const std::vector<int>& rates = k.rates.empty() ? kAllRates : k.rates;
  for (const int rate : rates) {
    for (const int channels : k.channels) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
      TempDir dir;
      const std::string in = dir / (std::string("in.") + k.ext), ref = dir / "ref.wav";
      // A different tone in each channel, under 4 kHz so that every rate carries it, faded in
      // and out so that resamplers of equal quality agree on it.
      std::string tones;
      for (int c = 0; c < channels; ++c) tones += " sine " + std::to_string(300 + 500 * c);
      ASSERT_EQ(Shell("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                      (k.floatSource ? " -e floating-point -b 32 '" : " -b 24 '") + dir / "src.wav" + "' synth 0.25" +
                      tones + " vol 0.4 fade 0.01 0.25 0.01"), 0);
      // Float files at +4 dBFS, as float mixes often are.
      ASSERT_EQ(Shell("ffmpeg -loglevel error -y -i '" + dir / "src.wav" + "' " + (k.floatSource ? "-af volume=12dB " : "") +
                      k.encode + " '" + in + "'"), 0);
      // FFmpeg's decoding as the program plays it: stereo (a mono file in both channels, more
      // channels mixed down) at the file's width.
      // Ogg Vorbis as its own reference decoder decodes it.
      const bool vorbis = std::string(k.ext) == "ogg";
      if (vorbis) {
        ASSERT_EQ(Shell("oggdec -Q -o '" + dir / "dec.wav" + "' '" + in + "'"), 0);
      }
      const std::string layout = channels == 1 ? "-af 'pan=stereo|c0=c0|c1=c0'" : channels > 2 ? "-ac 2" : "";
      // Mixed down (or resampled), 8-bit samples carry more than 8 bits: those come out as 16.
      const int bits = k.outBits == 8 && channels > 2 ? 16 : k.outBits;
      const std::string pcm = bits == 8 ? " -c:a pcm_u8" : (k.floatSource ? " -c:a pcm_f" : " -c:a pcm_s") + std::to_string(bits) + "le";
      ASSERT_EQ(Shell("ffmpeg -loglevel error -y -i '" + (vorbis ? dir / "dec.wav" : in) + "' " + layout + pcm + " '" + ref + "'"), 0);
      const auto expected = ParseWav(ref);
      ASSERT_TRUE(expected.ok);
      const auto want = Values(expected, bits, k.floatSource);
      if (k.floatSource) {
        ASSERT_GT(Peak(want), 1.5) << "the source goes over full scale";
      }

      for (const bool effect : {false, true}) {
        SCOPED_TRACE(effect ? "through a pass-through effect" : "without an effect");
        const std::string out = dir / "out.wav";
        const std::string said = Capture(kRender + (effect ? " --effect '" + kGain + "'" : "") + " '" + in + "' -o '" + out +
                                         "' 2>&1; echo rc=$?");
        ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
        EXPECT_EQ(said.find("mixed down") != std::string::npos, channels > 2) << said;
        const auto got = ParseWav(out);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.rate(), static_cast<uint32_t>(rate));
        EXPECT_EQ(got.channels(), 2u);
        EXPECT_EQ(got.blockAlign(), 2u * bits / 8) << "the file's own width";
        EXPECT_EQ(got.frames(), expected.frames());
        // Our own Vorbis decoder rounds as oggdec does, FFmpeg's by a hair otherwise; a
        // 32-bit stream goes through the effect's 32-bit float.
        const double lsb = double(int64_t{1} << (32 - bits));
        const double allowed = vorbis ? lsb : effect && bits == 32 && !k.floatSource ? 256 : 0;
        EXPECT_LE(MaxDifference(Values(got, bits, k.floatSource), want), allowed);
      }

      // To Ogg Vorbis: the same rate and every frame, as the reference decoder reads it.
      const std::string ogg = dir / "out.ogg", back = dir / "back.wav";
      ASSERT_EQ(Shell(kRender + " '" + in + "' -o '" + ogg + "'"), 0);
      ASSERT_EQ(Shell("oggdec -Q -o '" + back + "' '" + ogg + "'"), 0);
      const auto encoded = ParseWav(back);
      ASSERT_TRUE(encoded.ok);
      EXPECT_EQ(encoded.rate(), static_cast<uint32_t>(rate));
      EXPECT_EQ(encoded.frames(), expected.frames());

      // Resampled on purpose: the length exact, the samples where libsoxr puts them.
      if (!k.lossy && channels == 2 && rate != 44100) {
        const std::string resampled = dir / "r.wav", soxr = dir / "soxr.wav";
        ASSERT_EQ(Shell(kRender + " --rate 44100 '" + in + "' -o '" + resampled + "'"), 0);
        // sox clips float at full scale; FFmpeg's libsoxr does not.
        const int rbits = std::max(bits, 16);
        ASSERT_EQ(Shell(k.floatSource ? "ffmpeg -loglevel error -y -i '" + ref + "' -af aresample=44100:resampler=soxr:precision=28 -c:a pcm_f32le '" + soxr + "'"
                                      : "sox -D '" + ref + "' -b " + std::to_string(rbits) + " -e signed-integer '" + soxr + "' rate -v 44100"), 0);
        const auto r = ParseWav(resampled), s = ParseWav(soxr);
        ASSERT_TRUE(r.ok && s.ok);
        EXPECT_EQ(r.rate(), 44100u);
        EXPECT_EQ(r.frames(), static_cast<size_t>(std::llround(double(expected.frames()) * 44100 / rate)));
        EXPECT_LT(ErrorDb(Values(r, rbits, k.floatSource), Values(s, rbits, k.floatSource)), -80.0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RenderMatrix, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
