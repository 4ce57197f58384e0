// quillmox-render: the engine without a window. Plays an audio file through an optional
// effect into a WAV or Ogg Vorbis file (as fast as it goes) or to a sound device, records
// from a capture device, or lists the devices.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <signal.h>
#include <semaphore.h>
#include <sys/syscall.h>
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
#include "LowerCase.h"
#include "TDemoSong.h"
#include "TSLRealtime.h"
#include "MainThreadExecute.h"
#include "ProgramFiles.h"
#include "SafeFiles.h"
#include "StopRequest.h"
#include "TALLoudnessMeter.h"
#include "TQxAudioKinds.h"
#include "TQxFileWriters.h"
#include "TQxPluginScanner.h"
#include "TQxMeasure.h"
#include "TQxSession.h"
#include "SampleCodec.h"
#include "TSLMainLoop.h"

using namespace qx;
namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "usage:\n"
    "  quillmox-render [--effect PLUGIN [--preset FILE] [--in-process]] [--loudness] [--rate R]\n"
    "                  [--format s16|s24|s32|f32] [--keep-latency] [--tail SECONDS] INPUT -o OUTPUT.wav|.ogg\n"
    "  quillmox-render [--effect PLUGIN [--preset FILE] [--in-process]] [--loudness] [--no-realtime] INPUT --device NAME\n"
    "  quillmox-render --record SECONDS [--device NAME] [--no-realtime] -o OUTPUT.wav|.ogg\n"
    "  quillmox-render --effect PLUGIN [--preset FILE] [--program P] [--set P=V ...] [--list-params]\n"
    "                  [--list-programs] [--save-preset FILE]\n"
    "  quillmox-render --effect PLUGIN [--preset FILE] [--set P=V ...] --measure WHAT [--measure-level DB]\n"
    "                  [--rate R] [--report FILE.json] [--plot FILE.svg]\n"
    "  quillmox-render --list-devices\n"
    "  quillmox-render --list-plugins [--json] [--rescan] [--load-timeout S] [--plugin-folder DIR ...]\n"
    "  quillmox-render --demo [-o OUTPUT.wav|.ogg]\n"
    "\n"
    "INPUT is an audio file: WAV, WMA, MP3, Ogg Vorbis, or any other kind FFmpeg decodes\n"
    "(FLAC, Opus, AAC/M4A, AIFF, WavPack and more, by extension). PLUGIN is a VST 2 effect (.so), a\n"
    "VST 3 effect (a .vst3 bundle folder or module), an LV2 effect (its URI, or a .lv2 bundle\n"
    "folder), or a CLAP effect (a .clap file); --plugin-id ID picks one of the effects a module,\n"
    "bundle or file holds (a VST 3 class by its identifier or name, an LV2 plug-in by its URI or\n"
    "name, a CLAP plug-in by its identifier or name; default: the first effect). FILE is a .fxp\n"
    "preset or .fxb bank for a VST 2 effect, a .vstpreset for a VST 3 effect, an LV2 preset or\n"
    "state (.ttl, or a preset bundle folder) for an LV2 effect, a .clapstate for a CLAP effect.\n"
    "--device names a sound device as\n"
    "--list-devices shows it (default: the server's default device). A file render keeps the\n"
    "input's sample rate and sample width (integer PCM of the input's width, 32-bit float for a\n"
    "float input; the effect runs at that rate); --format chooses the WAV samples: s16, s24, s32\n"
    "integer or f32 float. The signal stays float from the file to the output, so levels above\n"
    "0 dBFS are kept; an integer output that clips says so. Through an effect, the latency the\n"
    "plug-in reports is taken off the start, so the output lines up with the input frame for\n"
    "frame (--keep-latency writes it as it comes), and after the input the effect is fed silence\n"
    "until its output stays below -120 dBFS (or the output's smallest step) for 200 ms, at least\n"
    "the tail it reports and at most --tail SECONDS (30; 0 keeps the input's length).\n"
    "--rate R resamples it to\n"
    "R Hz (one stream, sample-aligned). More than two channels are mixed down to stereo. The\n"
    "output is written beside its name and renamed into place when complete; it may not be the\n"
    "input. --demo renders the\n"
    "built-in demo song through the example echo effect. --loudness reports the input's and\n"
    "the output's integrated loudness (EBU R128, LUFS) and true peak (dBTP) at the end.\n"
    "--set PARAM=VALUE sets a parameter of the effect (PARAM its name or index as\n"
    "--list-params shows them; VALUE its own value as it shows there, with or without its unit,\n"
    "such as -18 dB, -18 or Invert, within its range; a normalised value from 0 to 1 ends in n,\n"
    "such as 0.25n)\n"
    "after the preset; --list-params prints them; --save-preset writes the effect's settings\n"
    "(.fxp, .fxb, .vstpreset, .ttl or .clapstate); without INPUT nothing is rendered. --program chooses one of the\n"
    "effect's own programs (its index or name as --list-programs shows them, with the preset\n"
    "files found for it) after the preset and before --set.\n"
    "--measure WHAT measures the effect with its settings, loaded once more in a process of its own\n"
    "(with --in-process, in this one), in float so that an output above full scale is measured whole,\n"
    "offline at --rate R (default 48000): WHAT is a comma-separated list of response (a 6 s\n"
    "synchronized sweep: magnitude, phase without the latency, group delay), harmonics (H2 to H9\n"
    "and THD of the same sweep at --measure-level, default -6 dBFS), dynamics (stepped sines at\n"
    "1 kHz from -80 to 0 dBFS, attack and release of a -40/-10/-40 dBFS step), latency (measured\n"
    "and as the plug-in reports it), noise (its output of silence; what high sines bring that is\n"
    "neither them nor their harmonics), or all. --report writes every curve as JSON (described\n"
    "in src/measure/README.md), --plot the response as SVG.\n"
    "--list-plugins finds the plug-ins of the standard places (or of the folders given), each\n"
    "loaded once in a process of its own (a module that crashes or hangs is listed as failed);\n"
    "results are cached in $XDG_CACHE_HOME/quillmox and only changed modules are loaded again\n"
    "(--rescan: all); a module that takes more than --load-timeout seconds (10 here) is ended.\n"
    "--json prints them as JSON; progress then goes to standard error as\n"
    "\"scan N OF PATH\" lines.\n"
    "The effect runs in a process of its own, so that its crash or hang cannot take the\n"
    "command down; --in-process runs it inside this one (for debugging and measuring). An effect\n"
    "that takes more than --load-timeout seconds (60) to load in its own process is ended.\n"
    "Playing to a device and recording, the audio threads (and the effect process's) ask for\n"
    "real-time scheduling: directly where the system allows it, else through RealtimeKit;\n"
    "--no-realtime leaves them with ordinary scheduling (for measuring the difference).\n"
    "\n"
    "Exit status: 0 done; 1 failed; 3 recorded, but audio was lost (the command says how much);\n"
    "4 the effect crashed or hung (what was rendered up to then is saved, unless a file of the\n"
    "output's name is there: a part never replaces it);\n"
    "128 + the signal's number when SIGINT, SIGTERM or SIGHUP stopped it (a render then writes\n"
    "nothing and leaves a file of the output's name as it was; a recording is saved).\n";

// How a WAV output stored its samples, as the command says it: " (24-bit integer)".
std::string StoredText(unsigned layout) {
  if (layout == 0) return {};
  if (layout == sample::kFloat32) return " (32-bit float)";
  return " (" + std::to_string(8 * layout) + "-bit integer)";
}

// Audio was lost while recording: the file is whole, but not everything the device sent is in it.
constexpr int kExitAudioLost = 3;
// The effect's process crashed or hung: the output holds what was rendered up to then.
constexpr int kExitEffectFault = 4;

struct Options {
  std::string input, output, effect, pluginId, preset, device;
  double recordSeconds = -1;
  uint32_t rate = 0;  // --rate: 0 keeps the input's
  unsigned storedLayout = 0;  // --format: 0 follows the input
  bool keepLatency = false;
  double tailSeconds = 30;
  bool listDevices = false, demo = false, help = false, deviceGiven = false, inProcess = false;
  bool loudness = false, listPlugins = false, json = false, rescan = false;
  double loadTimeout = 0;  // seconds; 0: the defaults (a load 60, a module in the scan 10)
  bool listParams = false, listPrograms = false;
  std::string program;
  std::vector<std::string> sets;  // PARAM=VALUE
  std::string savePreset;
  std::vector<std::string> pluginFolders;
  std::string measure, report, plot;  // --measure LIST, --report FILE, --plot FILE
  double measureLevel = -6;
};

// The signal that asked the command to stop (0: none). The handler only records it; the
// command's loop stops the graph, so a recording completes its file.
std::atomic<int> GStopSignal{0};
sem_t GSignalled;

// The output being written, under its temporary name beside the real one (the session's
// render says it), for the watchdog below to remove; TQxFileWriters::PlaceLock() orders
// putting it in place against the watchdog.
std::string GPartialOutput;
// The output's own name, and whether a recording is being completed (it may take longer).
std::string GOutputName;
std::atomic<bool> GRecordingEnds{false};
// Set (under PlaceLock) once the command has ended in order: the watchdog then leaves it be.
bool GEnded = false;

// Ends the process at once with `code`: the kernel's own exit, which nothing runs before (a
// sanitizer build's exit would first search the whole heap for leaks, which takes a second).
[[noreturn]] void EndNow(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

// Every command ends within a second of SIGINT, SIGTERM or SIGHUP whatever an effect is doing:
// the command's own loops stop when they see the signal, and when they cannot (an effect in
// this process that never returns holds threads that cannot be joined, a plug-in's loading
// that does not come back), this watchdog ends the process: what a render had written goes
// (a file of the output's name stays as it was), and the exit status is 128 + the signal.
void Watchdog() {
  while (sem_wait(&GSignalled) != 0) {
  }
  const int sig = GStopSignal.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // A recording's file is completed by its own path, however long the device takes to hand
  // over what it heard; only after that is it given up on.
  for (int i = 0; i < 100 && GRecordingEnds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(TQxFileWriters::PlaceLock());
  if (GEnded) return;
  std::string what;
  if (!GPartialOutput.empty()) {
    ::unlink(GPartialOutput.c_str());
    what = "; " + TQxFileWriters::NothingWritten(GOutputName);
  }
  std::fprintf(stderr, "quillmox-render: stopped by signal %d; it did not end within a second (an effect that does not "
               "return) and was abandoned%s\n", sig, what.c_str());
  std::fflush(stderr);
  EndNow(128 + sig);
}

void CatchStopSignals() {
  sem_init(&GSignalled, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    int none = 0;
    if (GStopSignal.compare_exchange_strong(none, sig)) {
      RequestStop();
      sem_post(&GSignalled);  // all async-signal-safe
    }
  };
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // Past a file size limit a write fails (and is reported, the file completed) instead of
  // the process being killed.
  signal(SIGXFSZ, SIG_IGN);
  std::thread(Watchdog).detach();
}

[[noreturn]] void Fail(const std::string& message) {
  // A step that failed after a stop signal failed because of it (a plug-in's process that
  // the terminal's Ctrl-C reached too, a wait cut short): the command was stopped.
  if (const int sig = GStopSignal.load()) {
    std::fprintf(stderr, "quillmox-render: stopped by signal %d\n", sig);
    std::exit(128 + sig);
  }
  std::fprintf(stderr, "quillmox-render: %s\n", message.c_str());
  std::exit(1);
}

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
    } else if (a == "--measure") {
      o.measure = value();
    } else if (a == "--measure-level") {
      char* end = nullptr;
      const std::string v = value();
      o.measureLevel = std::strtod(v.c_str(), &end);
      if (!end || *end || !(o.measureLevel >= -60 && o.measureLevel <= 0)) {
        Fail("--measure-level needs a level from -60 to 0 dBFS, not " + v);
      }
    } else if (a == "--report") {
      o.report = value();
    } else if (a == "--plot") {
      o.plot = value();
    } else if (a == "--load-timeout" || a == "--scan-timeout") {
      o.loadTimeout = std::atof(value().c_str());
      if (!(o.loadTimeout > 0)) Fail(a + " needs a number of seconds above 0");
    } else if (a == "--plugin-folder") {
      o.pluginFolders.push_back(value());
    } else if (a == "--rate") {
      char* end = nullptr;
      const std::string v = value();
      const long r = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || r < 8000 || r > 384000) Fail("--rate needs a sample rate from 8000 to 384000 Hz, not " + v);
      o.rate = static_cast<uint32_t>(r);
    } else if (a == "--format") {
      const std::string v = value();
      static const std::pair<const char*, unsigned> kFormats[] = {{"s16", 2}, {"s24", 3}, {"s32", 4}, {"f32", sample::kFloat32}};
      o.storedLayout = 0;
      for (const auto& [name, layout] : kFormats) {
        if (v == name) o.storedLayout = layout;
      }
      if (o.storedLayout == 0) Fail("--format needs s16, s24, s32 or f32, not " + v);
    } else if (a == "--keep-latency") {
      o.keepLatency = true;
    } else if (a == "--tail") {
      char* end = nullptr;
      const std::string v = value();
      o.tailSeconds = std::strtod(v.c_str(), &end);
      if (!end || *end || !(o.tailSeconds >= 0 && o.tailSeconds <= 3600)) Fail("--tail needs seconds from 0 to 3600, not " + v);
    } else if (a == "--loudness") {
      o.loudness = true;
    } else if (a == "--in-process") {
      o.inProcess = true;
    } else if (a == "--no-realtime") {
      TSLRealtime::SetAllowed(false);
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
// nothing is asked; the session's jobs run the command's loop.
class TCliView : public IQxSessionView {
 public:
  explicit TCliView(TSLMainLoop& loop) : loop_(loop) {}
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
  void RunEvents(std::chrono::milliseconds wait) override { loop_.ProcessEvents(wait); }
  ~TCliView() override { MainThreadCancel(this); }

 private:
  TSLMainLoop& loop_;
};

// What the command hands the session's jobs: the signal that stops them, a progress line, and
// the output's temporary name for the watchdog.
TQxSession::TJobHooks JobHooks(Progress& progress, const std::string& output) {
  {
    std::lock_guard lock(TQxFileWriters::PlaceLock());
    GOutputName = output;
  }
  TQxSession::TJobHooks hooks;
  hooks.stopAsked = [] { return GStopSignal != 0; };
  hooks.progress = [&progress](double fraction, const std::string& detail) { progress.Show(fraction, detail); };
  hooks.partialOutput = [](const std::string& partial) {
    std::lock_guard lock(TQxFileWriters::PlaceLock());
    GPartialOutput = partial;
  };
  return hooks;
}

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
  TSLMainLoop loop;
  TCliView view(loop);
  TQxSession session(view);
  Progress progress("Recording");
  const double rate = session.Engine.ALAudioIn.SampleRate();
  GRecordingEnds = true;
  const auto outcome = session.Record(static_cast<uint64_t>(std::llround(o.recordSeconds * rate)), o.output, o.device,
                                      JobHooks(progress, o.output));
  GRecordingEnds = false;
  progress.Done();
  using TEnd = TQxSession::TJobOutcome::TEnd;
  // A failure was told by the session, with where the recording stopped and what was saved.
  if (outcome.end == TEnd::Failed) {
    if (!outcome.text.empty()) Fail(outcome.text);
    return 1;
  }
  std::printf("Recorded %.2f s into %s\n", outcome.recorded, o.output.c_str());
  if (outcome.end == TEnd::Stopped) {
    std::fprintf(stderr, "quillmox-render: stopped by signal %d; the recording was saved.\n", GStopSignal.load());
    return 128 + GStopSignal;
  }
  return outcome.audioLost ? kExitAudioLost : 0;
}

// --measure: test signals through the loaded effect (loaded once more, with its settings),
// the report as JSON and the curves as SVG.
int Measure(const Options& o, TQxSession& session) {
  measure::TRequest request;
  std::string why;
  request.what = measure::ParseWhat(o.measure, why);
  if (!request.what) Fail("--measure: " + why);
  request.rate = o.rate ? o.rate : 48000;
  request.levelDb = o.measureLevel;
  TQxMeasurement m;
  if (!m.Start(session, request, why)) Fail("the measurement could not start: " + why);
  Progress progress("Measuring");
  const bool ok = m.Run([&](double f) { progress.Show(f, ""); }, why);
  progress.Done();
  const measure::TReport report = m.Report();
  const std::string identity = m.Identity();
  const bool stopped = m.EffectStopped();
  m.Finish();
  if (!ok) {
    std::fprintf(stderr, "quillmox-render: the measurement failed: %s\n", why.c_str());
    return stopped ? kExitEffectFault : 1;
  }
  if (!report.note.empty()) std::fprintf(stderr, "quillmox-render: %s\n", report.note.c_str());
  if (!o.report.empty()) {
    if (const std::string e = ReplaceFile(o.report, measure::ToJson(report, identity)); !e.empty()) {
      Fail("the report " + o.report + " could not be written: " + e);
    }
  }
  if (!o.plot.empty()) {
    if (const std::string e = ReplaceFile(o.plot, measure::ToSvg(report, session.EffectTitle())); !e.empty()) {
      Fail("the plot " + o.plot + " could not be written: " + e);
    }
  }
  for (size_t c = 0; c < report.channels.size(); ++c) {
    const auto& ch = report.channels[c];
    std::printf("channel %zu: latency %lld frames", c + 1, static_cast<long long>(ch.latency));
    if (!ch.magnitudeDb.empty()) {
      const auto [lo, hi] = std::minmax_element(ch.magnitudeDb.begin(), ch.magnitudeDb.end());
      std::printf(", response %.2f to %.2f dB", *lo, *hi);
    }
    if (!ch.dynamicsOutDb.empty()) std::printf(", 0 dBFS in gives %.2f dBFS out", ch.dynamicsOutDb.back());
    if (ch.attackMs >= 0) std::printf(", attack %.1f ms, release %.1f ms", ch.attackMs, ch.releaseMs);
    if (ch.noiseDb > -400 || !ch.aliasDb.empty()) std::printf(", noise %.1f dBFS", ch.noiseDb);
    std::printf("\n");
  }
  if (report.request.reportedLatency >= 0) {
    std::printf("reported latency %lld frames%s\n", static_cast<long long>(report.request.reportedLatency),
                report.latencyMismatch ? " (does not match the measured one)" : "");
  }
  return 0;
}

int Play(const Options& o) {
  // Only the effect's parameters or settings asked for, or a measurement of it: nothing is
  // played or rendered.
  const bool effectOnly = o.input.empty() && !o.effect.empty() &&
                          (o.listParams || o.listPrograms || !o.savePreset.empty() || !o.measure.empty());
  const bool toDevice = o.output.empty() && !effectOnly;
  if (o.input.empty() && !effectOnly) Fail("no input file given (see --help)");
  const auto check = effectOnly ? TQxSession::TOpenCheck::Ok : TQxSession::CheckAudioFile(o.input);
  if (check == TQxSession::TOpenCheck::Missing) Fail("cannot open " + o.input + ": no such file");
  const std::string ext = Lower(fs::path(o.input).extension().string());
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
  TCliView view(loop);
  TQxSession session(view, !toDevice);
  session.EffectsInOwnProcess = !o.inProcess;
  if (o.loadTimeout > 0) session.LoadTimeout = std::chrono::milliseconds(static_cast<int64_t>(o.loadTimeout * 1000));

  // The input is opened before the effect is loaded, so that the effect is made at the rate the
  // render runs at (an LV2 plug-in is made at a rate) and runs at the file's own rate and width
  // from its first block.
  if (!effectOnly) {
    std::string why;
    uint16_t sourceChannels = 0;
    if (!session.OpenForRender(o.input, o.rate, toDevice, why, sourceChannels)) Fail(why);
    if (sourceChannels > 2) {
      std::fprintf(stderr, "quillmox-render: the input's %u channels are mixed down to stereo\n",
                   static_cast<unsigned>(sourceChannels));
    }
  }

  if (!o.effect.empty()) {
    std::string why;
    if (!session.LoadEffect(o.effect, why, o.pluginId)) {
      const bool late = why.find("did not answer within") != std::string::npos;
      Fail("the effect " + o.effect + " could not be loaded" + (why.empty() ? "" : ": " + why) +
           (late ? " (--load-timeout S gives it longer)" : ""));
    }
    TALVSTBasicHost* host = session.CurrentEffect();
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
    if (!o.measure.empty()) return Measure(o, session);
    if (effectOnly) return 0;
  }

  Progress progress(toDevice ? "Playing" : "Rendering");
  TQxSession::TRenderOptions renderOptions;
  renderOptions.storedLayout = o.storedLayout;
  renderOptions.keepLatency = o.keepLatency;
  renderOptions.tailSeconds = o.tailSeconds;
  const auto outcome =
      session.Render(o.output, o.device, o.loudness, JobHooks(progress, o.output), renderOptions);
  progress.Done();
  // What the effect gave out that was not a number became silence: said, with where it began.
  if (outcome.nonFinite > 0) {
    std::fprintf(stderr,
                 "quillmox-render: the effect gave out %llu samples that were not numbers (NaN or infinite), "
                 "the first at %.3f s; they were replaced by silence\n",
                 static_cast<unsigned long long>(outcome.nonFinite), outcome.firstNonFiniteAt);
  }
  using TEnd = TQxSession::TJobOutcome::TEnd;
  switch (outcome.end) {
    case TEnd::Stopped:
      std::fprintf(stderr, "quillmox-render: stopped by signal %d%s\n", GStopSignal.load(),
                   outcome.text.empty() ? "" : ("; " + outcome.text).c_str());
      return 128 + GStopSignal;
    case TEnd::EffectFault:
      if (!outcome.text.empty()) std::fprintf(stderr, "quillmox-render: %s\n", outcome.text.c_str());
      return kExitEffectFault;
    case TEnd::Failed:
      Fail(outcome.text);
    case TEnd::Done:
      break;
  }
  if (!toDevice) std::printf("Wrote %s%s\n", o.output.c_str(), StoredText(outcome.storedLayout).c_str());
  if (!toDevice && session.CurrentEffect()) {
    if (outcome.latencyCompensated != 0) {
      std::printf("latency: %lld frames compensated\n", static_cast<long long>(outcome.latencyCompensated));
    }
    if (outcome.tailFrames > 0) {
      std::printf("tail: %.3f s after the input\n", double(outcome.tailFrames) / std::max<uint32_t>(session.Engine.ALAudioMixer.AudioFormat().SampleRate(), 1));
    }
  }
  if (toDevice && session.Engine.ALAudioOut.ClippedSamples() > 0) {
    std::fprintf(stderr, "quillmox-render: %llu samples went over full scale and were clipped at the device\n",
                 static_cast<unsigned long long>(session.Engine.ALAudioOut.ClippedSamples()));
  }
  if (outcome.clipped > 0) {
    std::fprintf(stderr,
                 "quillmox-render: the output clipped: %llu samples went over full scale (peak %+.2f dBFS) and were "
                 "cut at 0 dBFS in the %s-bit integer file; --format f32 keeps them\n",
                 static_cast<unsigned long long>(outcome.clipped), 20 * std::log10(outcome.peak),
                 std::to_string(8 * outcome.storedLayout).c_str());
  }
  if (o.loudness) {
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
                figure(outcome.loudnessIn, "LUFS").c_str(), figure(outcome.truePeakIn, "dBTP").c_str(),
                figure(outcome.loudnessOut, "LUFS").c_str(), figure(outcome.truePeakOut, "dBTP").c_str());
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
  if (o.loadTimeout > 0) scanner.Deadline = std::chrono::milliseconds(static_cast<int64_t>(o.loadTimeout * 1000));
  Progress progress("Scanning");
  scanner.OnProgress = [&](size_t i, size_t n, const std::string& path) {
    if (o.json) {
      std::fprintf(stderr, "scan %zu %zu %s\n", i + 1, n, path.c_str());
    } else {
      progress.Show(n ? double(i) / double(n) : 1.0, fs::path(path).filename().string());
    }
  };
  scanner.StopAsked = [] { return GStopSignal != 0; };
  const auto list = scanner.Scan(o.pluginFolders.empty() ? TQxPluginScanner::StandardFolders() : o.pluginFolders);
  if (!o.json) progress.Done();
  if (const int sig = GStopSignal.load()) {
    std::fprintf(stderr, "quillmox-render: stopped by signal %d; the modules loaded until then are in the cache\n", sig);
    return 128 + sig;
  }
  if (o.json) {
    std::printf("%s", TQxPluginScanner::Json(list).c_str());
    return 0;
  }
  std::printf("%-32s %-6s %-22s %-18s %-8s %-6s %s\n", "NAME", "FORMAT", "VENDOR", "CATEGORY", "CHANNELS", "EDITOR", "STATUS / PATH");
  for (const auto& e : list) {
    const std::string channels = e.ok ? std::to_string(e.inputs) + " > " + std::to_string(e.outputs) + (e.mono ? " x2" : "") : "-";
    std::printf("%-32s %-6s %-22s %-18s %-8s %-6s %s%s\n", e.name.substr(0, 32).c_str(), e.format.c_str(),
                e.vendor.substr(0, 22).c_str(), e.category.substr(0, 18).c_str(), channels.c_str(),
                e.ok ? (e.editor ? "yes" : "no") : "-", e.ok ? "" : ("FAILED: " + e.error + " ").c_str(),
                (e.path + (e.id.empty() ? "" : "  --plugin-id " + e.id)).c_str());
  }
  return 0;
}

int Main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.help || argc == 1) {
    std::printf("%s", kUsage);
    if (o.help) std::printf("\nAudio threads here: %s.\n", TSLRealtime::Describe().c_str());
    return o.help ? 0 : 1;
  }
  if (o.listDevices) return ListDevices();
  if (o.listPlugins) return ListPlugins(o);
  if (o.recordSeconds > 0) return Record(o);
  // A file render is heard by nobody: nothing in it holds a core at real-time priority.
  if (!o.deviceGiven) TSLRealtime::SetAllowed(false);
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

int main(int argc, char** argv) {
  CatchStopSignals();
  const int rc = Main(argc, argv);
  std::lock_guard lock(TQxFileWriters::PlaceLock());
  GEnded = true;
  if (GStopSignal) {
    // Stopped: what the command wrote is complete and closed; the static objects' ends are
    // not waited for (an effect's thread that never returns could hold one for ever).
    std::fflush(stdout);
    std::fflush(stderr);
    EndNow(rc);
  }
  return rc;
}
