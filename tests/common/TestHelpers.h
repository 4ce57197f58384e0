#pragma once

#include <gtest/gtest.h>

#include "Require.h"
#include "WavFile.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "IALAudioBuffer.h"
#include "MainThreadExecute.h"
#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx::testing {

constexpr double kPi = 3.14159265358979323846;

// A temporary folder removed with the fixture.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/qx-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

#ifdef QX_PLUGIN_DIR
// A .vst3 bundle folder NAME.vst3 in `dir` around one of our VST 3 test modules.
inline std::string TestBundle(const TempDir& dir, const std::string& module,
                              const std::string& name = "Gain") {
  const auto inner = dir.path / (name + ".vst3") / "Contents" / "x86_64-linux";
  std::filesystem::create_directories(inner);
  std::filesystem::copy_file(std::string(QX_PLUGIN_DIR) + "/" + module + ".so", inner / (name + ".so"),
                             std::filesystem::copy_options::overwrite_existing);
  return (dir.path / (name + ".vst3")).string();
}
#endif

// Its input is empty (a tool such as ffmpeg reads keys from it, and a test's input may be a
// closed descriptor or one shared with other tests); what a failing command said is printed.
inline int Shell(const std::string& cmd) {
  char log[] = "/tmp/qx-shell-XXXXXX";
  const int fd = mkstemp(log);
  if (fd < 0) return -1;
  close(fd);
  const int rc = std::system((cmd + " </dev/null >'" + log + "' 2>&1").c_str());
  const int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (status != 0) {
    std::ifstream said(log);
    std::fprintf(stderr, "command failed (%d): %s\n%s\n", status, cmd.c_str(),
                 std::string(std::istreambuf_iterator<char>(said), {}).c_str());
  }
  unlink(log);
  return status;
}

// Standard output of a command.
inline std::string Capture(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// `s` in single quotes for the shell (paths of ours hold none).
inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Any audio file as interleaved floats (read through sox), with its channel count.
inline std::vector<float> FloatSamples(const std::string& path, unsigned& channels) {
  channels = static_cast<unsigned>(std::stoul("0" + Capture("soxi -c " + Quote(path) + " 2>/dev/null")));
  const std::string raw = path + ".f32";
  std::vector<float> out;
  if (Shell("sox " + Quote(path) + " -t f32 -e floating-point " + Quote(raw)) != 0) return out;
  std::ifstream in(raw, std::ios::binary);
  in.seekg(0, std::ios::end);
  out.resize(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  std::filesystem::remove(raw);
  return out;
}

// An audio (or binary) source for tests: sends starts, buffers and stops. The calling thread
// is the stream's audio thread while it does.
struct TestSource {
  TSLComponent owner;
  TOWSourcePin out;
  explicit TestSource(TOWPinDataType type = TOWPinDataType::Audio)
      : out(&owner, "out", type, nullptr) {}
  void Start(const TALWaveFormatExtensible& f) {
    const TAudioThreadMark audio;
    started = f;
    TOWStartWaveOperation op(f);
    out.Notify(op);
  }
  void Send(const TALAudioBufferRef& b) {
    const TAudioThreadMark audio;
    out.SubmitBuffer(b);
  }
  void Stop() {
    const TAudioThreadMark audio;
    out.Stop();
  }
  TALWaveFormatExtensible started;  // the format of the last Start
};

// Collects copies of whatever arrives at its audio input. With `storeLike` set, float blocks
// are kept in that format's samples (saturated at full scale), as a file of the input's width
// stores an effect's float output.
class Collector : public TSLComponent {
 public:
  const TALWaveFormatExtensible* storeLike = nullptr;
  TALAudioBufferRef Stored(const IALAudioBuffer& b) const {
    if (!storeLike || !b.Format().IsFloat() || storeLike->IsFloat()) return b.Clone();
    TALWaveFormatExtensible f = *storeLike;
    f.SetChannels(b.Channels());
    f.SetSampleRate(b.SampleRate());
    f.SetChannelMask(b.ChannelMask());
    auto copy = IALAudioBuffer::Create(f, b.Frames());
    b.CopyFramesTo(0, b.Frames(), *copy, 0);
    return copy;
  }

  Collector()
      : in(this, "in", TOWPinDataType::Audio, [this](TOWPin&, TOWOperation& op) {
          std::lock_guard l(m);
          if (auto* s = op.As<TOWStartWaveOperation>()) formats.push_back(s->Format);
          if (auto* b = op.As<TOWSuppliedBufferOperation>()) {
            if (b->Audio) blocks.push_back(Stored(*b->Audio));
          }
          if (op.Kind() == TOWOperationKind::Stop) ++stops;
          return true;
        }) {}
  ~Collector() override { DisconnectPins(); }
  void Clear() {
    std::lock_guard l(m);
    blocks.clear();
  }
  size_t Frames() {
    std::lock_guard l(m);
    size_t n = 0;
    for (auto& b : blocks) n += b->Frames();
    return n;
  }
  // Channel `ch` of everything received, as 16-bit values.
  std::vector<int32_t> Samples(unsigned ch) {
    std::lock_guard l(m);
    std::vector<int32_t> v;
    for (auto& b : blocks) {
      for (size_t f = 0; f < b->Frames(); ++f) v.push_back(b->GetSample(f, ch));
    }
    return v;
  }
  std::mutex m;
  std::vector<TALWaveFormatExtensible> formats;
  std::vector<TALAudioBufferRef> blocks;
  int stops = 0;
  TOWSinkPin in;
};

// A sine block in any width; `phase` counts frames across blocks.
inline TALAudioBufferRef SineBlock(const TALWaveFormatExtensible& f, size_t frames, size_t& phase,
                                   double freq, double amp) {
  auto b = IALAudioBuffer::Create(f, frames);
  const unsigned bits = f.BitsPerSample();
  const double full = bits == 8 ? 127.0 : std::ldexp(1.0, bits - 1) - 1;
  for (size_t i = 0; i < frames; ++i, ++phase) {
    const double v = amp * std::sin(2 * kPi * freq * double(phase) / f.SampleRate());
    auto s = static_cast<int32_t>(std::lround(v * full));
    if (bits == 8) s += 128;
    for (unsigned c = 0; c < f.Channels(); ++c) b->SetSample(i, c, s);
  }
  return b;
}

// Level of `freq` in `x` (normalised samples) by a Goertzel filter, as an amplitude.
inline double ToneAmplitude(const std::vector<double>& x, double freq, double rate) {
  const double w = 2 * kPi * freq / rate, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return 2 * std::sqrt(power) / double(x.size());
}

}  // namespace qx::testing
