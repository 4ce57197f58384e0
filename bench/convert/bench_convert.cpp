// Resampling throughput: five minutes of 48 kHz stereo 16-bit audio converted to 44.1 kHz
// in 4096-frame blocks by ConvertBuffers, against `sox ... rate -v` on the same material,
// measured in the same run. Best of three runs each.
#include <cstring>
#include <fstream>

#include "../common/BenchUtil.h"
#include "ConvertBuffers.h"

using namespace qx;
using namespace qx::bench;

namespace {

constexpr uint32_t kInRate = 48000, kOutRate = 44100;
constexpr double kSeconds = 300;
constexpr size_t kBlock = 4096;

double RunOurs(const std::vector<int16_t>& pcm, size_t& outFrames) {
  const size_t frames = pcm.size() / 2;
  TALBufferConverter conv;
  auto in = IALAudioBuffer::Create(kInRate, 3, kBlock, 2, 16);
  auto out = IALAudioBuffer::Create(kOutRate, 3, 0, 2, 16);
  outFrames = 0;
  const auto t0 = Clock::now();
  for (size_t pos = 0; pos < frames; pos += kBlock) {
    const size_t n = std::min(kBlock, frames - pos);
    in->SetFrames(n);
    std::memcpy(in->Write(), pcm.data() + 2 * pos, n * 4);
    conv.Convert(*in, *out);
    outFrames += out->Frames();
  }
  return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const auto pcm = MakeMusic(kInRate, kSeconds);
  const std::string raw = work + "/convert-48k.raw";
  {
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
    if (!f) {
      std::fprintf(stderr, "convert: cannot write %s\n", raw.c_str());
      return 1;
    }
  }
  size_t outFrames = 0;
  const auto t = BestOfAlternating(
      3, [&] { return RunOurs(pcm, outFrames); },
      [&] {
        return TimeCommand("sox -t raw -r 48000 -e signed -b 16 -c 2 '" + raw +
                           "' -t raw -r 44100 -e signed -b 16 -c 2 /dev/null rate -v 44100");
      });
  Remove(raw);
  std::printf("material: %.0f s of 48 kHz stereo 16-bit, %zu frames out at 44.1 kHz\n", kSeconds,
              outFrames);
  std::printf("ConvertBuffers: %.3f s  (%.0f x real time)\n", t.ours, kSeconds / t.ours);
  std::printf("sox rate -v:    %.3f s  (%.0f x real time, includes reading the file)\n", t.ref,
              kSeconds / t.ref);
  std::printf("convert: %.0f x real time; ratio %.2f vs sox rate -v\n", kSeconds / t.ours, t.Ratio());
  return 0;
}
