// Playback and recording on a real (private) sound server: what is played on the null sink
// is recorded from its monitor through the capture input and the WAV writer, and must come
// back whole: no gap, no repeated block, no drift, no underflow.
#include <signal.h>

#include <cmath>

#include "PulseServer.h"
#include "SuiteServer.h"
#include "TALVSTHost.h"
#include "TQxEngine.h"
#include "TQxPreferences.h"
#include "TQxSession.h"
#include "TSLMainLoop.h"
#include "TestHelpers.h"

using namespace qx;
using namespace qx::testing;
using namespace std::chrono_literals;

namespace {

class DeviceTest : public SuiteServer<PulseServer> {
 protected:
  void SetUp() override {
    QX_REQUIRE(server->Ok(), "the private PulseAudio server did not start");
  }
};

// Plays `seconds` of a 1 kHz sine through the engine (optionally through `effect`) while
// recording the monitor; returns the recording's left channel.
std::vector<double> PlayAndRecord(double seconds, TALMultiInputComponent* effect, uint64_t& underflows) {
  TempDir dir;
  EXPECT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "tone.wav") + "' synth " +
                  std::to_string(seconds) + " sine 1000 vol 0.5"), 0);
  TSLMainLoop loop;
  TQxEngine engine(false);
  engine.ALAudioOut.SetDeviceName("qx_null");
  engine.ALAudioIn.SetDeviceName("qx_monitor");
  engine.ALWaveLogger.SetFileName(dir / "rec.wav");
  engine.ALWaveLogger.SetEnabled(true);
  engine.SetEffect(effect);
  engine.ALAudioIn.SetEnabled(true);
  bool ended = false;
  engine.ALDSAudioPlayer.OnStop = [&](TSLComponent*) { ended = true; };
  engine.ALDSAudioPlayer.SetFileName(dir / "tone.wav");
  engine.ALDSAudioPlayer.Start();
  loop.RunUntil([&] { return ended; }, std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 10000));
  EXPECT_TRUE(ended);
  engine.ALAudioMixer.Stop();  // plays out what is queued
  std::this_thread::sleep_for(300ms);
  engine.ALAudioIn.SetEnabled(false);
  loop.RunUntil([&] { return !engine.ALAudioRecMixer.Running(); }, 5s);
  underflows = engine.ALAudioOut.Underflows();
  engine.SetEffect(nullptr);
  const auto w = ParseWav(dir / "rec.wav");
  EXPECT_TRUE(w.ok);
  std::vector<double> x;
  for (size_t f = 0; f < w.frames(); ++f) x.push_back(w.s16(f, 0) / 32768.0);
  return x;
}

void ExpectWholeSine(const std::vector<double>& x, double seconds) {
  // Where the tone is: from the first to the last sample above a quarter of its level.
  size_t first = 0, last = x.size();
  while (first < x.size() && std::abs(x[first]) < 0.125) ++first;
  while (last > first && std::abs(x[last - 1]) < 0.125) --last;
  ASSERT_GT(last - first, static_cast<size_t>((seconds - 0.5) * 44100)) << "tone missing";
  first += 4410;  // leave the edges out
  last -= 4410;
  // A gap or a repeated block breaks a sine: its second difference jumps.
  const double w = 2 * M_PI * 1000 / 44100;
  const double bound = 0.5 * w * w * 1.1 + 3.0 / 32768;
  size_t breaks = 0;
  for (size_t i = first + 1; i + 1 < last; ++i) {
    if (std::abs(x[i + 1] - 2 * x[i] + x[i - 1]) > bound) ++breaks;
  }
  EXPECT_EQ(breaks, 0u);
  // No drift: the tone's frequency over the whole recording, from its zero crossings.
  double t0 = -1, t1 = -1;
  int n = 0;
  for (size_t i = first + 1; i < last; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = (i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (t0 < 0) t0 = t;
      t1 = t;
      ++n;
    }
  }
  EXPECT_NEAR((n - 1) * 44100.0 / (t1 - t0), 1000.0, 0.001);
}

// A session's view that keeps its messages and answers nothing.
struct View : IQxSessionView {
  std::vector<std::string> messages;
  void Message(const std::string& text) override { messages.push_back(text); }
  bool AskOK(const std::string&) override { return false; }
  void Changed() override {}
  void SetBusyCursor(bool) override {}
  void Defer(int, std::function<void()>) override {}
  void EndProcess() override {}
};

}  // namespace

TEST_F(DeviceTest, DevicesAreListedByName) {
  bool sink = false;
  for (const auto& d : TALAudioDevices::PlaybackDevices()) {
    if (d.Name == "qx_null") {
      sink = true;
      EXPECT_EQ(d.Description, "QxNull");
    }
  }
  EXPECT_TRUE(sink);
  EXPECT_NE(TALAudioDevices::ServerInfo().find("pulseaudio"), std::string::npos);
}

TEST_F(DeviceTest, SixtySecondsPlayedAndRecordedComeBackWhole) {
  uint64_t underflows = 99;
  const auto x = PlayAndRecord(60, nullptr, underflows);
  EXPECT_EQ(underflows, 0u);
  ExpectWholeSine(x, 60);
}

TEST_F(DeviceTest, ThroughAPassThroughEffectToo) {
  TALVSTHost host;
  host.SetFileName(std::string(QX_PLUGIN_DIR) + "/qxgain.so");
  ASSERT_TRUE(host.Open());
  uint64_t underflows = 99;
  const auto x = PlayAndRecord(60, &host, underflows);
  EXPECT_EQ(underflows, 0u);
  ExpectWholeSine(x, 60);
}

TEST_F(DeviceTest, AMissingDeviceIsAClearError) {
  const std::string out = Capture(std::string(QX_BIN_DIR) + "/quillmox-render --record 1 --device nothing -o /tmp/x.wav 2>&1; echo rc=$?");
  EXPECT_NE(out.find("no capture device named nothing"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos);
}

TEST_F(DeviceTest, PauseSeekEffectSwitchingAndTheEndWhilePlaying) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "tone.wav") + "' synth 5 sine 1000 vol 0.5"), 0);
  TSLMainLoop loop;
  TQxEngine engine(false);
  engine.ALAudioOut.SetDeviceName("qx_null");
  engine.ALAudioIn.SetDeviceName("qx_monitor");
  engine.ALWaveLogger.SetFileName(dir / "rec.wav");
  engine.ALWaveLogger.SetEnabled(true);
  engine.ALAudioIn.SetEnabled(true);
  TALVSTHost host;
  host.SetFileName(std::string(QX_PLUGIN_DIR) + "/qxgain.so");
  ASSERT_TRUE(host.Open());
  bool ended = false;
  engine.ALDSAudioPlayer.OnStop = [&](TSLComponent*) { ended = true; };
  engine.ALDSAudioPlayer.SetFileName(dir / "tone.wav");
  engine.ALDSAudioPlayer.Start();
  const auto began = std::chrono::steady_clock::now();
  auto spin = [&](std::chrono::milliseconds t) { loop.RunUntil([] { return false; }, t); };
  spin(500ms);
  engine.ALDSAudioPlayer.Pause();
  engine.ALAudioSwitch.SetEnabled(false);
  spin(500ms);
  const int64_t at = engine.ALDSAudioPlayer.CurrentSample();
  EXPECT_GT(at, 0);
  engine.ALAudioSwitch.SetEnabled(true);
  engine.ALDSAudioPlayer.Resume();
  for (int i = 0; i < 20; ++i) {  // the effect in and out while playing
    engine.SetEffect(i % 2 ? nullptr : &host);
    spin(20ms);
  }
  engine.ALDSAudioPlayer.SetCurrentSample(3 * 44100);  // a jump forwards
  spin(100ms);
  EXPECT_GE(engine.ALDSAudioPlayer.CurrentSample(), 3 * 44100);
  ASSERT_TRUE(loop.RunUntil([&] { return ended; }, 10s));  // the end of the file
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  engine.ALAudioMixer.Stop();
  engine.ALAudioIn.SetEnabled(false);
  loop.RunUntil([&] { return !engine.ALAudioRecMixer.Running(); }, 5s);
  engine.SetEffect(nullptr);
  // The recording ran on, whole, through all of it.
  const auto w = ParseWav(dir / "rec.wav");
  ASSERT_TRUE(w.ok);
  // The first moments of a capture may come late from a null sink's monitor.
  EXPECT_GT(double(w.frames()) / 44100, elapsed - 1.5);
  EXPECT_LT(double(w.frames()) / 44100, elapsed + 1.0);
  EXPECT_EQ(engine.ALAudioIn.Overflows(), 0u);
}

TEST_F(DeviceTest, TheServerStoppingWhilePlayingIsAnErrorNotAHang) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "tone.wav") + "' synth 20 sine 1000 vol 0.5"), 0);
  TSLMainLoop loop;
  TQxEngine engine(false);
  engine.ALAudioOut.SetDeviceName("qx_null");
  std::string error;
  engine.ALAudioOut.OnError = [&](TSLComponent*, const std::string& t, uint32_t, bool& h) {
    error = t;
    h = true;
  };
  engine.ALDSAudioPlayer.SetFileName(dir / "tone.wav");
  engine.ALDSAudioPlayer.Start();
  loop.RunUntil([] { return false; }, 700ms);
  server->Kill();
  ASSERT_TRUE(loop.RunUntil([&] { return !error.empty(); }, 10s));
  EXPECT_NE(error.find("stopped taking audio"), std::string::npos) << error;
  // Everything still stops promptly.
  const auto t0 = std::chrono::steady_clock::now();
  engine.ALDSAudioPlayer.Stop();
  engine.ALAudioMixer.Stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
}

namespace {

std::string Render(const std::string& args) {
  return Capture(std::string(QX_BIN_DIR) + "/quillmox-render " + args + " 2>&1; echo rc=$?");
}

}  // namespace

// Sources that send seconds at once (at the program's rate, and at 48 kHz, which the server
// converts) and a monitor: the recording has exactly the frames asked for, none lost.
TEST_F(DeviceTest, RecordingsHaveEveryFrameWhateverTheSource) {
  for (const char* device : {"qx_sine44", "qx_sine48", "qx_monitor"}) {
    SCOPED_TRACE(device);
    TempDir dir;
    const std::string out = Render(std::string("--record 5 --device ") + device + " -o '" + (dir / "r.wav") + "'");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("lost"), std::string::npos) << out;
    const auto w = ParseWav(dir / "r.wav");
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.frames(), 5 * 44100u);
    if (std::string(device) != "qx_monitor") {
      EXPECT_EQ(SineBreaks(w, 441), 0u);
    }
  }
}

// The session's recording of a set length (what the command line runs) takes the window's path:
// every frame asked for, in either format, nothing said but what was lost.
TEST_F(DeviceTest, TheSessionRecordsASetLengthByTheWindowsPath) {
  for (const char* ext : {".wav", ".ogg"}) {
    SCOPED_TRACE(ext);
    TempDir dir;
    const std::string file = dir / (std::string("take") + ext);
    TSLMainLoop loop;
    View view;
    TQxSession session(view);
    const auto outcome = session.Record(2 * 44100, file, "qx_sine44", {});
    EXPECT_EQ(outcome.end, TQxSession::TJobOutcome::TEnd::Done) << outcome.text;
    EXPECT_DOUBLE_EQ(outcome.recorded, 2.0);
    EXPECT_FALSE(outcome.audioLost);
    EXPECT_TRUE(view.messages.empty()) << view.messages.front();
    EXPECT_EQ(session.Recording(), TQxSession::TRecording::Idle);
    const std::string wav = std::string(ext) == ".wav" ? file : dir / "back.wav";
    if (wav != file) Shell("sox '" + file + "' '" + wav + "'");
    const auto w = ParseWav(wav);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.frames(), 2 * 44100u);
    EXPECT_EQ(SineBreaks(w, 441), 0u);
  }
}

// A signal stops a recording: the file is completed (WAV sizes, Ogg end of stream) with what
// the device sent up to the signal, and the status tells which signal it was.
TEST_F(DeviceTest, ASignalStopsARecordingAndSavesIt) {
  struct Case {
    int sig;
    const char* ext;
    const char* status;
  };
  for (const Case& c : {Case{SIGINT, ".wav", "rc=130"}, Case{SIGTERM, ".ogg", "rc=143"}}) {
    SCOPED_TRACE(c.ext);
    TempDir dir;
    const std::string file = dir / (std::string("take") + c.ext);
    const std::string out = Capture(std::string(QX_BIN_DIR) + "/quillmox-render --record 60 --device qx_sine44 -o '" +
                                    file + "' 2>&1 & p=$!; sleep 2.5; kill -" + std::to_string(c.sig) +
                                    " $p; wait $p; echo rc=$?");
    EXPECT_NE(out.find(c.status), std::string::npos) << out;
    double seconds = 0;
    if (std::string(c.ext) == ".wav") {
      const auto w = ParseWav(file);
      ASSERT_TRUE(w.ok) << out;
      seconds = double(w.frames()) / 44100;
      EXPECT_EQ(SineBreaks(w, 441), 0u);
    } else {
      const std::string info = Capture("ogginfo '" + file + "' 2>&1");
      EXPECT_NE(info.find("ended"), std::string::npos) << info;  // the end-of-stream page is there
      ASSERT_EQ(Shell("sox '" + file + "' '" + (dir / "back.wav") + "'"), 0);
      const auto back = ParseWav(dir / "back.wav");
      ASSERT_TRUE(back.ok);
      seconds = double(back.frames()) / 44100;
    }
    // Up to the signal (sources send in bursts of up to two seconds).
    EXPECT_GT(seconds, 2.0);
    EXPECT_LT(seconds, 5.0);
  }
}

// An output that cannot be made is told at once with the system's reason; nothing is recorded.
// Playing to a device through an effect that hangs in its processing, in this process or its
// own: SIGTERM, SIGINT and SIGHUP still end the command within a second.
TEST_F(DeviceTest, ASignalEndsPlayingThroughAHungEffect) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "in.wav") + "' synth 30 sine 440"), 0);
  const std::string effect = " --effect '" + std::string(QX_PLUGIN_DIR) + "/qxgain.so' ";
  for (const char* mode : {"--in-process", ""}) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(mode) + " signal " + std::to_string(sig));
      const std::string out =
          Capture("QXTEST_FAULT=hang-process QXTEST_FAULT_AFTER=20 timeout -s KILL 30 " + std::string(QX_BIN_DIR) +
                  "/quillmox-render " + mode + effect + "--device qx_null '" + (dir / "in.wav") +
                  "' >/dev/null 2>&1 & p=$!; sleep 2; t0=$(date +%s%N); kill -" + std::to_string(sig) +
                  " $p; wait $p; echo rc=$? ms=$(( ($(date +%s%N) - t0) / 1000000 ))");
      EXPECT_NE(out.find("rc=" + std::to_string(128 + sig)), std::string::npos) << out;
      const size_t at = out.find("ms=");
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_LT(std::stol(out.substr(at + 3)), 1500) << out;
    }
  }
}

TEST_F(DeviceTest, ARecordFileThatCannotBeMadeIsToldBeforeRecording) {
  TempDir dir;
  struct Case {
    std::string path, reason;
  };
  for (const Case& c : {Case{"/nonexistent-folder/take.wav", "No such file or directory"},
                        Case{dir.path.string(), "Is a directory"}}) {
    SCOPED_TRACE(c.path);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = Render("--record 20 --device qx_sine44 -o '" + c.path + "'");
    EXPECT_NE(out.find("cannot create " + c.path + ": " + c.reason), std::string::npos) << out;
    EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0)
        << "it recorded first";
  }
}

// The sound server going away stops the recording at once: the file is completed with what
// came, the command says where it stopped and fails.
TEST_F(DeviceTest, TheServerGoingAwayStopsARecordingAndSavesIt) {
  TempDir dir;
  const std::string file = dir / "take.wav";
  std::string out;
  std::thread command([&] { out = Render("--record 60 --device qx_sine44 -o '" + file + "'"); });
  std::this_thread::sleep_for(3s);
  server->Kill();
  const auto killed = std::chrono::steady_clock::now();
  command.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(), 3.0);
  EXPECT_NE(out.find("went away"), std::string::npos) << out;
  EXPECT_NE(out.find("The recording was stopped at 00:00:0"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  const auto w = ParseWav(file);
  ASSERT_TRUE(w.ok);
  EXPECT_GT(w.frames(), 44100u);
  EXPECT_EQ(SineBreaks(w, 441), 0u);
}

// Killed outright mid-recording, the command leaves a file that holds all but about the last
// second: the WAV header covers what is on disk, the Ogg pages are out at least once a second
// (silence, recorded here from the quiet monitor, makes packets so small that the Ogg library
// alone would hold them for many seconds).
TEST_F(DeviceTest, AKilledRecordingLosesAtMostAboutASecond) {
  for (const char* ext : {".wav", ".ogg"}) {
    SCOPED_TRACE(ext);
    TempDir dir;
    const std::string file = dir / (std::string("take") + ext);
    Capture(std::string(QX_BIN_DIR) + "/quillmox-render --record 60 --device qx_monitor -o '" + file +
            "' >/dev/null 2>&1 & p=$!; sleep 5; kill -9 $p; wait $p");
    double seconds = 0;
    if (std::string(ext) == ".wav") {
      const auto w = ParseWav(file);
      ASSERT_TRUE(w.ok) << "the header does not match the file";
      seconds = double(w.frames()) / 44100;
    } else {
      // What a player reads: every complete page (the stream's end page is missing).
      Shell("sox '" + file + "' '" + (dir / "back.wav") + "'");
      const auto back = ParseWav(dir / "back.wav");
      ASSERT_TRUE(back.ok) << "nothing readable in the Ogg file";
      seconds = double(back.frames()) / 44100;
    }
    // Five seconds ran; the first moments of a monitor may come late, a second may be in flight.
    EXPECT_GT(seconds, 2.5);
  }
}

// A write refused while recording (here the file size limit, as a full disk refuses) is told
// at once with its reason, the recording stops, and the file holds whole frames or pages.
TEST_F(DeviceTest, ARefusedWriteStopsTheRecordingAndLeavesAValidFile) {
  struct Case {
    const char* ext;
    int limitKiB;
  };
  for (const Case& c : {Case{".wav", 200}, Case{".ogg", 8}}) {
    SCOPED_TRACE(c.ext);
    TempDir dir;
    const std::string file = dir / (std::string("take") + c.ext);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = Capture("bash -c \"ulimit -f " + std::to_string(c.limitKiB) + "; exec " +
                                    QX_BIN_DIR + "/quillmox-render --record 60 --device qx_sine44 -o '" + file +
                                    "'\" 2>&1; echo rc=$?");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 15.0) << "it went on";
    EXPECT_NE(out.find("Can't write file : " + file), std::string::npos) << out;
    EXPECT_NE(out.find("File too large"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
    const std::string wav = std::string(c.ext) == ".wav" ? file : dir / "back.wav";
    if (wav != file) Shell("sox '" + file + "' '" + wav + "'");
    const auto w = ParseWav(wav);
    ASSERT_TRUE(w.ok) << "not a whole file";
    EXPECT_GT(w.frames(), 44100u / 2);
    EXPECT_EQ(SineBreaks(w, 441), 0u);
    // How much was saved is said, and is what the file holds.
    const std::string saved = "The recording was stopped at 00:00:";
    const size_t said = out.find("; the first ", out.find(saved));
    ASSERT_NE(said, std::string::npos) << out;
    EXPECT_NE(out.find(" s are saved in " + file + "."), std::string::npos) << out;
    EXPECT_NEAR(std::atof(out.c_str() + said + 12), double(w.frames()) / 44100, 0.06) << out;
  }
}

// Played by the command to a device (what is heard is recorded from the monitor at the same
// time): a tone that ends the file is heard to its end, and an Ogg file starts without gaps.
TEST_F(DeviceTest, AFilePlayedToADeviceIsHeardWholeFromItsFirstToItsLastFrame) {
  struct Case {
    const char* file;
    const char* make;  // from src.wav into the file
    const char* tone;  // sox's synth arguments for src.wav
    double toneSeconds;
  };
  const std::vector<Case> cases = {
      {"in.wav", "cp src.wav in.wav", "1 sine 1000 vol 0.5 pad 1 0", 1.0},
      {"in.mp3", "ffmpeg -loglevel error -y -i src.wav -c:a libmp3lame -b:a 192k in.mp3", "1 sine 1000 vol 0.5 pad 1 0", 1.0},
      {"in.ogg", "oggenc -Q -o in.ogg src.wav", "2 sine 1000 vol 0.5", 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    ASSERT_EQ(Shell("cd '" + dir.path.string() + "' && sox -n -r 44100 -c 2 -b 16 src.wav synth " + c.tone + " && " + c.make), 0);
    // The recording runs from before the playback starts to after it has ended.
    const std::string rec = dir / "rec.wav";
    const std::string bin = std::string(QX_BIN_DIR) + "/quillmox-render ";
    const std::string out = Capture(bin + "--record 5 --device qx_monitor -o '" + rec + "' >/dev/null 2>&1 & sleep 0.5; " + bin +
                                    "'" + dir / c.file + "' --device qx_null 2>&1; echo rc=$?; wait");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    const auto w = ParseWav(rec);
    ASSERT_TRUE(w.ok);
    const auto spans = LoudSpans(w);
    std::string pieces;
    for (const auto& [from, to] : spans) pieces += " " + std::to_string(from) + "-" + std::to_string(to);
    ASSERT_EQ(spans.size(), 1u) << "the tone was broken into pieces:" << pieces;
    EXPECT_NEAR(spans[0].second - spans[0].first, c.toneSeconds, 0.03);
  }
}

// An effect closed while it is heard goes with a crossfade to its input, as Bypass does: the
// tone recorded from the device's monitor turns from the effect's level (twice the input) to
// the input's without a step.
TEST_F(DeviceTest, AnEffectClosedWhilePlayingFadesOutWithoutAClick) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own process" : "in process");
    TempDir dir;
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "tone.wav") + "' synth 4 sine 1000 vol 0.25"), 0);
    TSLMainLoop loop;
    View view;
    TQxSession session(view);
    session.EffectsInOwnProcess = own;
    session.PlayDevices = {{"qx_null", "QxNull"}};
    session.RecDevices = {{"qx_monitor", "Monitor"}};
    session.Settings.PlayDevice = session.Settings.RecDevice = 0;
    session.OpenAudio(dir / "tone.wav");
    std::string reason;
    ASSERT_TRUE(session.LoadEffect(std::string(QX_PLUGIN_DIR) + "/qxgain.so", reason)) << reason;
    ASSERT_TRUE(session.CurrentEffect()->SetParameter("0", "1n", reason)) << reason;  // twice the input
    TQxEngine& engine = session.Engine;
    engine.ALAudioIn.SetDeviceName("qx_monitor");
    engine.ALWaveLogger.SetFileName(dir / "rec.wav");
    engine.ALWaveLogger.SetEnabled(true);
    engine.ALAudioIn.SetEnabled(true);
    auto spin = [&](std::chrono::milliseconds t) { loop.RunUntil([] { return false; }, t); };
    session.Play();
    spin(1200ms);
    session.CloseEffect();
    spin(1200ms);
    session.Stop();
    spin(300ms);
    engine.ALAudioIn.SetEnabled(false);
    loop.RunUntil([&] { return !engine.ALAudioRecMixer.Running(); }, 5s);
    EXPECT_TRUE(view.messages.empty()) << view.messages.front();
    const auto w = ParseWav(dir / "rec.wav");
    ASSERT_TRUE(w.ok);
    std::vector<double> x;
    for (size_t f = 0; f < w.frames(); ++f) x.push_back(w.s16(f, 0) / 32768.0);
    // The tone at both levels, then no step: the second difference of a 1 kHz sine of 0.5
    // stays under 0.5 w^2 (a switch without a fade jumps by up to a quarter).
    size_t loud = 0, plain = 0;
    for (double v : x) {
      if (std::abs(v) > 0.4) ++loud;
      if (std::abs(v) > 0.2 && std::abs(v) < 0.26) ++plain;
    }
    EXPECT_GT(loud, 4410u) << "the effect was heard";
    EXPECT_GT(plain, 4410u) << "then the input";
    const double omega = 2 * M_PI * 1000 / 44100;
    const double bound = 0.5 * omega * omega * 1.1 + 3.0 / 32768;
    size_t first = 0, last = x.size();
    while (first < x.size() && std::abs(x[first]) < 0.1) ++first;
    while (last > first && std::abs(x[last - 1]) < 0.1) --last;
    size_t steps = 0;
    for (size_t i = first + 441; i + 442 < last; ++i) {
      if (std::abs(x[i + 1] - 2 * x[i] + x[i - 1]) > bound) ++steps;
    }
    EXPECT_EQ(steps, 0u);
  }
}

// The chosen devices are kept by name: a device that comes or goes moves the others in the
// list, yet the chosen one stays chosen; one that is gone is told, at start and while
// running, and the server's default is used. Before any choice: the server's defaults (for
// recording its default source, not the first of the list, a sink's monitor).
TEST_F(DeviceTest, DevicesAreKeptByNameAndAVanishedOneIsTold) {
  TempDir config;
  const char* before = std::getenv("XDG_CONFIG_HOME");
  const std::string kept = before ? before : "";
  setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  struct Restore {
    std::string value;
    bool had;
    ~Restore() { had ? setenv("XDG_CONFIG_HOME", value.c_str(), 1) : unsetenv("XDG_CONFIG_HOME"); }
  } restore{kept, before != nullptr};
  ASSERT_EQ(Shell("pactl set-default-source qx_sine48"), 0);
  const auto load = [] {
    return Capture("pactl load-module module-sine-source source_name=qx_gone rate=44100 frequency=300");
  };
  std::string module = load();
  ASSERT_FALSE(module.empty());
  TSLMainLoop loop;
  {
    View view;
    TQxSession session(view);
    session.ListDevices();
    ASSERT_GE(session.Settings.RecDevice, 0);
    EXPECT_EQ(session.RecDevices[size_t(session.Settings.RecDevice)].Name, "qx_sine48") << "the default source";
    // The person chooses the new source; the settings go.
    for (size_t i = 0; i < session.RecDevices.size(); ++i) {
      if (session.RecDevices[i].Name == "qx_gone") session.Settings.RecDevice = int(i);
    }
    session.SaveSettings();
    EXPECT_EQ(TQxPreferences::Load(TQxPreferences::Path()).RecDeviceName, "qx_gone");
    // It goes while the program runs: told when the list is read again.
    Shell("pactl unload-module " + module);
    EXPECT_TRUE(session.RefreshDevices());
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].rfind("The record device \"qx_gone\" is not there any more: the sound server's default, ", 0), 0u)
        << view.messages[0];
    EXPECT_EQ(session.RecDevices[size_t(session.Settings.RecDevice)].Name, "qx_sine48");
  }
  {
    // Back again, with another device before it in the list: found by its name at start.
    Capture("pactl load-module module-sine-source source_name=qx_another rate=44100 frequency=200");
    module = load();
    View view;
    TQxSession session(view);
    session.ListDevices();
    session.LoadSettings();
    EXPECT_TRUE(view.messages.empty()) << view.messages.front();
    EXPECT_EQ(session.RecDevices[size_t(session.Settings.RecDevice)].Name, "qx_gone");
    // Gone between two runs: told at start.
    Shell("pactl unload-module " + module);
    View next;
    TQxSession later(next);
    later.ListDevices();
    later.LoadSettings();
    ASSERT_EQ(next.messages.size(), 1u);
    EXPECT_NE(next.messages[0].find("\"qx_gone\" is not there any more"), std::string::npos);
    EXPECT_EQ(later.RecDevices[size_t(later.Settings.RecDevice)].Name, "qx_sine48");
  }
}
