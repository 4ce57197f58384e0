// Resampling throughput of one part: five minutes of 48 kHz stereo 16-bit audio converted to
// 44.1 kHz in 4096-frame blocks by ConvertBuffers (libswresample at its default filter), against
// the same kind of part: libsoxr called in this process on the same blocks at its medium
// quality (16-bit precision, the class of libswresample's default filter). Both produce the
// same number of frames (checked). Best of three runs each, alternating.
#include <cstring>
#include <cmath>

#include "../common/BenchUtil.h"
#include "ConvertBuffers.h"

#include <soxr.h>

using namespace qx;
using namespace qx::bench;

namespace {

constexpr uint32_t kInRate = 48000, kOutRate = 44100;
constexpr double kSeconds = 300;
constexpr size_t kBlock = 4096;

Cost RunOurs(const std::vector<int16_t>& pcm, size_t& outFrames) {
  const size_t frames = pcm.size() / 2;
  TALBufferConverter conv;
  auto in = IALAudioBuffer::Create(kInRate, 3, kBlock, 2, 16);
  auto out = IALAudioBuffer::Create(kOutRate, 3, 0, 2, 16);
  outFrames = 0;
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  for (size_t pos = 0; pos < frames; pos += kBlock) {
    const size_t n = std::min(kBlock, frames - pos);
    in->SetFrames(n);
    std::memcpy(in->Write(), pcm.data() + 2 * pos, n * 4);
    conv.Convert(*in, *out);
    outFrames += out->Frames();
  }
  return Cost{Seconds(t0), ProcessCpuSeconds() - cpu0};
}

Cost RunSoxr(const std::vector<int16_t>& pcm, size_t& outFrames) {
  const size_t frames = pcm.size() / 2;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  soxr_t soxr = soxr_create(kInRate, kOutRate, 2, &error, &io, &quality, nullptr);
  if (!soxr) {
    std::fprintf(stderr, "convert: libsoxr: %s\n", error);
    std::exit(1);
  }
  std::vector<int16_t> out(2 * (kBlock * kOutRate / kInRate + 64));
  outFrames = 0;
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  for (size_t pos = 0; pos <= frames; pos += kBlock) {
    const size_t n = std::min(kBlock, frames - pos);
    size_t done = 0;
    // A null input at the end flushes what the filter still holds.
    soxr_process(soxr, n ? pcm.data() + 2 * pos : nullptr, n, nullptr, out.data(), out.size() / 2, &done);
    outFrames += done;
  }
  const Cost c{Seconds(t0), ProcessCpuSeconds() - cpu0};
  soxr_delete(soxr);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const auto pcm = MakeMusic(kInRate, kSeconds);
  size_t outFrames = 0, soxrFrames = 0;
  const auto t = BestOfAlternating(
      3, [&] { return RunOurs(pcm, outFrames); }, [&] { return RunSoxr(pcm, soxrFrames); });
  std::printf("material: %.0f s of 48 kHz stereo 16-bit; frames out at 44.1 kHz: ours %zu, libsoxr %zu\n",
              kSeconds, outFrames, soxrFrames);
  const double expected = double(pcm.size() / 2) * kOutRate / kInRate;
  for (const size_t n : {outFrames, soxrFrames}) {
    if (std::abs(double(n) - expected) > 0.001 * expected) {
      std::fprintf(stderr, "convert: %zu frames out where %.0f were due; no ratio\n", n, expected);
      return 1;
    }
  }
  t.Print("ConvertBuffers", "libsoxr (medium quality)");
  std::printf("convert: %.0f x real time; ratio %.2f vs libsoxr in process\n", kSeconds / t.ours.wall, t.Ratio());
  return 0;
}
