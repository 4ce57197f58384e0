// startup: from the moment the program is executed to the main window shown and idle (start-up
// stepper done, settings applied), and the resident memory then; on a private X server and
// PulseAudio started before the clock.
// effect-reloads: the window's resident memory over 100 loads of one effect in its own
// process, and per load in process.
// scan: quillmox-render --list-plugins over every plug-in Debian's packages install (the
// project's list), cold and from its cache, against loading the same modules (those the scan
// found loadable) once each, one after another, in one process with the bare hosts.
// window-cpu: the window's CPU per second of audio while it plays a file to the private
// server's null sink with the spectrum shown, and with the home page in its place instead.
// effect-load: from the effect Open action to the editor shown, for a Debian VST 2 and VST 3
// effect, minus the plug-in's own open time (load, open, editor shown) measured directly
// with a bare host in the same run.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <deque>
#include <memory>
#include <fstream>
#include <thread>

#include "../../tests/common/PulseServer.h"
#include "../common/BenchUtil.h"
#include "TALVST3Editor.h"
#include "TALVST3Host.h"
#include "TALVSTHost.h"
#include "TFormMain.h"
#include "TLV2World.h"
#include "TQtMainThreadWaker.h"
#include "TQtNativeWindows.h"
#include "TQxPropFile.h"
#include "TSpectrumView.h"
#include "../../tests/vst2/XlibWindows.h"

using namespace qx;
using qx::bench::Clock;
using qx::bench::Cost;
using qx::bench::TimeCommand;

namespace {

const auto kProcessStart = Clock::now();

struct Answers : IQxDialogs {
  std::deque<QString> plugins;
  void ShowMessage(const QString& t) override { std::fprintf(stderr, "bench: message: %s\n", qPrintable(t)); }
  TFormDlg::Answer Ask(const QString&) override { return TFormDlg::Answer::OK; }
  QString audio;
  QString OpenAudioFile(const QString&) override { return audio; }
  QString SaveRecordFile(const QString&) override { return {}; }
  QString OpenPluginFile(const QString&) override {
    if (plugins.empty()) return {};
    QString p = plugins.front();
    plugins.pop_front();
    return p;
  }
  QString OpenPresetFile(const QString&, const QString&) override { return {}; }
  QString SavePresetFile(const QString&, const QString&) override { return {}; }
  QString SaveExportFile(const QString&) override { return {}; }
  bool OpenDocument(const QString&) override { return true; }
};

template <class Pred>
void PumpUntil(Pred done) {
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024.0) / 1024.0;
}

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The plug-in's own part: a bare host loads it, opens it and shows its editor.
template <class Host>
double BareOpenMs(const std::string& path) {
  const auto t0 = Clock::now();
  {
    Host host;
    host.OnError = [](TSLComponent*, const std::string&, uint32_t, bool& h) { h = true; };
    if constexpr (std::is_same_v<Host, TALVST3Host>) host.SetBufferSize(2048);
    host.SetEnabled(true);
    host.SetFileName(path);
    host.Open();
    host.Editor().Show();
    const double ms = Ms(t0);
    host.Editor().Hide();
    return ms;
  }
}

}  // namespace

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// startup: the window in a process of its own, timed from just before it is executed (loading
// the program and its libraries and static initialisation count) to shown and idle.
int Startup(char** argv) {
  Cost best;
  double rss = 0;
  for (int run = 0; run < 5; ++run) {
    const std::string t0 = std::to_string(MonotonicNs());
    setenv("QX_BENCH_EXEC_NS", t0.c_str(), 1);
    const std::string out = std::filesystem::temp_directory_path() / ("qx-startup-" + std::to_string(getpid()));
    setenv("QX_BENCH_REPORT", out.c_str(), 1);
    const std::string cmd = std::string("'") + argv[0] + "' startup-child";
    const Cost c = TimeCommand(cmd);
    std::ifstream in(out);
    double ms = 0, mib = 0;
    in >> ms >> mib;
    std::remove(out.c_str());
    if (ms <= 0) {
      std::fprintf(stderr, "startup: the window did not report\n");
      return 1;
    }
    if (ms < best.wall) {
      best = {ms, c.cpu};
      rss = mib;
    }
  }
  std::printf("window shown and idle %.0f ms after exec (best of 5; the whole run of that process took "
              "%.2f s CPU including its shutdown), %.1f MiB resident\n", best.wall, best.cpu, rss);
  std::printf("startup: %.0f ms; %.1f MiB resident\n", best.wall, rss);
  return 0;
}

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "startup";
  const char* execNs = std::getenv("QX_BENCH_EXEC_NS");
  const bool child = what == "startup-child" && execNs;
  std::unique_ptr<qx::testing::Xvfb> display;
  std::unique_ptr<qx::testing::PulseServer> pulse;
  if (!child) {
    display = std::make_unique<qx::testing::Xvfb>();
    pulse = std::make_unique<qx::testing::PulseServer>();
    if (!display->Ok() || !pulse->Ok()) {
      std::fprintf(stderr, "bench: could not start a private X server and PulseAudio\n");
      return 1;
    }
    char config[] = "/tmp/qx-bench-XXXXXX";
    setenv("XDG_CONFIG_HOME", mkdtemp(config), 1);
    std::filesystem::create_directories(TQxPropFile::Folder());
    TQxPropFile::Save(TQxPropFile::Path(), TQxPropFile::Defaults());  // no first-run prompt
    if (what == "startup") return Startup(argv);
  }
  const auto t0 = Clock::now();
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  TQtMainThreadWaker waker;
  TQtNativeWindowFactory windows;
  Answers answers;
  TFormMain form(answers);
  form.KillTaskHook = [] {};
  form.show();
  form.FormShow();
  PumpUntil([&] { return !form.TimerMess->isActive(); });
  const double startMs = Ms(t0);
  const double rss = ResidentMiB();
  (void)startMs;
  if (child) {
    const double ms = double(MonotonicNs() - std::atoll(execNs)) / 1e6;
    if (const char* report = std::getenv("QX_BENCH_REPORT")) std::ofstream(report) << ms << " " << rss << "\n";
    _exit(0);  // the time to tear the window down is not start-up
  }
  if (what == "scan") {
    char cache[] = "/tmp/qx-bench-cache-XXXXXX";
    setenv("XDG_CACHE_HOME", mkdtemp(cache), 1);
    const std::string render = (std::filesystem::path(argv[0]).parent_path() / "quillmox-render").string();
    const std::string json = std::string(cache) + "/list.json";
    Cost cold, warm;
    for (int run = 0; run < 3; ++run) {
      const Cost c = TimeCommand("'" + render + "' --list-plugins --json --rescan");
      if (c.wall < cold.wall) cold = c;
      const Cost w = TimeCommand("'" + render + "' --list-plugins --json");
      if (w.wall < warm.wall) warm = w;
    }
    std::system(("'" + render + "' --list-plugins --json > '" + json + "' 2>/dev/null").c_str());
    std::vector<std::pair<std::string, bool>> loadable;  // path, VST 3
    size_t modules = 0;
    std::ifstream in(json);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("{\"path\":\"", 0) != 0) continue;
      ++modules;
      const std::string path = line.substr(9, line.find('"', 9) - 9);
      // LV2 plug-ins are listed from their data: their part is measured on its own below.
      if (line.find("\"format\":\"LV2\"") != std::string::npos) continue;
      if (line.find("\"status\":\"ok\"") != std::string::npos) loadable.emplace_back(path, line.find("\"format\":\"VST 3\"") != std::string::npos);
    }
    Cost bare;
    for (int run = 0; run < 3; ++run) {
      const double cpu0 = qx::bench::ProcessCpuSeconds();
      const auto t0 = Clock::now();
      for (const auto& [path, vst3] : loadable) {
        auto load = [&](auto& host) {
          host.OnError = [](TSLComponent*, const std::string&, uint32_t, bool& h) { h = true; };
          host.SetFileName(path);
          host.Open();
          host.Close();
        };
        if (vst3) {
          TALVST3Host host;
          load(host);
        } else {
          TALVSTHost host;
          load(host);
        }
      }
      const Cost c{Ms(t0) / 1000, qx::bench::ProcessCpuSeconds() - cpu0};
      if (c.wall < bare.wall) bare = c;
    }
    std::filesystem::remove_all(cache);
    std::printf("%zu modules (%zu loadable); best of 3 each: scan cold %.2f s wall / %.2f s CPU, from the cache "
                "%.3f s / %.3f s; the loadable ones loaded once each in one process %.2f s / %.2f s\n",
                modules, loadable.size(), cold.wall, cold.cpu, warm.wall, warm.cpu, bare.wall, bare.cpu);
    // LV2: the listing of every installed plug-in from the standard places, cold, against lilv
    // describing the same plug-ins (name, maker, class, ports, UIs, required features) in process.
    std::string folders;
    size_t lv2Listed = 0;
    for (const auto& f : qx::lv2::TLV2World::Folders()) {
      if (std::filesystem::is_directory(f)) folders += " --plugin-folder '" + f + "'";
    }
    Cost lv2Cold, lv2Lilv;
    size_t lilvCount = 0;
    for (int run = 0; run < 3; ++run) {
      const Cost c = TimeCommand("'" + render + "' --list-plugins --json --rescan" + folders);
      if (c.wall < lv2Cold.wall) lv2Cold = c;
      const double cpu0 = qx::bench::ProcessCpuSeconds();
      const auto t0 = Clock::now();
      LilvWorld* world = lilv_world_new();
      std::string path;
      for (const auto& f : qx::lv2::TLV2World::Folders()) path += (path.empty() ? "" : ":") + f;
      LilvNode* value = lilv_new_string(world, path.c_str());
      lilv_world_set_option(world, LILV_OPTION_LV2_PATH, value);
      lilv_node_free(value);
      lilv_world_load_all(world);
      const LilvPlugins* all = lilv_world_get_all_plugins(world);
      lilvCount = 0;
      LILV_FOREACH(plugins, i, all) {
        const LilvPlugin* p = lilv_plugins_get(all, i);
        lilv_node_free(lilv_plugin_get_name(p));
        lilv_node_free(lilv_plugin_get_author_name(p));
        lilv_plugin_get_class(p);
        for (uint32_t k = 0; k < lilv_plugin_get_num_ports(p); ++k) lilv_port_get_classes(p, lilv_plugin_get_port_by_index(p, k));
        lilv_nodes_free(lilv_plugin_get_required_features(p));
        lilv_uis_free(lilv_plugin_get_uis(p));
        ++lilvCount;
      }
      lilv_world_free(world);
      const Cost l{Ms(t0) / 1000, qx::bench::ProcessCpuSeconds() - cpu0};
      if (l.wall < lv2Lilv.wall) lv2Lilv = l;
    }
    {
      std::string list;
      if (FILE* out = popen(("'" + render + "' --list-plugins --json" + folders + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) list.append(buf, n);
        pclose(out);
      }
      for (size_t at = list.find("\"format\":\"LV2\""); at != std::string::npos; at = list.find("\"format\":\"LV2\"", at + 1)) {
        ++lv2Listed;
      }
    }
    std::printf("LV2: %zu plug-ins listed (lilv finds %zu); best of 3: cold %.2f s wall / %.2f s CPU; lilv describing them "
                "in process %.2f s / %.2f s\n",
                lv2Listed, lilvCount, lv2Cold.wall, lv2Cold.cpu, lv2Lilv.wall, lv2Lilv.cpu);
    if (lv2Listed != lilvCount) std::printf("LV2: the listing and lilv disagree on the number of plug-ins\n");
    std::printf("scan: %.2f s cold, %.3f s cached, LV2 %.2f s cold (%.2f vs lilv); ratio %.2f vs loading each module "
                "once in one process\n",
                cold.wall, warm.wall, lv2Cold.wall, lv2Lilv.wall / lv2Cold.wall, bare.wall / cold.wall);
    return 0;
  }
  if (what == "window-cpu") {
    char dir[] = "/tmp/qx-bench-audio-XXXXXX";
    const std::string wav = std::string(mkdtemp(dir)) + "/music.wav";
    qx::bench::WriteWav(wav, qx::bench::MakeMusic(44100, 70), 44100);
    answers.audio = QString::fromStdString(wav);
    form.SpBtnOpenA->click();
    PumpUntil([&] { return form.LedAudio->Active(); });
    form.SpBtnPlay->click();
    // The window's own event loop, as the program runs it (a polling pump would cost more
    // than what is measured).
    auto runFor = [](int ms) {
      QEventLoop loop;
      QTimer::singleShot(ms, &loop, &QEventLoop::quit);
      loop.exec();
    };
    auto measure = [&](double seconds) {
      runFor(2000);
      const double cpu0 = qx::bench::ProcessCpuSeconds();
      runFor(static_cast<int>(seconds * 1000));
      return (qx::bench::ProcessCpuSeconds() - cpu0) / seconds;
    };
    const double shown = measure(25);
    const bool ran = form.Spectrum->Running() && form.Spectrum->PeakFrequency(true) > 0;
    form.SpBtnHome->click();
    const double home = measure(25);
    form.SpBtnStop->click();
    std::filesystem::remove_all(dir);
    if (!ran) {
      std::fprintf(stderr, "window-cpu: the spectrum did not run\n");
      return 1;
    }
    std::printf("playing with the spectrum shown: %.2f %% of one core; with the home page instead: %.2f %%\n",
                100 * shown, 100 * home);
    std::printf("window-cpu: %.2f %% of one core with the spectrum (its own share %.2f %%)\n", 100 * shown,
                100 * (shown - home));
    return 0;
  }
  if (what == "effect-reloads") {
    // One effect opened (editor shown) and closed again and again, as a person does while
    // trying it; the window's resident memory after the first load and after the last.
    const char* lsp = "/usr/lib/vst/lsp-plugins/compressor-stereo.so";
    auto reload = [&](int times, double& first) {
      for (int i = 0; i < times; ++i) {
        answers.plugins.push_back(lsp);
        form.SpBtnOpenVST->click();
        PumpUntil([&] { return form.LedVST->Active(); });
        form.SpBtnCloeVST->click();
        const auto settle = Clock::now();
        PumpUntil([&] { return Ms(settle) > 50; });
        if (i == 0) first = ResidentMiB();
      }
      return ResidentMiB();
    };
    double first = 0;
    const double after = reload(100, first);
    std::printf("effects in their own process: %.1f MiB after the first load, %.1f MiB after 100 (%+.1f MiB)\n",
                first, after, after - first);
    form.Session.EffectsInOwnProcess = false;
    double firstIn = 0;
    const double afterIn = reload(29, firstIn);  // the in-process slots allow 30 loads
    std::printf("in process: %.1f MiB after the first load, %.1f MiB after 29 (%.2f MiB per reload)\n", firstIn,
                afterIn, (afterIn - firstIn) / 28);
    std::printf("effect-reloads: %+.1f MiB after 100 reloads in their own process; %.2f MiB per reload in process\n",
                after - first, (afterIn - firstIn) / 28);
    return 0;
  }
  struct Plugin {
    const char* path;
    bool vst3;
  };
  const Plugin plugins[] = {{"/usr/lib/vst/lsp-plugins/compressor-stereo.so", false},
                            {"/usr/lib/vst3/ZamEQ2.vst3", true}};
  double worst = 0;
  for (const auto& p : plugins) {
    double best = 1e9, bare = 1e9;
    for (int i = 0; i < 3; ++i) {
      answers.plugins.push_back(p.path);
      const auto t1 = Clock::now();
      form.SpBtnOpenVST->click();
      PumpUntil([&] { return form.LedVST->Active(); });
      best = std::min(best, Ms(t1));
      form.SpBtnCloeVST->click();
      bare = std::min(bare, p.vst3 ? BareOpenMs<TALVST3Host>(p.path) : BareOpenMs<TALVSTHost>(p.path));
    }
    std::printf("%s: Open to editor shown %.0f ms, the plug-in itself %.0f ms, the program %.0f ms\n",
                p.path, best, bare, best - bare);
    worst = std::max(worst, best - bare);
  }
  std::printf("effect-load: %.0f ms (the program's part, the slower of VST 2 and VST 3)\n", worst);
  return 0;
}
