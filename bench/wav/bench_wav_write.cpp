// WAV writer throughput: five minutes of 44.1 kHz stereo 16-bit in 4096-frame buffers
// through TALWaveLogger, against writing the same bytes with plain write() calls.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "../common/BenchUtil.h"
#include "TALWaveLogger.h"
#include "TSLMainLoop.h"

using namespace qx;
using namespace qx::bench;

namespace {

constexpr size_t kBlock = 4096;

Cost WriteOurs(const std::vector<int16_t>& pcm, const std::string& path) {
  TSLMainLoop loop;
  TSLComponent owner;
  TOWSourcePin out(&owner, "out", TOWPinDataType::Audio, nullptr);
  TALWaveLogger writer;
  Connect(out, writer.InputPin());
  writer.SetFileName(path);
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  PushPcm(out, pcm, kBlock);
  return Cost{Seconds(t0), ProcessCpuSeconds() - cpu0};
}

// The same bytes, staged through the same block buffer as the writer's source does.
Cost WritePlain(const std::vector<int16_t>& pcm, const std::string& path) {
  std::vector<uint8_t> block(kBlock * 4);
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto* p = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * 2;
  for (size_t pos = 0; pos < total; pos += kBlock * 4) {
    const size_t n = std::min(kBlock * 4, total - pos);
    std::memcpy(block.data(), p + pos, n);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
  }
  ::close(fd);
  return Cost{Seconds(t0), ProcessCpuSeconds() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp";
  const double seconds = 300;
  const auto pcm = MakeMusic(44100, seconds);
  const auto t = BestOfAlternating(
      5, [&] { Remove(work + "/ours.wav"); return WriteOurs(pcm, work + "/ours.wav"); },
      [&] { Remove(work + "/plain.raw"); return WritePlain(pcm, work + "/plain.raw"); });
  t.Print("ours", "plain write()");
  const double mb = double(pcm.size() * 2) / 1e6;
  std::printf("ours %.3f s (%.0f MB/s), plain write() %.3f s (%.0f MB/s)\n", t.ours.wall, mb / t.ours.wall,
              t.ref.wall, mb / t.ref.wall);
  std::printf("wav-write: %.0f MB/s; ratio %.2f vs plain write()\n", mb / t.ours.wall, t.Ratio());
  return 0;
}
