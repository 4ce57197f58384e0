#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include "TestHelpers.h"
#include "TALWaveLogger.h"
#include "TSLMainLoop.h"

using namespace qx;
using namespace qx::testing;
using namespace std::chrono_literals;

namespace {

struct Rig {
  TSLMainLoop loop;
  TestSource src;
  TALWaveLogger writer;
  std::vector<std::string> errors;
  Rig() {
    Connect(src.out, writer.InputPin());
    writer.OnError = [this](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
      errors.push_back(text);
      handled = true;
    };
  }
  // Frames with channel 0 counting up from `first`, so positions can be checked.
  TALAudioBufferRef Ramp(const TALWaveFormatExtensible& f, size_t frames, int32_t first) {
    auto b = IALAudioBuffer::Create(f, frames);
    for (size_t i = 0; i < frames; ++i) {
      for (unsigned c = 0; c < f.Channels(); ++c) b->SetSample(i, c, first + int32_t(i));
    }
    return b;
  }
  void Record(const std::string& path, const TALWaveFormatExtensible& f, size_t frames,
              int32_t first = 0) {
    writer.SetFileName(path);
    writer.SetEnabled(true);
    src.Start(f);
    src.Send(Ramp(f, frames, first));
    src.Stop();
  }
};

const TALWaveFormatExtensible kCd(44100, 2, 16, 3);
// A CD-format file's header: RIFF and WAVE, the JUNK chunk kept for 64-bit sizes, the 18-byte
// fmt chunk, the data chunk's head.
constexpr uint64_t kCdHeader = 12 + 36 + 26 + 8;

}  // namespace

TEST(WaveLogger, FmtChunkFormFollowsTheStandardFormatRule) {
  struct Case {
    TALWaveFormatExtensible format;
    size_t fmtSize;
    uint16_t tag;
    bool threaded;
  };
  const Case cases[] = {
      {kCd, 18, 1, false},
      {TALWaveFormatExtensible(44100, 1, 16, 3), 18, 1, true},
      {TALWaveFormatExtensible(48000, 2, 16, 3), 40, 0xFFFE, false},
      {TALWaveFormatExtensible(44100, 2, 24, 3), 40, 0xFFFE, true},
      {TALWaveFormatExtensible(44100, 6, 16, 0x3F), 40, 0xFFFE, false},
      {TALWaveFormatExtensible(44100, 1, 16, 4), 40, 0xFFFE, false},
      {TALWaveFormatExtensible(8000, 1, 8, 1), 18, 1, false},  // odd data size: padded
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format.SampleRate()) + "/" +
                 std::to_string(c.format.Channels()) + "/" +
                 std::to_string(c.format.ValidBitsPerSample()));
    Rig rig;
    rig.writer.SetThreading(c.threaded);
    const std::string path = dir / "f.wav";
    rig.Record(path, c.format, 1001);
    const auto w = ParseWav(path);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.fmt.size(), c.fmtSize);
    EXPECT_EQ(Le16(&w.fmt[0]), c.tag);
    if (c.fmtSize == 18) {
      EXPECT_EQ(Le16(&w.fmt[16]), 0);
    } else {
      const auto rec = c.format.ToBytes();
      EXPECT_TRUE(std::equal(w.fmt.begin(), w.fmt.end(), rec.begin()));
    }
    EXPECT_EQ(w.riffSize + 8, w.fileSize);
    ASSERT_EQ(w.data.size(), 1001u * c.format.BlockAlign());
    auto expected = rig.Ramp(c.format, 1001, 0);
    EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), expected->Read()));
    EXPECT_EQ(rig.writer.SamplesCount(), 1001);
    EXPECT_TRUE(rig.errors.empty());
  }
}

TEST(WaveLogger, AppendAndOverrideContinueAnExistingFile) {
  TempDir dir;
  const std::string path = dir / "take.wav";
  {
    Rig rig;
    rig.Record(path, kCd, 100, 0);
  }
  {
    Rig rig;
    rig.writer.SetFileMode(TALLoggerFileMode::fmAppend);
    rig.writer.SetFileName(path);
    rig.writer.SetEnabled(true);
    rig.src.Start(kCd);
    EXPECT_EQ(rig.writer.SamplesCount(), 100);
    EXPECT_EQ(rig.writer.CurrentSample(), 100);
    rig.src.Send(rig.Ramp(kCd, 50, 1000));
    rig.src.Stop();
  }
  auto w = ParseWav(path);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.frames(), 150u);
  EXPECT_EQ(w.s16(99, 0), 99);
  EXPECT_EQ(w.s16(100, 1), 1000);
  {
    Rig rig;
    rig.writer.SetFileMode(TALLoggerFileMode::fmOverride);
    rig.writer.SetCurrentSample(140);
    rig.Record(path, kCd, 20, 5000);  // overwrites 140..149 and grows the file by 10
  }
  w = ParseWav(path);
  ASSERT_EQ(w.frames(), 160u);
  EXPECT_EQ(w.s16(139, 0), 1039);
  EXPECT_EQ(w.s16(140, 0), 5000);
  EXPECT_EQ(w.s16(159, 1), 5019);

  // Appending to a file that does not exist creates it.
  {
    Rig rig;
    rig.writer.SetFileMode(TALLoggerFileMode::fmAppend);
    rig.Record(dir / "new.wav", kCd, 10);
  }
  EXPECT_EQ(ParseWav(dir / "new.wav").frames(), 10u);
}

TEST(WaveLogger, RefusesToContinueAFileItWouldDamage) {
  TempDir dir;
  const std::string path = dir / "mono.wav";
  {
    Rig rig;
    rig.Record(path, TALWaveFormatExtensible(44100, 1, 16, 1), 10);
  }
  const auto before = ReadFile(path);
  Rig rig;
  rig.writer.SetFileMode(TALLoggerFileMode::fmAppend);
  rig.Record(path, kCd, 10);
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0], "Can't open stream : " + path + " .");
  EXPECT_EQ(ReadFile(path), before);
}

TEST(WaveLogger, UnwritablePathIsReportedOrRaised) {
  TempDir dir;
  const std::string path = dir / "no/such/folder/x.wav";
  {
    Rig rig;
    rig.Record(path, kCd, 10);
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_EQ(rig.errors[0], "Can't open file : " + path + " .");
  }
  Rig rig;
  rig.writer.OnError = nullptr;
  rig.writer.SetFileName(path);
  rig.writer.SetEnabled(true);
  try {
    rig.src.Start(kCd);
    FAIL() << "no exception";
  } catch (const ESLException& e) {
    EXPECT_EQ(std::string(e.what()), "Can't open file : " + path + " . - 2 - 2");  // ENOENT
  }
  rig.src.Send(rig.Ramp(kCd, 10, 0));  // dropped, no crash
  rig.src.Stop();
}

TEST(WaveLogger, FileNameChangeMidRecordingLosesNoBuffer) {
  // Buffers come from a capture thread; the new file is opened on the UI thread.
  TempDir dir;
  Rig rig;
  rig.writer.SetFileName(dir / "a.wav");
  rig.writer.SetEnabled(true);
  std::atomic<int> sent{0};
  std::atomic<bool> go{false};
  std::thread capture([&] {
    rig.src.Start(kCd);
    for (int i = 0; i < 40; ++i) {
      while (i == 20 && !go) std::this_thread::sleep_for(1ms);
      rig.src.Send(rig.Ramp(kCd, 100, i * 100));
      ++sent;
    }
  });
  while (sent < 20) std::this_thread::sleep_for(1ms);
  rig.writer.SetFileName(dir / "b.wav");
  go = true;
  while (sent < 40) rig.loop.ProcessEvents(1ms);
  capture.join();
  ASSERT_TRUE(rig.loop.RunUntil([&] { return MainThreadPendingCount() == 0; }, 5s));
  rig.src.Stop();

  const auto a = ParseWav(dir / "a.wav"), b = ParseWav(dir / "b.wav");
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.frames(), 2000u);
  ASSERT_EQ(b.frames(), 2000u);
  EXPECT_EQ(b.s16(0, 0), 2000);
  EXPECT_EQ(b.s16(1999, 1), 3999);
  EXPECT_TRUE(rig.errors.empty());
}

TEST(WaveLogger, HeaderStaysValidWhileRecording) {
  TempDir dir;
  const std::string path = dir / "live.wav";
  Rig rig;
  rig.writer.SetFileName(path);
  rig.writer.SetEnabled(true);
  rig.src.Start(kCd);
  rig.src.Send(rig.Ramp(kCd, 4410, 0));
  std::this_thread::sleep_for(1100ms);
  rig.src.Send(rig.Ramp(kCd, 4410, 4410));
  // Read behind the writer's back, as a crash would leave it.
  const auto w = ParseWav(path);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.riffSize + 8, w.fileSize);
  EXPECT_EQ(w.frames(), 8820u);
  rig.src.Stop();

  // A file cut short (sizes a second stale, more audio behind) is continued after its last
  // whole frame.
  {
    auto bytes = ReadFile(path);
    bytes.insert(bytes.end(), {1, 0, 2, 0, 3});  // one whole frame and a torn one
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
  }
  Rig again;
  again.writer.SetFileMode(TALLoggerFileMode::fmAppend);
  again.Record(path, kCd, 1, 7);
  const auto c = ParseWav(path);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.frames(), 8822u);
  EXPECT_EQ(c.s16(8820, 0), 1);
  EXPECT_EQ(c.s16(8821, 0), 7);
}

TEST(WaveLogger, SizeLimitEndsTheFileCleanlyAndReports) {
  TempDir dir;
  const std::string path = dir / "big.wav";
  Rig rig;
  rig.writer.SetSizeLimit(kCdHeader + 1000 * 4 + 1);  // room for exactly 1000 stereo frames
  rig.writer.SetFileName(path);
  rig.writer.SetEnabled(true);
  rig.src.Start(kCd);
  rig.src.Send(rig.Ramp(kCd, 600, 0));
  rig.src.Send(rig.Ramp(kCd, 600, 600));
  rig.src.Send(rig.Ramp(kCd, 600, 1200));  // dropped: the file has ended
  rig.src.Stop();
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_NE(rig.errors[0].find("size limit"), std::string::npos);
  const auto w = ParseWav(path);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.frames(), 1000u);
  EXPECT_EQ(w.s16(999, 0), 999);
}

// The disk refusing a write (here the process's file size limit: EFBIG, as a full disk gives
// ENOSPC) is reported, and the file ends at its last whole frame that reached the disk, with
// sizes that say exactly that: no header promising audio that is not there, no half frame.
TEST(WaveLogger, ARefusedWriteLeavesAConsistentFileAndIsReported) {
  TempDir dir;
  const std::string path = dir / "refused.wav";
  Rig rig;
  rig.writer.SetFileName(path);
  rig.writer.SetEnabled(true);
  rig.src.Start(kCd);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = kCdHeader + 100001;  // the header, 25000 stereo frames and one byte of the next
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 100; ++i) rig.src.Send(rig.Ramp(kCd, 600, 600 * i));
  rig.src.Stop();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_NE(rig.errors[0].find("Can't write file"), std::string::npos) << rig.errors[0];
  const auto w = ParseWav(path);
  ASSERT_TRUE(w.ok) << "the sizes do not match the file";
  ASSERT_EQ(w.frames(), 25000u);
  EXPECT_EQ(w.s16(24999, 1), 24999);
}

TEST(WaveLogger, TimesAndProgress) {
  TempDir dir;
  Rig rig;
  EXPECT_EQ(rig.writer.CurrentTime(), 0);
  rig.writer.SetCurrentTime(10'000'000);  // no format: nothing changes
  EXPECT_EQ(rig.writer.CurrentSample(), 0);
  std::vector<std::pair<int64_t, int64_t>> progress;
  rig.writer.OnProgress = [&](TSLComponent*, int64_t count, int64_t current) {
    progress.emplace_back(count, current);
  };
  rig.writer.SetFileName(dir / "t.wav");
  rig.writer.SetEnabled(true);
  rig.src.Start(kCd);
  rig.src.Send(rig.Ramp(kCd, 44100, 0));
  EXPECT_EQ(rig.writer.CurrentTime(), 10'000'000);
  EXPECT_EQ(rig.writer.DurationTime(), 10'000'000);
  rig.src.Send(IALAudioBuffer::Create(kCd, 0));  // zero frames still report progress
  rig.loop.ProcessEvents();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(int64_t{44100}, int64_t{44100}));
  rig.src.Stop();
}

// Past 4 GiB the file becomes RF64 in place, and other programs read it to its end; under it,
// it is a plain RIFF file. Written sparse: a block at the start and one past the 32-bit sizes.
TEST(RiffWaveFile, PastFourGibibytesItIsAnRf64FileOthersReadToTheEnd) {
  TempDir dir;
  const std::string path = dir / "long.wav";
  const TALWaveFormatExtensible f(48000, 2, 16, 3);
  std::vector<int16_t> block(2 * 4800);
  for (size_t i = 0; i < 4800; ++i) block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(1000 + i);
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  const uint64_t far = (uint64_t{1} << 32) / 4 + 48000;  // frames: past 4 GiB of data
  {
    TALRiffWaveFile file;
    int err = 0;
    ASSERT_EQ(file.Create(path, f, err), TALRiffWaveFile::Result::Ok);
    ASSERT_EQ(file.WriteFrames(0, bytes, 4800), 4800u);
    file.UpdateHeader();
    EXPECT_FALSE(file.Rf64());
    EXPECT_EQ(ParseWav(path).frames(), 4800u) << "a plain RIFF file while it is small";
    ASSERT_EQ(file.WriteFrames(far, bytes, 4800), 4800u);
    file.Close();
  }
  const uint64_t frames = far + 4800;
  EXPECT_EQ(Capture("head -c 4 '" + path + "'"), "RF64");
  // (sox reads it too, but walks all 4 GiB to do so: half a minute, too long for here.)
  const std::string probe = Capture("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 '" + path + "' 2>&1");
  EXPECT_EQ(probe, std::to_string(frames) + "\n");
  // FFmpeg reads the last block where it was written.
  const std::string tail = dir / "tail.wav";
  ASSERT_EQ(Shell("ffmpeg -v error -y -ss " + std::to_string(double(far) / 48000) + " -i '" + path + "' -c:a pcm_s16le '" + tail + "'"), 0);
  const auto t = ParseWav(tail);
  ASSERT_TRUE(t.ok);
  ASSERT_GE(t.frames(), 4000u);
  EXPECT_EQ(t.s16(0, 0), 1000);
  EXPECT_EQ(t.s16(3999, 1), 1000 + 3999);
  // Continued (a recording appended to), it stays RF64 and grows.
  TALRiffWaveFile again;
  int err = 0;
  ASSERT_EQ(again.Continue(path, f, err), TALRiffWaveFile::Result::Ok);
  EXPECT_EQ(again.Frames(), frames);
  ASSERT_EQ(again.WriteFrames(frames, bytes, 4800), 4800u);
  again.Close();
  EXPECT_EQ(Capture("head -c 4 '" + path + "'"), "RF64");
  EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 '" + path + "' 2>&1"),
            std::to_string(frames + 4800) + "\n");
}
