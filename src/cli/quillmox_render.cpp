// quillmox-render: the engine without a window. Plays an audio file through an optional
// effect into a WAV or Ogg Vorbis file (as fast as it goes) or to a sound device, records
// from a capture device, or lists the devices.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TALAudioDevices.h"
#include "TDemoSong.h"
#include "MainThreadExecute.h"
#include "ProgramFiles.h"
#include "SafeFiles.h"
#include "TALLoudnessMeter.h"
#include "TQxAudioKinds.h"
#include "TQxPluginScanner.h"
#include "TQxSession.h"
#include "TSLMainLoop.h"

using namespace qx;
namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "usage:\n"
    "  quillmox-render [--effect PLUGIN [--preset FILE] [--in-process]] [--loudness] [--rate R] INPUT -o OUTPUT.wav|.ogg\n"
    "  quillmox-render [--effect PLUGIN [--preset FILE] [--in-process]] [--loudness] INPUT --device NAME\n"
    "  quillmox-render --record SECONDS [--device NAME] -o OUTPUT.wav|.ogg\n"
    "  quillmox-render --effect PLUGIN [--preset FILE] [--program P] [--set P=V ...] [--list-params]\n"
    "                  [--list-programs] [--save-preset FILE]\n"
    "  quillmox-render --list-devices\n"
    "  quillmox-render --list-plugins [--json] [--rescan] [--scan-timeout S] [--plugin-folder DIR ...]\n"
    "  quillmox-render --demo [-o OUTPUT.wav|.ogg]\n"
    "\n"
    "INPUT is an audio file: WAV, WMA, MP3, Ogg Vorbis, or any other kind FFmpeg decodes\n"
    "(FLAC, Opus, AAC/M4A, AIFF, WavPack and more, by extension). PLUGIN is a VST 2 effect (.so) or a\n"
    "VST 3 effect (a .vst3 bundle folder or module); --plugin-id ID picks one of the effects a\n"
    "module holds (a VST 3 class by its identifier or name; default: the first effect). FILE is\n"
    "a .fxp preset or .fxb bank for\n"
    "a VST 2 effect, a .vstpreset for a VST 3 effect. --device names a sound device as\n"
    "--list-devices shows it (default: the server's default device). A file render keeps the\n"
    "input's sample rate and sample width (the effect runs at that rate); --rate R resamples it to\n"
    "R Hz (one stream, sample-aligned). More than two channels are mixed down to stereo. The\n"
    "output is written beside its name and renamed into place when complete; it may not be the\n"
    "input. --demo renders the\n"
    "built-in demo song through the example echo effect. --loudness reports the input's and\n"
    "the output's integrated loudness (EBU R128, LUFS) and true peak (dBTP) at the end.\n"
    "--set PARAM=VALUE sets a parameter of the effect (PARAM its name or index as\n"
    "--list-params shows them; VALUE from 0 to 1, or a text the plug-in reads, such as -18 dB)\n"
    "after the preset; --list-params prints them; --save-preset writes the effect's settings\n"
    "(.fxp, .fxb or .vstpreset); without INPUT nothing is rendered. --program chooses one of the\n"
    "effect's own programs (its index or name as --list-programs shows them, with the preset\n"
    "files found for it) after the preset and before --set.\n"
    "--list-plugins finds the plug-ins of the standard places (or of the folders given), each\n"
    "loaded once in a process of its own (a module that crashes or hangs is listed as failed);\n"
    "results are cached in $XDG_CACHE_HOME/quillmox and only changed modules are loaded again\n"
    "(--rescan: all); a module that takes more than --scan-timeout seconds (10) is ended.\n"
    "--json prints them as JSON; progress then goes to standard error as\n"
    "\"scan N OF PATH\" lines.\n"
    "The effect runs in a process of its own, so that its crash or hang cannot take the\n"
    "command down; --in-process runs it inside this one (for debugging and measuring).\n"
    "\n"
    "Exit status: 0 done; 1 failed; 3 recorded, but audio was lost (the command says how much);\n"
    "4 the effect crashed or hung (what was rendered up to then is saved);\n"
    "128 + the signal's number when SIGINT, SIGTERM or SIGHUP stopped it (the file is\n"
    "completed first).\n";

// Audio was lost while recording: the file is whole, but not everything the device sent is in it.
constexpr int kExitAudioLost = 3;
// The effect's process crashed or hung: the output holds what was rendered up to then.
constexpr int kExitEffectFault = 4;

struct Options {
  std::string input, output, effect, pluginId, preset, device;
  double recordSeconds = -1;
  uint32_t rate = 0;  // --rate: 0 keeps the input's
  bool listDevices = false, demo = false, help = false, deviceGiven = false, inProcess = false;
  bool loudness = false, listPlugins = false, json = false, rescan = false;
  double scanTimeout = 10;
  bool listParams = false, listPrograms = false;
  std::string program;
  std::vector<std::string> sets;  // PARAM=VALUE
  std::string savePreset;
  std::vector<std::string> pluginFolders;
};

// The signal that asked the command to stop (0: none). The handler only records it; the
// command's loop stops the graph, so the writers complete their files.
std::atomic<int> GStopSignal{0};

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int sig) { GStopSignal = sig; };
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // Past a file size limit a write fails (and is reported, the file completed) instead of
  // the process being killed.
  signal(SIGXFSZ, SIG_IGN);
}

// The output being written, under its temporary name beside the real one: removed when the
// command fails, so a failed render leaves whatever was at the output's name untouched.
// GOutputLock orders putting it in place against the abandon timer below.
std::string GPartialOutput;
std::mutex GOutputLock;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A WAV file whose writer stopped without closing it: its size fields are set to the whole
// frames its data chunk holds, so that it reads as the audio written up to then.
void CompleteWavOnDisk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  uint8_t head[12];
  if (::fstat(fd, &st) != 0 || ::pread(fd, head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0) {
    ::close(fd);
    return;
  }
  const auto le32 = [](const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; };
  const auto put32 = [&](off_t at, uint64_t v) {
    const uint32_t x = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
    const uint8_t b[4] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
    return ::pwrite(fd, b, 4, at) == 4;
  };
  uint16_t align = 1;
  for (off_t at = 12; at + 8 <= st.st_size;) {
    uint8_t chunk[24];
    if (::pread(fd, chunk, 8, at) != 8) break;
    const uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && ::pread(fd, chunk + 8, 16, at + 8) == 16) {
      align = std::max<uint16_t>(uint16_t(chunk[8 + 12] | chunk[8 + 13] << 8), 1);
    }
    if (std::memcmp(chunk, "data", 4) == 0) {
      const uint64_t bytes = uint64_t(st.st_size - at - 8) / align * align;
      if (put32(at + 4, bytes) && put32(4, uint64_t(at) + bytes) && ::ftruncate(fd, at + 8 + static_cast<off_t>(bytes)) != 0) {
        // The sizes are right; bytes of a cut frame past them are only unread.
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  ::close(fd);
}

// A signal ends the command within a second whatever the effect does: an effect in this
// process that never returns holds threads that cannot be joined. Then the output is
// completed on disk as far as it was written and put in place, and the process ends.
void AbandonAfterASecond(const std::string& output, int sig) {
  std::thread([output, sig] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard lock(GOutputLock);
    std::string saved;
    if (!GPartialOutput.empty()) {
      if (Lower(fs::path(output).extension().string()) == ".wav") CompleteWavOnDisk(GPartialOutput);
      if (RenameIntoPlace(GPartialOutput, output).empty()) saved = "; what was rendered is saved in " + output;
    }
    std::fprintf(stderr, "quillmox-render: stopped by signal %d; the effect did not return and was abandoned%s\n", sig,
                 saved.c_str());
    std::fflush(stderr);
    ::_exit(128 + sig);
  }).detach();
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "quillmox-render: %s\n", message.c_str());
  if (!GPartialOutput.empty()) ::unlink(GPartialOutput.c_str());
  std::exit(1);
}

// The output is checked before anything is captured or rendered, so that a missing folder or
// a missing permission is told at once, with the system's reason.
void CheckOutput(const std::string& path) {
  if (const std::string why = TQxSession::CheckRecordFile(path); !why.empty()) Fail("cannot create " + path + ": " + why);
}

// The first error of the components it is given to. Components may report on their own
// threads; the text is handed to the UI thread (the command's loop), which reads it.
struct TFirstError {
  std::string text;
  bool empty() const { return text.empty(); }
  auto Handler() {
    return [this](TSLComponent*, const std::string& t, uint32_t, bool& handled) {
      handled = true;
      MainThreadExecute(this, false, [this, t] {
        if (text.empty()) text = t;
      });
    };
  }
  ~TFirstError() { MainThreadCancel(this); }
};


Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " needs a value (see --help)");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "-o" || a == "--output") {
      o.output = value();
    } else if (a == "--effect") {
      o.effect = value();
    } else if (a == "--plugin-id") {
      o.pluginId = value();
    } else if (a == "--list-plugins") {
      o.listPlugins = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--rescan") {
      o.rescan = true;
    } else if (a == "--list-params") {
      o.listParams = true;
    } else if (a == "--list-programs") {
      o.listPrograms = true;
    } else if (a == "--program") {
      o.program = value();
    } else if (a == "--set") {
      o.sets.push_back(value());
    } else if (a == "--save-preset") {
      o.savePreset = value();
    } else if (a == "--scan-timeout") {
      o.scanTimeout = std::atof(value().c_str());
      if (!(o.scanTimeout > 0)) Fail("--scan-timeout needs a number of seconds above 0");
    } else if (a == "--plugin-folder") {
      o.pluginFolders.push_back(value());
    } else if (a == "--rate") {
      char* end = nullptr;
      const std::string v = value();
      const long r = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || r < 8000 || r > 384000) Fail("--rate needs a sample rate from 8000 to 384000 Hz, not " + v);
      o.rate = static_cast<uint32_t>(r);
    } else if (a == "--loudness") {
      o.loudness = true;
    } else if (a == "--in-process") {
      o.inProcess = true;
    } else if (a == "--preset") {
      o.preset = value();
    } else if (a == "--device") {
      o.device = value();
      o.deviceGiven = true;
    } else if (a == "--record") {
      char* end = nullptr;
      const std::string v = value();
      o.recordSeconds = std::strtod(v.c_str(), &end);
      if (!end || *end || o.recordSeconds <= 0) Fail("--record needs a number of seconds above 0");
    } else if (a == "--list-devices") {
      o.listDevices = true;
    } else if (a == "--demo") {
      o.demo = true;
    } else if (!a.empty() && a[0] == '-') {
      Fail("unknown option " + a + " (see --help)");
    } else if (o.input.empty()) {
      o.input = a;
    } else {
      Fail("more than one input file given (see --help)");
    }
  }
  return o;
}

// A progress line on a terminal, nothing otherwise.
class Progress {
 public:
  explicit Progress(std::string what) : what_(std::move(what)), tty_(isatty(2)) {}
  void Show(double fraction, const std::string& detail) {
    if (!tty_) return;
    const int width = 30, filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width);
    std::fprintf(stderr, "\r%s [%s%s] %3d%% %s   ", what_.c_str(), std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), static_cast<int>(fraction * 100),
                 detail.c_str());
    std::fflush(stderr);
  }
  void Done() {
    if (tty_) std::fprintf(stderr, "\n");
  }

 private:
  std::string what_;
  bool tty_;
};

// The command line as the session's view: messages go to standard error, nothing is drawn,
// nothing is asked.
class TCliView : public IQxSessionView {
 public:
  void Message(const std::string& text) override { std::fprintf(stderr, "quillmox-render: %s\n", text.c_str()); }
  bool AskOK(const std::string&) override { return false; }
  void Changed() override {}
  void SetBusyCursor(bool) override {}
  void Defer(int, std::function<void()> step) override {
    MainThreadExecute(this, true, [step = std::move(step)] {
      try {
        step();
      } catch (const TQxAbandon&) {
      }
    });
  }
  void EndProcess() override { std::exit(1); }
  ~TCliView() override { MainThreadCancel(this); }
};

// Output sinks behind the equaliser (render) or the recording mixer (record). A render's file
// is written under a temporary name beside its own and renamed when complete (Finish), so
// that an existing file of that name stays whole until then.
struct Writers {
  std::unique_ptr<TALWaveLogger> wav;
  std::unique_ptr<TALVorbisCompressor> encoder;
  std::unique_ptr<TALOggLogger> ogg;
  TFirstError error;
  std::string path, temp;

  void Attach(TOWSourcePin& from, const std::string& name, bool replaceAtEnd = false) {
    auto onError = error.Handler();
    const std::string ext = Lower(fs::path(name).extension().string());
    path = name;
    if (replaceAtEnd) temp = GPartialOutput = TempBeside(name);
    const std::string& file = replaceAtEnd ? temp : name;
    if (ext == ".wav") {
      wav = std::make_unique<TALWaveLogger>();
      wav->OnError = onError;
      wav->SetFileName(file);
      Connect(from, wav->InputPin());
    } else if (ext == ".ogg") {
      encoder = std::make_unique<TALVorbisCompressor>();
      ogg = std::make_unique<TALOggLogger>();
      encoder->OnError = ogg->OnError = onError;
      ogg->SetFileName(file);
      Connect(from, encoder->InputPin());
      Connect(encoder->OutputPin(), ogg->InputPin());
    } else {
      Fail("the output must be a .wav or .ogg file: " + name);
    }
  }

  // A writer's message about the file being written, naming the output instead.
  std::string Named(std::string text) const {
    for (size_t at; !temp.empty() && (at = text.find(temp)) != std::string::npos;) text.replace(at, temp.size(), path);
    return text;
  }

  // Completes the file (the writers close it) and puts it in place; returns "" or why not.
  std::string Finish() {
    wav.reset();
    ogg.reset();
    encoder.reset();
    if (temp.empty()) return {};
    std::lock_guard lock(GOutputLock);
    std::error_code ec;
    const bool written = fs::exists(temp, ec);
    if (written) {
      if (const std::string why = RenameIntoPlace(temp, path); !why.empty()) {
        return "cannot put the output in place as " + path + ": " + why;
      }
    }
    GPartialOutput.clear();
    temp.clear();
    return written ? std::string() : "nothing was written to " + path;
  }
};

void RequireDevice(const std::vector<TALAudioDevice>& list, const std::string& name, const char* kind) {
  if (TALAudioDevices::ServerInfo().empty()) {
    Fail("no sound server is running (PipeWire or PulseAudio is needed for devices)");
  }
  if (name.empty()) return;
  for (const auto& d : list) {
    if (d.Name == name) return;
  }
  Fail(std::string("no ") + kind + " device named " + name + " (see --list-devices)");
}

int ListDevices() {
  const std::string server = TALAudioDevices::ServerInfo();
  if (server.empty()) {
    std::printf("No sound server is running: no devices.\n");
    return 0;
  }
  std::printf("Sound server: %s\n\nPlayback devices:\n", server.c_str());
  for (const auto& d : TALAudioDevices::PlaybackDevices()) std::printf("  %-40s %s\n", d.Name.c_str(), d.Description.c_str());
  std::printf("\nCapture devices:\n");
  for (const auto& d : TALAudioDevices::CaptureDevices()) std::printf("  %-40s %s\n", d.Name.c_str(), d.Description.c_str());
  return 0;
}

int Record(const Options& o) {
  if (o.output.empty()) Fail("--record needs -o OUTPUT.wav|.ogg");
  RequireDevice(TALAudioDevices::CaptureDevices(), o.device, "capture");
  CheckOutput(o.output);
  TSLMainLoop loop;
  TCliView view;
  TQxSession session(view);
  TQxEngine& engine = session.Engine;
  Writers writers;
  writers.Attach(engine.ALAudioRecMixer.OutputPin(), o.output);
  TFirstError error;
  engine.ALAudioIn.OnError = error.Handler();
  TALAudioIn& in = engine.ALAudioIn;
  in.SetDeviceName(o.device);
  // The length is counted in frames of audio, not in time since the start: sources may hand
  // over seconds at once.
  const double rate = in.SampleRate();
  in.SetFrameLimit(static_cast<uint64_t>(std::llround(o.recordSeconds * rate)));
  in.SetEnabled(true);
  if (!in.Enabled()) Fail(error.empty() ? "cannot record" : error.text);
  const auto started = std::chrono::steady_clock::now();
  Progress progress("Recording");
  // A device that sends nothing for this long has stopped.
  constexpr auto kSilentDevice = std::chrono::seconds(5);
  uint64_t seen = 0;
  auto lastData = std::chrono::steady_clock::now();
  while (!in.Finished() && !GStopSignal && error.empty() && writers.error.empty()) {
    const uint64_t delivered = in.DeliveredFrames();
    if (delivered != seen) {
      seen = delivered;
      lastData = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastData > kSilentDevice) {
      error.text = "the capture device sent no audio for 5 seconds";
      break;
    }
    const double t = static_cast<double>(delivered) / rate;
    progress.Show(t / o.recordSeconds, std::to_string(static_cast<int>(t)) + " s");
    loop.ProcessEvents(std::chrono::milliseconds(100));
  }
  if (GStopSignal && !in.Finished()) {
    // Stopped by a signal: what the device heard up to now is still on its way (sources may
    // send seconds at once); it is waited for, a few seconds at most.
    const double heard = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    in.SetFrameLimit(std::min(in.FrameLimit(), static_cast<uint64_t>(heard * rate)));
    loop.RunUntil([&] { return in.Finished(); }, std::chrono::seconds(3));
  }
  in.SetEnabled(false);  // the stop reaches the writers: files complete
  loop.RunUntil([&] { return !engine.ALAudioRecMixer.Running(); }, std::chrono::seconds(5));
  progress.Done();
  const double recorded = static_cast<double>(in.DeliveredFrames()) / rate;
  if (!writers.error.empty()) {
    // A full disk keeps less than was recorded: what the file holds is said.
    (void)writers.Finish();
    const std::string saved = TQxSession::SavedLength(o.output);
    Fail(writers.error.text + "; the recording was stopped there" +
         (saved.empty() ? ", and nothing of it could be saved" : ": the first " + saved + " are saved in " + o.output));
  }
  if (!error.empty()) {
    const auto s = static_cast<long>(recorded);
    char at[32];
    std::snprintf(at, sizeof at, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    Fail(error.text + "; the recording was stopped at " + at + " and saved in " + o.output);
  }
  std::printf("Recorded %.2f s into %s\n", recorded, o.output.c_str());
  if (const int sig = GStopSignal) {
    std::fprintf(stderr, "quillmox-render: stopped by signal %d; the recording was saved.\n", sig);
    return 128 + sig;
  }
  if (in.LostFrames() > 0 || in.Overflows() > 0) {
    std::fprintf(stderr,
                 "quillmox-render: %.3f s of audio were lost while recording (%llu frames the program "
                 "could not take, %llu overflows the sound server reported)\n",
                 static_cast<double>(in.LostFrames()) / rate, static_cast<unsigned long long>(in.LostFrames()),
                 static_cast<unsigned long long>(in.Overflows()));
    return kExitAudioLost;
  }
  return 0;
}

int Play(const Options& o) {
  // Only the effect's parameters or settings asked for: nothing is played or rendered.
  const bool effectOnly = o.input.empty() && !o.effect.empty() && (o.listParams || o.listPrograms || !o.savePreset.empty());
  const bool toDevice = o.output.empty() && !effectOnly;
  if (o.input.empty() && !effectOnly) Fail("no input file given (see --help)");
  const auto check = effectOnly ? TQxSession::TOpenCheck::Ok : TQxSession::CheckAudioFile(o.input);
  if (check == TQxSession::TOpenCheck::Missing) Fail("cannot open " + o.input + ": no such file");
  const std::string ext = Lower(fs::path(o.input).extension().string());
  bool ogg = ext == ".ogg";
  if (check == TQxSession::TOpenCheck::BadFormat) {
    Fail("unsupported file format " + (ext.empty() ? std::string("(no extension)") : ext) +
         ": use " + AudioExtensionList());
  }
  // Checked before anything is opened for writing: rendering into the file being read would
  // destroy it (also through a link or another name of the same file).
  if (!toDevice && !effectOnly && SameFile(o.input, o.output)) {
    Fail("the output " + o.output + " is the input file itself; choose another output (nothing was written)");
  }
  if (toDevice) RequireDevice(TALAudioDevices::PlaybackDevices(), o.device, "playback");
  if (toDevice && o.rate) Fail("--rate applies to file renders; the device is played at its own rate");

  TSLMainLoop loop;
  TCliView view;
  TQxSession session(view, !toDevice);
  session.EffectsInOwnProcess = !o.inProcess;
  TQxEngine& engine = session.Engine;
  TFirstError error;
  auto onError = error.Handler();
  engine.ALDSAudioPlayer.OnError = engine.ALOggPlayer.OnError = onError;
  engine.ALVorbisDecompressor.OnError = engine.ALAudioOut.OnError = onError;

  // The input is opened before the effect, so that a render runs the effect at the file's
  // own rate and width from its first block.
  int64_t total = 0;
  if (!effectOnly) {
    uint32_t rate = 0;
    uint16_t bits = 16, sourceChannels = 0;
    if (ogg) {
      // The Vorbis player takes stereo and mono at the file's rate; anything else (more
      // channels, another rate asked for) goes through FFmpeg, which mixes down and resamples
      // as one stream.
      if (const std::string why = ReadVorbisHeader(o.input, rate, sourceChannels); !why.empty()) {
        Fail("cannot open " + o.input + ": " + why);
      }
      ogg = sourceChannels <= 2 && (o.rate == 0 || o.rate == rate);
    }
    if (ogg) {
      engine.ALOggPlayer.OnStop = nullptr;
      engine.ALOggPlayer.SetFileName(o.input);
      if (!engine.ALOggPlayer.Open()) Fail(error.empty() ? "cannot open " + o.input : error.text);
      total = engine.ALOggPlayer.Length();
      if (!toDevice) engine.ALVorbisDecompressor.AudioFormat().SetSampleRate(rate);
    } else {
      engine.ALDSAudioPlayer.SetFileName(o.input);
      if (!toDevice) engine.ALDSAudioPlayer.SetOutputRate(o.rate);
      if (!engine.ALDSAudioPlayer.Open()) Fail(error.empty() ? "cannot open " + o.input : error.text);
      total = engine.ALDSAudioPlayer.SamplesCount();
      const TALWaveFormatExtensible f = engine.ALDSAudioPlayer.Format();
      rate = f.SampleRate();
      bits = f.ValidBitsPerSample();
      sourceChannels = engine.ALDSAudioPlayer.SourceChannels();
    }
    if (sourceChannels > 2) {
      std::fprintf(stderr, "quillmox-render: the input's %u channels are mixed down to stereo\n",
                   static_cast<unsigned>(sourceChannels));
    }
    if (!toDevice) {
      // A file render keeps the input's rate (or the one asked for) and its sample width.
      engine.ALAudioMixer.AudioFormat().SetSampleRate(rate);
      engine.ALAudioMixer.AudioFormat().SetValidBits(std::max<uint16_t>(bits, 16));
    }
  }

  if (!o.effect.empty()) {
    std::string why;
    if (!session.LoadEffect(o.effect, why, o.pluginId)) {
      Fail("the effect " + o.effect + " could not be loaded" + (why.empty() ? "" : ": " + why));
    }
    TALVSTBasicHost* host = session.CurrentEffect();
    // What the plug-in reports while rendering is its own to survive.
    host->OnError = [](TSLComponent*, const std::string&, uint32_t, bool& handled) { handled = true; };
    if (!o.preset.empty() && !host->LoadPresetFile(o.preset, why)) {
      Fail("the preset " + o.preset + " was not loaded: " + why);
    }
    if (!o.program.empty()) {
      const auto list = host->Programs();
      int chosen = -1;
      for (size_t i = 0; i < list.names.size() && chosen < 0; ++i) {
        if (std::to_string(i) == o.program || strcasecmp(list.names[i].c_str(), o.program.c_str()) == 0) chosen = static_cast<int>(i);
      }
      if (chosen < 0) Fail("the effect has no program \"" + o.program + "\" (--list-programs shows them)");
      if (!host->SelectProgram(chosen, why)) Fail("--program " + o.program + ": " + why);
    }
    for (const auto& set : o.sets) {
      const size_t eq = set.find('=');
      if (eq == std::string::npos || eq == 0) Fail("--set needs PARAM=VALUE, not " + set);
      if (!host->SetParameter(set.substr(0, eq), set.substr(eq + 1), why)) Fail("--set " + set + ": " + why);
    }
    if (o.listPrograms) {
      const auto list = host->Programs();
      for (size_t i = 0; i < list.names.size(); ++i) {
        std::printf("%c%4zu  %s\n", static_cast<int>(i) == list.current ? '*' : ' ', i, list.names[i].c_str());
      }
      for (const auto& file : list.presetFiles) std::printf("       %s\n", file.c_str());
    }
    if (o.listParams) {
      const auto list = host->ListParameters();
      for (size_t i = 0; i < list.size(); ++i) {
        std::printf("%4zu  %-32s %-20s (%.4f)\n", i, list[i].name.c_str(), list[i].text.c_str(), list[i].normalized);
      }
    }
    if (!o.savePreset.empty()) {
      if (!host->SavePresetFile(o.savePreset, why)) Fail("the preset " + o.savePreset + " was not saved: " + why);
      std::printf("Saved the effect's settings in %s\n", o.savePreset.c_str());
    }
    if (effectOnly) return 0;
  }

  // Before the effect (the mixed file) and after it (what is written or played).
  TALLoudnessMeter loudIn("Input loudness"), loudOut("Output loudness");
  if (o.loudness) {
    Connect(engine.ALAudioMixer.OutputPin(), loudIn.InputPin());
    Connect(engine.ALGraphicEQ.OutputPin(), loudOut.InputPin());
  }

  Writers writers;
  if (toDevice) {
    engine.ALAudioOut.SetDeviceName(o.device);
  } else {
    CheckOutput(o.output);
    writers.Attach(engine.ALGraphicEQ.OutputPin(), o.output, true);
  }

  bool ended = false;
  if (ogg) {
    engine.ALOggPlayer.OnStop = [&](TSLComponent*) { ended = true; };
    engine.ALOggPlayer.Start();
  } else {
    engine.ALDSAudioPlayer.OnStop = [&](TSLComponent*) { ended = true; };
    engine.ALDSAudioPlayer.Start();
  }
  Progress progress(toDevice ? "Playing" : "Rendering");
  for (;;) {
    // Short waits: the end of a render is seen at once, not at the next progress tick.
    loop.ProcessEvents(std::chrono::milliseconds(toDevice ? (ended ? 10 : 100) : 5));
    const int64_t at = ogg ? engine.ALOggPlayer.CurrentSample() : engine.ALDSAudioPlayer.CurrentSample();
    progress.Show(total > 0 ? double(at) / double(total) : 0.0, "");
    if (GStopSignal) {
      AbandonAfterASecond(toDevice ? std::string() : o.output, GStopSignal);
      break;
    }
    if (!error.empty() || !writers.error.empty() || session.EffectFaults() > 0) break;
    // Played, the file's last frames still wait in the mixer's queue: they are mixed and handed
    // to the device before it is told to drain, so the end of the file is heard.
    if (ended && toDevice && engine.ALAudioMixer.InputsPlayed()) break;
    // Rendering, the player's last block is mixed and written once the mixer's stream ends:
    // waited for here, not found at the next turn of the loop.
    if (ended && engine.ALAudioMixer.WaitStopped(std::chrono::milliseconds(5))) {
      loop.ProcessEvents(std::chrono::milliseconds(0));
      break;
    }
  }
  // A fault found in the last blocks is reported to the loop a moment later.
  if (TALVSTBasicHost* host = session.CurrentEffect(); host && host->Faulting()) {
    loop.RunUntil([&] { return session.EffectFaults() > 0; }, std::chrono::seconds(5));
  }
  const bool effectFault = session.EffectFaults() > 0;
  if (GStopSignal || effectFault || !error.empty() || !writers.error.empty()) {
    // Stopped: the players end their streams, which completes the output file.
    engine.ALDSAudioPlayer.Stop();
    engine.ALOggPlayer.Stop();
    engine.ALAudioMixer.Stop();
  } else if (toDevice) {
    // What is queued for the device still plays; then the stream closes.
    engine.ALAudioMixer.Stop();
  }
  // The decode thread ended with its file (or just now): it is joined before the command may
  // exit from here on.
  engine.ALDSAudioPlayer.Stop();
  progress.Done();
  // What the effect gave out that was not a number became silence: said, with where it began.
  if (TALVSTBasicHost* host = session.CurrentEffect(); host && host->NonFiniteSamples() > 0) {
    const double at = double(host->FirstNonFiniteFrame()) / std::max<uint32_t>(engine.ALAudioMixer.AudioFormat().SampleRate(), 1);
    std::fprintf(stderr,
                 "quillmox-render: the effect gave out %llu samples that were not numbers (NaN or infinite), "
                 "the first at %.3f s; they were replaced by silence\n",
                 static_cast<unsigned long long>(host->NonFiniteSamples()), at);
  }
  if (const int sig = GStopSignal) {
    const std::string why = writers.Finish();
    const std::string saved = toDevice ? "" : why.empty() ? "; what was rendered is saved in " + o.output : "; " + why;
    std::fprintf(stderr, "quillmox-render: stopped by signal %d%s\n", sig, saved.c_str());
    return 128 + sig;
  }
  if (effectFault) {
    if (!toDevice) {
      engine.ALAudioMixer.WaitStopped(std::chrono::seconds(5));
      loop.ProcessEvents(std::chrono::milliseconds(0));
      const std::string why = writers.Finish();
      if (why.empty()) {
        std::fprintf(stderr, "quillmox-render: what was rendered up to then is saved in %s\n", o.output.c_str());
      } else {
        std::fprintf(stderr, "quillmox-render: %s\n", why.c_str());
      }
    }
    return kExitEffectFault;
  }
  if (!error.empty()) Fail(error.text);
  if (!writers.error.empty()) Fail(writers.Named(writers.error.text) + "; no output was written");
  if (!toDevice) {
    // A file that decodes to nothing (a damaged or cut-off file) is not a finished render.
    if (engine.ALAudioMixer.FramesSent() == 0) Fail("nothing could be decoded from " + o.input + "; no output was written");
    if (const std::string why = writers.Finish(); !why.empty()) Fail(why);
    std::printf("Wrote %s\n", o.output.c_str());
  }
  if (o.loudness) {
    if (toDevice) engine.ALAudioMixer.WaitStopped(std::chrono::seconds(5));
    auto figure = [](double v, const char* unit) {
      char text[32];
      if (std::isfinite(v)) {
        std::snprintf(text, sizeof text, "%.1f %s", v, unit);
      } else {
        std::snprintf(text, sizeof text, "-inf %s", unit);
      }
      return std::string(text);
    };
    std::printf("Loudness: input %s, true peak %s; output %s, true peak %s\n",
                figure(loudIn.IntegratedLoudness(), "LUFS").c_str(), figure(loudIn.TruePeak(), "dBTP").c_str(),
                figure(loudOut.IntegratedLoudness(), "LUFS").c_str(), figure(loudOut.TruePeak(), "dBTP").c_str());
  }
  return 0;
}

}  // namespace

int ListPlugins(const Options& o) {
  for (const auto& folder : o.pluginFolders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) Fail("--plugin-folder " + folder + ": no such folder");
  }
  TSLMainLoop loop;
  TQxPluginScanner scanner;
  scanner.UseCache = !o.rescan;
  scanner.Deadline = std::chrono::milliseconds(static_cast<int64_t>(o.scanTimeout * 1000));
  Progress progress("Scanning");
  scanner.OnProgress = [&](size_t i, size_t n, const std::string& path) {
    if (o.json) {
      std::fprintf(stderr, "scan %zu %zu %s\n", i + 1, n, path.c_str());
    } else {
      progress.Show(n ? double(i) / double(n) : 1.0, fs::path(path).filename().string());
    }
  };
  const auto list = scanner.Scan(o.pluginFolders.empty() ? TQxPluginScanner::StandardFolders() : o.pluginFolders);
  if (!o.json) progress.Done();
  if (o.json) {
    std::printf("%s", TQxPluginScanner::Json(list).c_str());
    return 0;
  }
  std::printf("%-32s %-6s %-22s %-18s %-8s %-6s %s\n", "NAME", "FORMAT", "VENDOR", "CATEGORY", "CHANNELS", "EDITOR", "STATUS / PATH");
  for (const auto& e : list) {
    const std::string channels = e.ok ? std::to_string(e.inputs) + " > " + std::to_string(e.outputs) + (e.mono ? " x2" : "") : "-";
    std::printf("%-32s %-6s %-22s %-18s %-8s %-6s %s%s\n", e.name.substr(0, 32).c_str(), e.format.c_str(),
                e.vendor.substr(0, 22).c_str(), e.category.substr(0, 18).c_str(), channels.c_str(),
                e.ok ? (e.editor ? "yes" : "no") : "-", e.ok ? "" : ("FAILED: " + e.error + " ").c_str(), e.path.c_str());
  }
  return 0;
}

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  CatchStopSignals();
  if (o.help || argc == 1) {
    std::printf("%s", kUsage);
    return o.help ? 0 : 1;
  }
  if (o.listDevices) return ListDevices();
  if (o.listPlugins) return ListPlugins(o);
  if (o.recordSeconds > 0) return Record(o);
  if (o.demo) {
    const std::string dir = fs::temp_directory_path() / ("quillmox-demo-" + std::to_string(getpid()));
    fs::create_directories(dir);
    o.input = dir + "/demo-song.wav";
    if (!WriteDemoSong(o.input)) Fail("cannot write the demo song into " + dir);
    o.effect = ProgramFile("qxecho.so", kInstalledLibDir);
    if (o.output.empty()) o.output = "quillmox-demo.wav";
    const int rc = Play(o);
    fs::remove_all(dir);
    std::printf("The demo song went through the example echo effect into %s.\n"
                "Listen to it with:  paplay %s   (or any audio player)\n",
                fs::absolute(o.output).c_str(), o.output.c_str());
    return rc;
  }
  return Play(o);
}
