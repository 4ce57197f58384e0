// Real-time scheduling of the threads that carry audio: asked for in each way the system may
// grant it (directly, through RealtimeKit on the system bus, not at all), said as it is, and
// used by a playing program and its effect process; a real-time plug-in caught in a loop is
// ended by the real-time limit instead of holding a processor.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "PulseServer.h"
#include "SuiteServer.h"
#include "TestHelpers.h"

extern char** environ;

using namespace qx;
using namespace qx::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kProbe = std::string(QX_BIN_DIR) + "/qx_realtime_probe";

// The probe run as the unprivileged user `nobody` (no capability, RLIMIT_RTPRIO 0), in a mount
// and process namespace of its own, so that the system bus it sees (none, or one started here
// with RealtimeKit and polkit behind it) is this test's alone and ends with it. Run as root
// in a container, nobody has a desktop session; a polkit rule seen only in the namespace
// grants it what an active session gets by default.
std::string ProbeAsNobody(bool bus) {
  TempDir rules;
  chmod(rules.path.c_str(), 0755);
  {
    std::ofstream r(rules / "50-quillmox-test.rules");
    r << "polkit.addRule(function(action, subject) {\n"
         "  if (action.id.indexOf(\"org.freedesktop.RealtimeKit1.\") == 0 && subject.user == \"nobody\")\n"
         "    return polkit.Result.YES;\n"
         "});\n";
  }
  chmod((rules / "50-quillmox-test.rules").c_str(), 0644);
  const std::string inside =
      "mkdir -p /run/dbus /etc/polkit-1/rules.d && mount -t tmpfs tmpfs /run/dbus && "
      "mount --bind '" + rules.path.string() + "' /etc/polkit-1/rules.d && " +
      (bus ? "dbus-daemon --system --fork && " : "") +
      "setpriv --reuid=nobody --regid=nogroup --clear-groups '" + kProbe + "' 2>&1";
  return Capture("unshare --mount --pid --fork --kill-child --mount-proc sh -c \"" + inside + "\"");
}

TEST(RealtimeScheduling, EachWayOfGettingItAndItsAbsenceIsToldAsItIs) {
  QX_REQUIRE(geteuid() == 0, "the test changes user and mounts in a namespace of its own (root)");
  QX_REQUIRE(Shell("{ command -v unshare && command -v setpriv && command -v dbus-daemon && "
                   "test -x /usr/libexec/rtkit-daemon && test -x /usr/lib/polkit-1/polkitd; }") == 0,
             "unshare, setpriv, dbus-daemon, rtkit-daemon and polkitd (packages util-linux, dbus, rtkit, polkitd)");
  struct Case {
    const char* how;
    std::string said;
    std::string expect;  // what the probe prints, from its start
  };
  const std::vector<Case> cases = {
      {"root", Capture(kProbe + " 2>&1"),
       "audio-policy=1 feeder-nice=-10\nreal-time scheduling (SCHED_FIFO, priority 10)\n"},
      {"turned off", Capture(kProbe + " --off 2>&1"),
       "audio-policy=0 feeder-nice=0\nordinary scheduling (real-time scheduling turned off)\n"},
      // RealtimeKit hands out round-robin scheduling, and a nice level for the feeder.
      {"RealtimeKit", ProbeAsNobody(true),
       "audio-policy=2 feeder-nice=-10\nreal-time scheduling through RealtimeKit (priority 10 at most)\n"},
      // Said once on standard error, as it happens, and again when asked.
      {"nothing", ProbeAsNobody(false),
       "Quillmox: audio threads run with ordinary scheduling: no permission for SCHED_FIFO, and "
       "RealtimeKit: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(c.said.substr(0, c.expect.size()), c.expect) << c.said;
  }
  EXPECT_NE(cases[3].said.find("audio-policy=0 feeder-nice=0\nordinary scheduling: no permission"), std::string::npos)
      << cases[3].said;
}

// Each thread of a process: its id, name, scheduling policy and nice level (/proc's stat
// fields 2, 41, 19).
struct TThread {
  pid_t tid;
  std::string name;
  int policy, nice;
};
std::vector<TThread> Threads(pid_t pid) {
  std::vector<TThread> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(s.substr(close + 2));  // from field 3 on
    std::vector<std::string> v{std::istream_iterator<std::string>(fields), {}};
    const size_t open = s.find('(');
    if (v.size() > 38 && open < close) {
      out.push_back({static_cast<pid_t>(std::stoi(t.path().filename().string())), s.substr(open + 1, close - open - 1),
                     std::stoi(v[38]), std::stoi(v[16])});
    }
  }
  return out;
}

pid_t ChildOf(pid_t parent) {
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(p.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(s.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) return std::stoi(name);
  }
  return 0;
}

class RealtimeDevice : public SuiteServer<PulseServer> {
 protected:
  void SetUp() override { QX_REQUIRE(server->Ok(), "the private PulseAudio server did not start"); }

  // quillmox-render playing `tone` to the null sink through our test gain in its own process.
  pid_t StartPlaying(const std::string& tone, const std::string& said, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {std::string(QX_BIN_DIR) + "/quillmox-render", "--effect",
                                     std::string(QX_PLUGIN_DIR) + "/qxgain.so", tone, "--device", "qx_null"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
};

TEST_F(RealtimeDevice, PlayingThreadsAndTheEffectProcessRunInRealTimeUnlessTurnedOff) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "tone.wav") + "' synth 4 sine 1000 vol 0.5"), 0);
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "--no-realtime" : "real-time");
    const pid_t pid = StartPlaying(dir / "tone.wav", dir / "said.txt",
                                   off ? std::vector<std::string>{"--no-realtime"} : std::vector<std::string>{});
    // While it plays (the effect process has answered its first blocks by then).
    std::this_thread::sleep_for(2s);
    const pid_t effect = ChildOf(pid);
    const auto count = [](const std::vector<TThread>& threads, auto pred) {
      return std::count_if(threads.begin(), threads.end(), pred);
    };
    const auto mine = Threads(pid), its = Threads(effect);
    const auto fifo = [](const TThread& t) { return t.policy == SCHED_FIFO; };
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GT(effect, 0) << "the effect runs in a process of its own";
    if (off) {
      EXPECT_EQ(count(mine, fifo) + count(its, fifo), 0);
      EXPECT_EQ(count(mine, [](const TThread& t) { return t.nice != 0; }), 0);
    } else {
      // The mixer's thread and the sound server client's; the effect's audio thread; the
      // threads feeding the mixer (the decoders) with a raised ordinary priority.
      EXPECT_GE(count(mine, fifo), 2);
      EXPECT_EQ(count(its, fifo), 1);
      // Only those: the thread that connected to the sound server (here the main thread) keeps
      // its name and ordinary scheduling (a raised main thread is ended by the limit the moment
      // it computes for a fifth of a second).
      for (const auto& t : mine) {
        if (t.tid == pid) {
          EXPECT_EQ(t.name, "quillmox-render");
          EXPECT_FALSE(fifo(t)) << "the main thread runs with real-time scheduling";
        } else if (fifo(t)) {
          EXPECT_TRUE(t.name == "qx-mixer" || t.name == "qx-pulse") << t.name << " (" << t.tid << ")";
        }
      }
      EXPECT_GE(count(mine, [](const TThread& t) { return t.nice == -10; }), 1);
    }
  }
}

TEST_F(RealtimeDevice, ARealTimeEffectCaughtInALoopIsEndedByItsLimit) {
  TempDir dir;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + (dir / "tone.wav") + "' synth 4 sine 1000 vol 0.5"), 0);
  setenv("QXTEST_FAULT", "spin-process", 1);
  setenv("QXTEST_FAULT_AFTER", "20", 1);
  const pid_t pid = StartPlaying(dir / "tone.wav", dir / "said.txt", {});
  unsetenv("QXTEST_FAULT");
  unsetenv("QXTEST_FAULT_AFTER");
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream f(dir / "said.txt");
  const std::string said((std::istreambuf_iterator<char>(f)), {});
  // Not the watchdog's two seconds: the limit of a fraction of a second ended it first.
  EXPECT_NE(said.find("stopped: it stopped answering (its audio thread ran without a pause) and was ended."),
            std::string::npos)
      << said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "the command's status for a failed effect";
}

}  // namespace
