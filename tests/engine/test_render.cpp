// The engine in render mode and quillmox-render, against independent decoders.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TALVSTHost.h"
#include "TQxEngine.h"
#include "TSLMainLoop.h"
#include "FaultEnv.h"
#include "TestHelpers.h"

using namespace qx;
using namespace qx::testing;
namespace fs = std::filesystem;

namespace {

const std::string kRender = std::string(QX_BIN_DIR) + "/quillmox-render";

std::vector<int16_t> Samples(const WavFile& w) {
  std::vector<int16_t> v(w.data.size() / 2);
  std::memcpy(v.data(), w.data.data(), v.size() * 2);
  return v;
}

// Largest difference after the best alignment within +-`search` frames (stereo 16-bit).
int AlignedDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int search,
                      int& offset) {
  int best = INT32_MAX;
  for (int off = -search; off <= search; ++off) {
    int worst = 0;
    size_t n = 0;
    for (size_t i = 20000; i + 20000 < a.size(); i += 2) {
      const long j = static_cast<long>(i) + 2L * off;
      if (j < 0 || static_cast<size_t>(j) >= b.size()) continue;
      worst = std::max(worst, std::abs(a[i] - b[static_cast<size_t>(j)]));
      ++n;
      if (worst >= best) break;
    }
    if (n > 0 && worst < best) {
      best = worst;
      offset = off;
    }
  }
  return best;
}

}  // namespace

TEST(Render, WavWithoutEffectIsIdenticalToItsSource) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "in.wav") +
                  "' synth 3.3 sine 440 sine 660 vol 0.5"), 0);
  ASSERT_EQ(Shell(kRender + " '" + (dir / "in.wav") + "' -o '" + (dir / "out.wav") + "'"), 0);
  const auto in = ParseWav(dir / "in.wav"), out = ParseWav(dir / "out.wav");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.rate(), 44100u);
  EXPECT_EQ(out.data, in.data);
}

// Integer samples keep their width and values: 8-bit stays 8-bit, and 24 valid bits in 32-bit
// words (an extensible header, left-aligned; FFmpeg reads those as 24-bit float noise) come out
// as the 24-bit samples they hold.
TEST(Render, NarrowAndWideWordedIntegerWavsKeepTheirSamples) {
  TempDir dir;
  const std::string u8 = dir / "u8.wav", wide = dir / "wide.wav", out = dir / "out.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 8 -e unsigned " + Quote(u8) + " synth 0.3 sine 440 vol 0.7"), 0);
  std::string said = Capture(kRender + " " + Quote(u8) + " -o " + Quote(out) + " 2>&1; echo rc=$?");
  EXPECT_NE(said.find("(8-bit integer)"), std::string::npos) << said;
  EXPECT_EQ(ParseWav(out).data, ParseWav(u8).data) << said;

  const uint16_t channels = 2;
  const size_t frames = 3000;
  std::vector<int32_t> words(frames * channels);
  for (size_t i = 0; i < words.size(); ++i) {
    const int32_t v = static_cast<int32_t>(std::lround(0.9 * 8388607 * std::sin(0.01 * double(i / 2) + (i % 2))));
    words[i] = static_cast<int32_t>(static_cast<uint32_t>(v) << 8);
  }
  {
    std::ofstream f(wide, std::ios::binary);
    const auto put = [&f](uint32_t v, int bytes) {
      for (int k = 0; k < bytes; ++k) f.put(static_cast<char>(v >> (8 * k)));
    };
    const uint32_t dataBytes = static_cast<uint32_t>(words.size() * 4);
    f.write("RIFF", 4), put(4 + 8 + 40 + 8 + dataBytes, 4), f.write("WAVEfmt ", 8), put(40, 4);
    put(0xFFFE, 2), put(channels, 2), put(44100, 4), put(44100 * 4 * channels, 4), put(4 * channels, 2), put(32, 2);
    put(22, 2), put(24, 2), put(3, 4);
    put(1, 4), put(0, 2), put(0x10, 2);  // the PCM sub-format
    for (const uint8_t b : {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) f.put(static_cast<char>(b));
    f.write("data", 4), put(dataBytes, 4);
    f.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(dataBytes));
  }
  said = Capture(kRender + " " + Quote(wide) + " -o " + Quote(out) + " 2>&1; echo rc=$?");
  ASSERT_NE(said.find("(24-bit integer)"), std::string::npos) << said;
  const WavFile w = ParseWav(out);
  ASSERT_EQ(w.data.size(), words.size() * 3) << said;
  size_t wrong = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const int32_t got = static_cast<int32_t>(static_cast<uint32_t>(w.data[3 * i] | w.data[3 * i + 1] << 8 | w.data[3 * i + 2] << 16) << 8) >> 8;
    wrong += got != words[i] >> 8;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Render, AnotherRateAskedForIsConvertedWholeAndInPlace) {
  // 2 s of silence, then 40 ms of tone that ends the file: --rate 44100 must give it back
  // whole (exactly round(frames x ratio) frames), starting where it starts in the input,
  // not after a lead of silence, nor leave its end inside the resampler.
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 48000 -c 2 -b 16 '" + (dir / "in.wav") +
                  "' synth 0.04 sine 1000 vol 0.5 pad 2 0"), 0);
  ASSERT_EQ(Shell(kRender + " --rate 44100 '" + (dir / "in.wav") + "' -o '" + (dir / "out.wav") + "'"), 0);
  const auto out = ParseWav(dir / "out.wav");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.rate(), 44100u);
  const auto x = Samples(out);
  EXPECT_EQ(x.size() / 2, static_cast<size_t>(std::llround(2.04 * 48000 * 44100 / 48000.0)));
  size_t first = 0;
  while (first < x.size() && std::abs(x[first]) < 1000) first += 2;
  EXPECT_NEAR(double(first / 2), 2 * 44100.0, 4);
  int tail = 0;
  for (size_t i = x.size() - 2 * 20; i < x.size(); ++i) tail = std::max(tail, std::abs(int{x[i]}));
  EXPECT_GT(tail, 8000) << "the file's last frames carry the tone";
}

TEST(Render, CompressedFormatsMatchTheirReferenceDecoders) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "src.wav") +
                  "' synth 4 sine 300-3000 sine 500 vol 0.4"), 0);
  struct Case {
    const char* ext;
    std::string encode, decode;
  };
  const std::vector<Case> cases = {
      {"mp3", "ffmpeg -y -loglevel error -i SRC -c:a libmp3lame -b:a 192k OUT",
       "ffmpeg -y -loglevel error -i IN -c:a pcm_s16le REF"},
      {"wma", "ffmpeg -y -loglevel error -i SRC -c:a wmav2 -b:a 192k OUT",
       "ffmpeg -y -loglevel error -i IN -c:a pcm_s16le REF"},
      {"ogg", "oggenc -Q -q 5 -o OUT SRC", "oggdec -Q -o REF IN"},
      // Kinds beyond those: FFmpeg decodes them on the same path.
      {"flac", "ffmpeg -y -loglevel error -i SRC OUT", "ffmpeg -y -loglevel error -i IN -c:a pcm_s16le REF"},
      {"aiff", "ffmpeg -y -loglevel error -i SRC OUT", "ffmpeg -y -loglevel error -i IN -c:a pcm_s16le REF"},
      // 48 kHz inside: a render keeps that rate.
      {"opus", "ffmpeg -y -loglevel error -i SRC -c:a libopus -b:a 128k OUT",
       "ffmpeg -y -loglevel error -i IN -c:a pcm_s16le REF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const std::string in = dir / (std::string("in.") + c.ext);
    auto fill = [&](std::string cmd) {
      for (auto [key, value] : {std::pair{"SRC", dir / "src.wav"}, std::pair{"OUT", in},
                                std::pair{"IN", in}, std::pair{"REF", dir / "ref.wav"}}) {
        if (auto at = cmd.find(key); at != std::string::npos) cmd.replace(at, strlen(key), "'" + value + "'");
      }
      return cmd;
    };
    ASSERT_EQ(Shell(fill(c.encode)), 0);
    ASSERT_EQ(Shell(fill(c.decode)), 0);
    ASSERT_EQ(Shell(kRender + " '" + in + "' -o '" + (dir / "out.wav") + "'"), 0);
    const auto ref = Samples(ParseWav(dir / "ref.wav")), out = Samples(ParseWav(dir / "out.wav"));
    ASSERT_GT(out.size(), 44100u * 2 * 3);
    int offset = 0;
    EXPECT_LE(AlignedDifference(ref, out, 2048, offset), 1) << "offset " << offset;
    EXPECT_NEAR(double(out.size()), double(ref.size()), 2.0 * 2048 * 2);
  }
}

namespace {

// The render engine with a WAV writer at its end (16-bit, as a render of a 16-bit input stores
// the float graph) and the test gain, open, to put in and take out.
struct EffectRig {
  TSLMainLoop loop;
  TQxEngine engine{true};
  TALWaveLogger writer;
  TALVSTHost host;
  bool ended = false;
  EffectRig() {
    Connect(engine.ALGraphicEQ.OutputPin(), writer.InputPin());
    writer.SetStoredLayout(2);
    host.SetFileName(std::string(QX_PLUGIN_DIR) + "/qxgain.so");
    engine.ALDSAudioPlayer.OnStop = [this](TSLComponent*) { ended = true; };
    engine.ALDSAudioPlayer.SetBufferSize(1024);
  }
};

}  // namespace

TEST(Render, EffectInAndOutWhileRenderingKeepsTheStreamWhole) {
  // A pass-through effect put in and taken out again and again during a render: the
  // output stays identical to the source, block for block.
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "in.wav") + "' synth 8 sine 440 vol 0.5"), 0);
  EffectRig rig;
  auto& [loop, engine, writer, host, ended] = rig;
  ASSERT_TRUE(host.Open());
  writer.SetFileName(dir / "out.wav");
  engine.ALDSAudioPlayer.SetFileName(dir / "in.wav");
  engine.ALDSAudioPlayer.Start();
  for (int i = 0; !ended && i < 2000; ++i) {
    engine.SetEffect(i % 2 ? nullptr : &host);
    loop.ProcessEvents(std::chrono::milliseconds(1));
  }
  loop.RunUntil([&] { return !engine.ALAudioMixer.Running(); }, std::chrono::seconds(10));
  engine.SetEffect(nullptr);
  EXPECT_TRUE(ended);
  const auto in = ParseWav(dir / "in.wav"), out = ParseWav(dir / "out.wav");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.data.size(), in.data.size());
  EXPECT_TRUE(out.data == in.data);
}

TEST(Render, AnEffectTakenOutMidStreamStartsAfreshInTheNextStream) {
  // Taken out while a 44.1 kHz file plays, the effect is put into the next stream, a 48 kHz
  // file: it must run in that stream's format, not go on with the old one.
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "a.wav") + "' synth 60 sine 440 vol 0.5"), 0);
  ASSERT_EQ(Shell("sox -n -r 48000 -c 2 -b 16 '" + (dir / "b.wav") + "' synth 1 sine 1000 vol 0.5"), 0);
  EffectRig rig;
  auto& [loop, engine, writer, host, ended] = rig;
  ASSERT_TRUE(host.Open());
  const auto play = [&](const std::string& in, const std::string& out, uint32_t rate, bool takeOut) {
    ended = false;
    engine.ALAudioMixer.AudioFormat().SetSampleRate(rate);
    writer.SetFileName(out);
    engine.SetEffect(&host);
    engine.ALDSAudioPlayer.SetFileName(in);
    engine.ALDSAudioPlayer.Start();
    if (takeOut) {
      EXPECT_TRUE(loop.RunUntil([&] { return host.Running(); }, std::chrono::seconds(10)));
      engine.SetEffect(nullptr);
    }
    loop.RunUntil([&] { return ended && !engine.ALAudioMixer.Running(); }, std::chrono::seconds(20));
  };
  play(dir / "a.wav", dir / "a-out.wav", 44100, true);
  EXPECT_FALSE(host.Running());
  play(dir / "b.wav", dir / "b-out.wav", 48000, false);
  engine.SetEffect(nullptr);
  const auto in = ParseWav(dir / "b.wav"), out = ParseWav(dir / "b-out.wav");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.rate(), 48000u);
  EXPECT_TRUE(out.data == in.data);
}

TEST(FilePlayer, SeeksToTheSampleAndPausesWhereItWas) {
  TempDir dir;
  // A ramp that names every frame: left = frame % 30000.
  const size_t frames = 100000;
  std::vector<uint8_t> pcm(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(i % 30000);
    pcm[4 * i] = pcm[4 * i + 2] = static_cast<uint8_t>(v);
    pcm[4 * i + 1] = pcm[4 * i + 3] = static_cast<uint8_t>(v >> 8);
  }
  {
    std::ofstream f(dir / "ramp.raw", std::ios::binary);
    f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
  }
  ASSERT_EQ(Shell("sox -r 44100 -c 2 -b 16 -e signed '" + (dir / "ramp.raw") + "' '" + (dir / "ramp.wav") + "'"), 0);
  TSLMainLoop loop;
  TALDSAudioPlayer player;
  Collector sink;
  Connect(player.OutputPin(), sink.in);
  player.SetFileName(dir / "ramp.wav");
  ASSERT_TRUE(player.Open());
  EXPECT_EQ(player.SamplesCount(), static_cast<int64_t>(frames));
  player.SetCurrentSample(12345);
  bool stopped = false;
  player.OnStop = [&](TSLComponent*) { stopped = true; };
  player.Start();
  ASSERT_TRUE(loop.RunUntil([&] { return stopped; }, std::chrono::seconds(10)));
  const auto got = sink.Samples(0);
  ASSERT_EQ(got.size(), frames - 12345);
  EXPECT_EQ(got[0], 12345);
  EXPECT_EQ(got.back(), static_cast<int32_t>((frames - 1) % 30000));
  EXPECT_EQ(player.CurrentSample(), static_cast<int64_t>(frames));

  // Errors: a file that is not audio.
  std::ofstream(dir / "bad.mp3") << "definitely not an mp3 file, just text";
  TALDSAudioPlayer bad;
  std::string error;
  bad.OnError = [&](TSLComponent*, const std::string& t, uint32_t, bool& h) {
    error = t;
    h = true;
  };
  bad.SetFileName(dir / "bad.mp3");
  EXPECT_FALSE(bad.Open());
  EXPECT_NE(error.find("Can't open file : " + (dir / "bad.mp3")), std::string::npos);
}

TEST(Render, CommandLineErrorsAreClearAndFail) {
  TempDir dir;
  std::ofstream(dir / "text.xyz") << "x";
  std::ofstream(dir / "bad.wav") << "RIFF but not really";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "ok.wav") + "' synth 1 sine 440"), 0);
  ASSERT_EQ(Shell("head -c 3000 /dev/urandom | tee '" + (dir / "garbage.wav") + "' >/dev/null && ln -s ok.wav '" + (dir / "link.wav") +
                  "' && oggenc -Q -o '" + (dir / "whole.ogg") + "' '" + (dir / "ok.wav") + "'"), 0);
  {
    // The first 100 bytes of an Ogg Vorbis file: its first page, no audio.
    const auto whole = ReadFile(dir / "whole.ogg");
    std::ofstream(dir / "cut.ogg", std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), 100);
  }
  const auto original = ReadFile(dir / "ok.wav");
  struct Case {
    std::string args, expected;
  };
  const std::vector<Case> cases = {
      {"'" + (dir / "missing.wav") + "' -o '" + (dir / "o.wav") + "'", "no such file"},
      {"'" + (dir / "text.xyz") + "' -o '" + (dir / "o.wav") + "'", "unsupported file format .xyz"},
      {"'" + (dir / "bad.wav") + "' -o '" + (dir / "o.wav") + "'", "Can't open file"},
      {"'" + (dir / "ok.wav") + "' -o '" + (dir / "o.flac") + "'", "must be a .wav or .ogg"},
      {"--effect '" + (dir / "text.xyz") + "' '" + (dir / "ok.wav") + "' -o '" + (dir / "o.wav") + "'",
       "could not be loaded"},
      {"--bogus", "unknown option --bogus"},
      {"'" + (dir / "garbage.wav") + "' -o '" + (dir / "o.wav") + "'", "it is not a WAV file"},
      {"'" + (dir / "cut.ogg") + "' -o '" + (dir / "o.wav") + "'", "nothing could be decoded"},
      {"--list-plugins --plugin-folder '" + (dir / "nowhere") + "'", "no such folder"},
      {"--rate 5 '" + (dir / "ok.wav") + "' -o '" + (dir / "o.wav") + "'", "--rate needs a sample rate"},
      // The input is never written over, by its own name or another.
      {"'" + (dir / "ok.wav") + "' -o '" + (dir / "ok.wav") + "'", "is the input file itself"},
      {"'" + (dir / "ok.wav") + "' -o '" + (dir / "link.wav") + "'", "is the input file itself"},
  };
  for (const auto& c : cases) {
    const std::string out = Capture(kRender + " " + c.args + " 2>&1; echo \"rc=$?\"");
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.args << "\n" << out;
    EXPECT_NE(out.find("rc=1"), std::string::npos) << c.args << "\n" << out;
  }
  EXPECT_EQ(ReadFile(dir / "ok.wav"), original);
  EXPECT_FALSE(std::filesystem::exists(dir / "o.wav"));
  EXPECT_NE(Capture(kRender + " --help").find("usage:"), std::string::npos);
  // A copy of the program without its decoder module next to it: WAV, MP3 and WMA cannot be
  // opened, and it says why; Ogg Vorbis does not need the module.
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::copy_file(kRender, dir / "bin/quillmox-render");
  const std::string lonely = "'" + (dir / "bin/quillmox-render") + "' ";
  std::string out = Capture(lonely + "'" + (dir / "ok.wav") + "' -o '" + (dir / "o.wav") + "' 2>&1; echo \"rc=$?\"");
  EXPECT_NE(out.find("the decoder module cannot be loaded"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  ASSERT_EQ(Shell("oggenc -Q -o '" + (dir / "ok.ogg") + "' '" + (dir / "ok.wav") + "'"), 0);
  out = Capture(lonely + "'" + (dir / "ok.ogg") + "' -o '" + (dir / "o.wav") + "' 2>&1; echo \"rc=$?\"");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// A render that fails half way (the disk, here a file size limit, refuses more) leaves the
// file that was at the output's name whole, and no temporary file beside it.
TEST(Render, AFailedRenderLeavesTheFileThereWhole) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "in.wav") + "' synth 5 sine 440"), 0);
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "out.wav") + "' synth 0.5 sine 880"), 0);
  const auto before = ReadFile(dir / "out.wav");
  const std::string said = Capture("bash -c \"ulimit -f 200; exec " + kRender + " '" + (dir / "in.wav") + "' -o '" +
                                   (dir / "out.wav") + "'\" 2>&1; echo rc=$?");
  EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
  // Said of the output by its own name, with what became of it.
  EXPECT_NE(said.find("Can't write file : " + (dir / "out.wav")), std::string::npos) << said;
  EXPECT_NE(said.find("no output was written"), std::string::npos) << said;
  EXPECT_EQ(ReadFile(dir / "out.wav"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 2);
}

// SIGINT, SIGTERM and SIGHUP end every kind of command within a second, whatever its effect is
// doing (loading slowly, hung in its processing) and wherever it runs: with 128 + the signal,
// the file that was at the output's name as it was, and nothing of ours left beside it.
TEST(Commands, EverySignalEndsEveryCommandWithinASecond) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "in.wav") + "' synth 20 sine 440"), 0);
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "out.wav") + "' synth 0.5 sine 880"), 0);
  const auto before = ReadFile(dir / "out.wav");
  fs::create_directories(dir / "modules");
  fs::copy_file(std::string(QX_PLUGIN_DIR) + "/qxhangentry.so", dir / "modules/qxhangentry.so");
  const std::string gain = "--effect '" + std::string(QX_PLUGIN_DIR) + "/qxgain.so' ";
  const std::string render = "'" + (dir / "in.wav") + "' -o '" + (dir / "out.wav") + "'";
  struct Case {
    const char* what;
    const char* env;  // how the test effect misbehaves
    std::string args;
  };
  const Case cases[] = {
      {"render, effect hung in this process", "QXTEST_FAULT=hang-process", "--in-process " + gain + render},
      {"render, effect hung in its own process", "QXTEST_FAULT=hang-process", gain + render},
      {"render, effect loading in this process", "QXTEST_OPEN_SECONDS=30", "--in-process " + gain + render},
      {"render, effect loading in its own process", "QXTEST_OPEN_SECONDS=30", gain + render},
      {"measure, effect hung in this process", "QXTEST_FAULT=hang-process", "--in-process " + gain + "--measure response"},
      {"measure, effect loading in its own process", "QXTEST_OPEN_SECONDS=30", gain + "--measure response"},
      {"list, a module hanging as it loads", "",
       "--list-plugins --rescan --scan-timeout 60 --plugin-folder '" + (dir / "modules") + "'"},
  };
  for (const auto& c : cases) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(sig));
      const std::string said =
          Capture("cd '" + dir.path.string() + "'; XDG_CACHE_HOME='" + (dir / "cache") + "' QXTEST_FAULT_AFTER=5 " + c.env +
                  " timeout -s KILL 30 " + kRender + " " + c.args + " >/dev/null 2>&1 & pid=$!; sleep 1; " +
                  "t0=$(date +%s%N); kill -" + std::to_string(sig) + " $pid; wait $pid; rc=$?; " +
                  "echo rc=$rc ms=$(( ($(date +%s%N) - t0) / 1000000 ))");
      EXPECT_NE(said.find("rc=" + std::to_string(128 + sig)), std::string::npos) << said;
      const size_t at = said.find("ms=");
      ASSERT_NE(at, std::string::npos) << said;
      EXPECT_LT(std::stol(said.substr(at + 3)), 1500) << said;
      EXPECT_EQ(ReadFile(dir / "out.wav"), before);
      for (const auto& e : fs::directory_iterator(dir.path)) {
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
      }
    }
  }
}

// An effect is made once per command and hosting mode (a plug-in slow to load costs its time
// once; an LV2 one at the rate of the stream, not at a guess first), the measurement once more
// for the instance it measures; a slow one gets the time
// --load-timeout gives it, and the message names that option when the time ran out.
TEST(Commands, AnEffectIsMadeOncePerCommandAndMayTakeItsTime) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "in.wav") + "' synth 1 sine 440"), 0);
  ASSERT_EQ(Shell("sox -n -r 48000 -c 2 -b 16 '" + (dir / "in48.wav") + "' synth 1 sine 440"), 0);
  const std::string gain = "--effect '" + std::string(QX_PLUGIN_DIR) + "/qxgain.so' ";
  const std::string lv2 = "--effect '" + std::string(QX_PLUGIN_DIR) + "/qxtest.lv2' --plugin-id urn:quillmox:test:gain ";
  const std::string log = dir / "made.log";
  struct Case {
    std::string args;
    size_t made;
    std::string rate = "";  // what an LV2 effect was made at
  };
  const Case cases[] = {
      {gain + "'" + (dir / "in.wav") + "' -o '" + (dir / "out.wav") + "'", 1},
      {lv2 + "'" + (dir / "in48.wav") + "' -o '" + (dir / "out.wav") + "'", 1, "made 48000"},
      {gain + "--list-params", 1},
      {gain + "--save-preset '" + (dir / "p.fxp") + "'", 1},
      {gain + "--measure latency", 2},
      {"--list-plugins --rescan --plugin-folder '" + (dir / "modules") + "'", 1},
  };
  fs::create_directories(dir / "modules");
  fs::copy_file(std::string(QX_PLUGIN_DIR) + "/qxgain.so", dir / "modules/qxgain.so");
  for (const auto& c : cases) {
    for (const char* mode : {"", "--in-process "}) {
      if (c.args.rfind("--list-plugins", 0) == 0 && *mode) continue;  // the scan has one way
      SCOPED_TRACE(mode + c.args);
      fs::remove(log);
      const std::string said = Capture("XDG_CACHE_HOME='" + (dir / "cache") + "' QXTEST_LOAD_LOG='" + log + "' " + kRender +
                                       " " + mode + c.args + " 2>&1; echo rc=$?");
      EXPECT_NE(said.find("rc=0"), std::string::npos) << said;
      size_t made = 0;
      std::ifstream in(log);
      std::string lines;
      for (std::string line; std::getline(in, line);) {
        made += line.rfind("made ", 0) == 0;
        lines += line + "\n";
      }
      EXPECT_EQ(made, c.made) << said;
      if (!c.rate.empty()) {
        EXPECT_NE(lines.find(c.rate), std::string::npos) << lines;
      }
    }
  }
  const std::string render = gain + "'" + (dir / "in.wav") + "' -o '" + (dir / "out.wav") + "'";
  std::string said = Capture("QXTEST_OPEN_SECONDS=3 " + kRender + " --load-timeout 1 " + render + " 2>&1; echo rc=$?");
  EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
  EXPECT_NE(said.find("did not answer within 1 seconds"), std::string::npos) << said;
  EXPECT_NE(said.find("--load-timeout S gives it longer"), std::string::npos) << said;
  fs::remove(log);
  said = Capture("QXTEST_OPEN_SECONDS=3 QXTEST_LOAD_LOG='" + log + "' " + kRender + " --load-timeout 20 " + render +
                 " 2>&1; echo rc=$?");
  EXPECT_NE(said.find("rc=0"), std::string::npos) << said;
  std::ifstream in(log);
  size_t made = 0;
  for (std::string line; std::getline(in, line);) made += line.rfind("made ", 0) == 0;
  EXPECT_EQ(made, 1u) << "made once, not twice: " << said;
}

// Temporary files a killed render left beside its output go at the next render beside it; a
// FIFO (or a device) as the output is refused before it is opened, which would block.
TEST(Render, KilledRendersLeaveNothingAndAFifoIsRefused) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "in.wav") + "' synth 1 sine 440"), 0);
  // A process that has ended, and ourselves: only the dead one's file goes.
  const std::string dead = Capture("sh -c 'echo $$'");
  const std::string stale = dir / (".out.wav.part-" + dead.substr(0, dead.size() - 1) + "-0");
  const std::string alive = dir / (".out.wav.part-" + std::to_string(::getpid()) + "-0");
  for (const auto& f : {stale, alive}) std::ofstream(f) << "left";
  std::ofstream(dir / ".other.wav.part-1-0") << "not ours to judge";
  const std::string said = Capture(kRender + " '" + (dir / "in.wav") + "' -o '" + (dir / "out.wav") + "' 2>&1; echo rc=$?");
  EXPECT_NE(said.find("rc=0"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(dir / ".other.wav.part-1-0"));
  ASSERT_EQ(Shell("mkfifo '" + (dir / "fifo.wav") + "'"), 0);
  for (const std::string& out : {dir / "fifo.wav", std::string("/dev/null")}) {
    const std::string r = Capture("timeout -s KILL 10 " + kRender + " '" + (dir / "in.wav") + "' -o '" + out + "' 2>&1; echo rc=$?");
    EXPECT_NE(r.find("rc=1"), std::string::npos) << r;
    EXPECT_NE(r.find("not a regular file"), std::string::npos) << r;
  }
}

TEST(Render, LoudnessIsReportedAsFfmpegsR128FilterMeasuresIt) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string synth;
  };
  const Case cases[] = {
      {"a quiet tone", "synth 6 sine 1000 vol 0.1"},
      {"loud noise near full scale", "synth 6 pinknoise vol 0.9"},
  };
  auto number = [](const std::string& text, const std::string& after) {
    const size_t at = text.find(after);
    return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + after.size(), nullptr);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir / "in.wav";
    // Repeatable noise (-R): the same input, and so the same figures, in every run.
    ASSERT_EQ(Shell("sox -R -n -r 44100 -c 2 -b 16 '" + in + "' " + c.synth), 0);
    const std::string ours = Capture(kRender + " --loudness '" + in + "' -o '" + (dir / "out.wav") + "'");
    const std::string ref = Capture("ffmpeg -hide_banner -nostats -i '" + in +
                                    "' -af ebur128=peak=true -f null - 2>&1 | tail -12");
    const double lufs = number(ref, "I:"), peak = number(ref, "Peak:");
    ASSERT_TRUE(std::isfinite(lufs) && std::isfinite(peak)) << ref;
    EXPECT_NEAR(number(ours, "input "), lufs, 0.2) << ours;
    EXPECT_NEAR(number(ours, "output "), lufs, 0.2) << "nothing between: the same sound";
    EXPECT_NEAR(number(ours, "true peak "), peak, 0.3) << ours;
  }
}

TEST(PluginScan, ListsGoodAndBrokenModulesAndReusesItsCache) {
  // A folder as a person's ~/.vst might hold it: good effects of both kinds, a library that
  // is no plug-in, and modules that crash or hang as they are loaded.
  TempDir dir;
  const FaultEnv sameCrashInEveryBuild("none");
  const std::string folder = dir / "plugins";
  fs::create_directories(folder + "/sub");
  for (const char* m : {"qxgain", "qxnoentry", "qxcrashentry", "qxhangentry"}) {
    fs::copy_file(std::string(QX_PLUGIN_DIR) + "/" + m + ".so", folder + (m == std::string("qxgain") ? "/sub/" : "/") + m + ".so");
  }
  TempDir bundles;
  const std::string bundle = TestBundle(bundles, "qx3split", "Split");
  fs::copy(bundle, folder + "/Split.vst3", fs::copy_options::recursive);
  const std::string scan = "XDG_CACHE_HOME='" + (dir / "cache") + "' " + kRender +
                           " --list-plugins --json --scan-timeout 2 --plugin-folder '" + folder + "' 2>/dev/null";
  auto entry = [](const std::string& json, const std::string& file) {
    for (size_t at = 0; (at = json.find("{\"path\":", at)) != std::string::npos; ++at) {
      const std::string line = json.substr(at, json.find('\n', at) - at);
      if (line.find(file + "\"") != std::string::npos) return line;
    }
    return std::string();
  };
  struct Case {
    const char* file;
    std::vector<std::string> has;
  };
  const Case cases[] = {
      {"qxgain.so", {"\"format\":\"VST 2\"", "\"name\":\"Quillmox Test Gain\"", "\"status\":\"ok\"", "\"editor\":true", "\"inputs\":2"}},
      {"Split.vst3", {"\"format\":\"VST 3\"", "\"status\":\"ok\""}},
      {"qxnoentry.so", {"\"status\":\"failed\"", "exports neither main nor VSTPluginMain"}},
      {"qxcrashentry.so", {"\"status\":\"failed\"", "crashed (segmentation fault)"}},
      {"qxhangentry.so", {"\"status\":\"failed\"", "did not answer within 2 seconds"}},
  };
  const std::string first = Capture(scan);
  for (const auto& c : cases) {
    const std::string line = entry(first, c.file);
    ASSERT_FALSE(line.empty()) << c.file << " not listed:\n" << first;
    for (const auto& h : c.has) EXPECT_NE(line.find(h), std::string::npos) << h << " in " << line;
    EXPECT_NE(line.find("\"cached\":false"), std::string::npos) << line;
  }
  // Again: everything from the cache, nothing loaded (the hanging module costs no time now).
  const std::string second = Capture(scan);
  for (const auto& c : cases) EXPECT_NE(entry(second, c.file).find("\"cached\":true"), std::string::npos) << c.file;
  EXPECT_EQ(entry(second, "qxhangentry.so").substr(0, 60), entry(first, "qxhangentry.so").substr(0, 60));
  // A module that changed is loaded again; one that went is no longer listed.
  fs::last_write_time(folder + "/sub/qxgain.so", fs::file_time_type::clock::now());
  fs::remove(folder + "/qxnoentry.so");
  const std::string third = Capture(scan);
  EXPECT_NE(entry(third, "qxgain.so").find("\"cached\":false"), std::string::npos);
  EXPECT_NE(entry(third, "qxcrashentry.so").find("\"cached\":true"), std::string::npos);
  EXPECT_TRUE(entry(third, "qxnoentry.so").empty());
  // A cache that is no file (here a link to an endless device) is not read: the modules are
  // loaded again and a real cache takes the link's place.
  const std::string cache = dir / "cache/quillmox/plugins.tsv";
  fs::remove(cache);
  fs::create_symlink("/dev/zero", cache);
  const std::string fourth = Capture(scan);
  EXPECT_NE(entry(fourth, "qxgain.so").find("\"cached\":false"), std::string::npos) << fourth;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
}

// A plug-in package links its own folder into the standard place: the scan follows the link;
// a second link to the same folder and a link back up are walked once, not again or forever.
TEST(PluginScan, LinkedFoldersAreFollowedAndEachRealFolderWalkedOnce) {
  TempDir dir;
  const std::string package = dir / "package/lib", folder = dir / "vst";
  fs::create_directories(package + "/deep");
  fs::create_directories(folder);
  fs::copy_file(std::string(QX_PLUGIN_DIR) + "/qxgain.so", package + "/deep/qxgain.so");
  fs::create_symlink(package, folder + "/package");
  fs::create_symlink(package, folder + "/again");
  fs::create_symlink(folder, package + "/up");
  const std::string json = Capture("XDG_CACHE_HOME='" + (dir / "cache") + "' " + kRender +
                                   " --list-plugins --json --plugin-folder '" + folder + "' 2>/dev/null");
  size_t listed = 0;
  for (size_t at = 0; (at = json.find("qxgain.so\"", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, 1u) << json;
  EXPECT_NE(json.find("\"status\":\"ok\""), std::string::npos) << json;
}

// A VST 3 module of two effect classes is listed as two plug-ins, each with the identifier that
// loads it, from the cache as from a scan; each renders as itself.
TEST(PluginScan, AModuleOfSeveralEffectsListsEachAndEachLoadsByItsIdentifier) {
  TempDir dir;
  const std::string folder = dir / "plugins";
  fs::create_directories(folder);
  const std::string bundle = TestBundle(dir, "qx3two", "Two");
  fs::copy(bundle, folder + "/Two.vst3", fs::copy_options::recursive);
  const std::string scan = "XDG_CACHE_HOME='" + (dir / "cache") + "' " + kRender +
                           " --list-plugins --json --plugin-folder '" + folder + "' 2>/dev/null";
  const struct {
    const char* name;
    const char* id;
    double peak;  // of a sine at half scale through it
  } effects[] = {{"QxTest3 Gain", "{51786D78-0001-0002-0003-000400050006}", 0.5},
                 {"QxTest3 Half", "{51786D78-0011-0012-0013-001400150016}", 0.25}};
  for (const char* pass : {"\"cached\":false", "\"cached\":true"}) {
    const std::string json = Capture(scan);
    for (const auto& e : effects) {
      const size_t at = json.find(std::string("\"id\":\"") + e.id + "\"");
      ASSERT_NE(at, std::string::npos) << json;
      const std::string line = json.substr(at, json.find('\n', at) - at);
      EXPECT_NE(line.find(std::string("\"name\":\"") + e.name + "\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"status\":\"ok\""), std::string::npos) << line;
      EXPECT_NE(line.find(pass), std::string::npos) << line;
    }
  }
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + in + "' synth 1 sine 440 vol 0.5"), 0);
  for (const auto& e : effects) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(Shell(kRender + " --effect '" + folder + "/Two.vst3' --plugin-id '" + e.id + "' '" + in + "' -o '" + out + "'"), 0);
    const std::string stat = Capture("sox '" + out + "' -n stat 2>&1");
    const size_t at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(std::strtod(stat.c_str() + at + 18, nullptr), e.peak, 0.01) << stat;
  }
}

TEST(Render, EffectParametersAreListedSetSavedAndRenderedWith) {
  TempDir dir;
  const std::string gain = std::string(QX_PLUGIN_DIR) + "/qxgain.so", preset = dir / "half.fxp";
  // The test effect's parameter 0 is its gain (0.5 is unity): set by index, listed, saved.
  const std::string listed = Capture(kRender + " --effect '" + gain + "' --set 0=0.25n --list-params --save-preset '" +
                                     preset + "' 2>&1");
  EXPECT_NE(listed.find("   0  "), std::string::npos) << listed;
  EXPECT_NE(listed.find("(0.2500)"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Saved the effect's settings in " + preset), std::string::npos) << listed;
  // Rendering with that preset plays at half the level.
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "in.wav") + "' synth 2 sine 440 vol 0.5"), 0);
  ASSERT_EQ(Shell(kRender + " --effect '" + gain + "' --preset '" + preset + "' '" + (dir / "in.wav") + "' -o '" +
                  (dir / "out.wav") + "'"),
            0);
  const auto in = Samples(ParseWav(dir / "in.wav")), out = Samples(ParseWav(dir / "out.wav"));
  ASSERT_GE(out.size(), in.size() / 2);
  for (size_t i = 4096; i < in.size() / 2; ++i) ASSERT_NEAR(out[i], in[i] * 0.5, 1.0) << i;
  // What cannot be set is said, and nothing is saved.
  struct Case {
    std::string set, says;
  };
  for (const Case& c : {Case{"nosuch=0.5", "has no parameter \"nosuch\""}, Case{"0", "needs PARAM=VALUE"},
                        Case{"99=0.5", "has no parameter \"99\""}, Case{"0=", "needs a value (now \""},
                        Case{"0=nan", "\"nan\" is not a value of"}, Case{"0=inf", "\"inf\" is not a value of"},
                        Case{"0=abc", "\"abc\" is not a value of"}}) {
    const std::string said = Capture(kRender + " --effect '" + gain + "' --set '" + c.set + "' --save-preset '" +
                                     (dir / "no.fxp") + "' 2>&1; echo rc=$?");
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(dir / "no.fxp"));
  }
}

// A module's effect picked by its name or identifier, in its own process and in this one; an
// identifier the module does not hold is refused with it named.
TEST(Render, APluginIdPicksTheEffectInAModule) {
  TempDir dir;
  const std::string bundle = TestBundle(dir, "qx3split", "Split");
  struct Case {
    std::string id, says;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"'QxTest3 Gain'", "Gain", true},
      {"{51786D78-0001-0002-0003-000400050006}", "Gain", true},
      {"Nope", "The plug-in module holds no class \"Nope\".", false},
  };
  for (const char* mode : {"", "--in-process"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id + " " + mode);
      const std::string said =
          Capture(kRender + " " + mode + " --effect '" + bundle + "' --plugin-id " + c.id + " --list-params 2>&1; echo rc=$?");
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
      EXPECT_NE(said.find(c.ok ? "rc=0" : "rc=1"), std::string::npos) << said;
    }
  }
}

// An effect reads a text value itself (the VST 3 test effect shows twice the normalised value,
// the VST 2 one reads plain numbers): what it reads is taken, its current value too, and what
// it cannot read is refused.
TEST(Render, AnEffectTakesTheTextsItReads) {
  TempDir dir;
  const std::string bundle = TestBundle(dir, "qx3split", "Split");
  const std::string gain = std::string(QX_PLUGIN_DIR) + "/qxgain.so";
  struct Case {
    std::string effect, sets, says;
    bool ok;
  };
  const std::vector<Case> cases = {
      {bundle, "--set 0=1.5", "(0.7500)", true},
      {bundle, "--set 0=1.5 --set 0=1.50", "(0.7500)", true},  // the value it has already
      {bundle, "--set 0=0.25n", "(0.2500)", true},
      {bundle, "--set 0=0.25", "(0.1250)", true},  // its own value: a gain of 0.25 of 0 to 2
      {bundle, "--set 0=xyz", "\"xyz\" is not a value of", false},
      {bundle, "--set 0=", "needs a value", false},
      {gain, "--set 0=0.25n", "(0.2500)", true},
      {gain, "--set '0=-3 dB'", "does not read \"-3 dB\" as a value of", false},
      {gain, "--set 0=", "needs a value", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effect + " " + c.sets);
    const std::string said = Capture(kRender + " --effect '" + c.effect + "' " + c.sets + " --list-params 2>&1; echo rc=$?");
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find(c.ok ? "rc=0" : "rc=1"), std::string::npos) << said;
  }
}
