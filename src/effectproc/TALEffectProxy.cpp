#include "TALEffectProxy.h"
#include "StopRequest.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "EffectProtocol.h"
#include "MainThreadExecute.h"
#include "ProgramFiles.h"
#include "TPluginFormats.h"
#include "TSLRealtime.h"

extern char** environ;

namespace qx {

using namespace effectproc;
namespace fs = std::filesystem;

namespace {

std::string GProgramPath;

std::string ProgramPath() {
  if (!GProgramPath.empty()) return GProgramPath;
  return ProgramFile(TALEffectProxy::kProgramName, kInstalledLibexecDir);
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGFPE: return "floating-point exception";
    case SIGBUS: return "bus error";
    case SIGILL: return "illegal instruction";
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    default: {
      const char* s = strsignal(sig);
      return s ? s : "signal " + std::to_string(sig);
    }
  }
}

}  // namespace

// ---- the editor ----

TALEffectProxyEditor::~TALEffectProxyEditor() { FWindow.reset(); }

// Asked of the effect process the first time only: a plug-in makes its editor's view then, so a
// render that never shows the editor makes none.
bool TALEffectProxyEditor::Available() {
  QX_UI_THREAD();
  if (!FProxy->FLoaded) return false;
  if (!FProxy->FHasEditor) {
    TWriter m(TMsg::EditorQuery, 0);
    std::vector<uint8_t> reply;
    std::string error;
    if (!FProxy->Request(m, TALEffectProxy::kHangLimit, reply, error)) return false;
    auto r = TReader::Parse(reply.data(), reply.size());
    const uint32_t has = r->U32();
    if (!r->Done()) {
      FProxy->Kill("it sent a malformed message");
      return false;
    }
    FProxy->FHasEditor = has != 0;
  }
  return *FProxy->FHasEditor;
}

bool TALEffectProxyEditor::Show() {
  QX_UI_THREAD();
  if (FWindow) return true;
  if (!Available() || FProxy->Ended()) return false;
  INativeWindowFactory* factory = NativeWindowFactory();
  if (!factory) return false;
  TNativeWindowSpec request;
  request.caption = FProxy->FEffectName;
  request.centred = true;
  request.border = TNativeWindowSpec::Border::Tool;
  request.width = 320;  // until the effect process says the editor's size
  request.height = 200;
  FWindow = factory->CreateWindow(request);
  if (!FWindow) return false;
  TWriter show(TMsg::EditorShow, 0);
  show.U64(FWindow->Handle());
  std::vector<uint8_t> reply;
  std::string error;
  if (!FProxy->Request(show, TALEffectProxy::kEditorOpenLimit, reply, error)) {
    FWindow.reset();
    FProxy->Report("The plug-in's editor could not be shown: " + error);
    return false;
  }
  auto r = TReader::Parse(reply.data(), reply.size());
  const int32_t w = r->I32(), h = r->I32();
  const uint32_t flags = r->U32();
  if (!r->Done() || !PlausibleWindowSize(w, h)) {
    FProxy->Kill("it sent a malformed message");
    FWindow.reset();
    return false;
  }
  if (flags & 2) {
    // The editor has a window of its own over there (a toolkit that does not embed): ours
    // goes unused, and the effect process tells when that one closes.
    FWindow.reset();
    FOwnWindow = true;
    return true;
  }
  if (flags & 1) {
    FWindow->OnCanResize = [this](int& width, int& height) {
      TWriter m(TMsg::EditorResize, 0);
      m.I32(width).I32(height);
      std::vector<uint8_t> answer;
      std::string failure;
      if (!FProxy->Request(m, TALEffectProxy::kHangLimit, answer, failure)) return;
      auto a = TReader::Parse(answer.data(), answer.size());
      const int32_t tw = a->I32(), th = a->I32();
      if (!a->Done() || !PlausibleWindowSize(tw, th)) return FProxy->Kill("it sent a malformed message");
      if (tw > 0 && th > 0) {
        width = tw;
        height = th;
      }
    };
  }
  if (w > 0 && h > 0) FWindow->SetClientSize(w, h);
  FWindow->OnClose = [this] {
    // Hidden, not ended: the plug-in lets go of our window before it goes (a plug-in drawing
    // into a window that is gone dies of an X error), and Show brings the editor back.
    HideInEffect();
    Release(true);
    UserClosed();
  };
  auto forward = [this](TMsg type, uint32_t value) {
    TWriter m(type, 0);
    m.U32(value);
    FProxy->Post(m);
  };
  FWindow->OnActivate = [forward] { forward(TMsg::Activate, 1); };
  FWindow->OnDeactivate = [forward] { forward(TMsg::Activate, 0); };
  FWindow->OnKey = [this](const TNativeKeyEvent& key) {
    TWriter m(TMsg::Key, 0);
    m.U16(static_cast<uint16_t>(key.key)).U32(key.modifiers).U32(key.down ? 1 : 0).Str16(key.text);
    FProxy->Post(m);
  };
  FWindow->OnWheel = [this](int delta) {
    TWriter m(TMsg::Wheel, 0);
    m.I32(delta);
    FProxy->Post(m);
  };
  FWindow->Show();
  return true;
}

void TALEffectProxyEditor::Hide() {
  QX_UI_THREAD();
  if (!FWindow && !FOwnWindow) return;
  HideInEffect();
  FOwnWindow = false;
  Release(false);
}

void TALEffectProxyEditor::ClosedInEffect() {
  if (!FWindow && !FOwnWindow) return;
  FOwnWindow = false;
  Release(false);
  UserClosed();
}

void TALEffectProxyEditor::HideInEffect() {
  if (FProxy->Ended()) return;
  TWriter hide(TMsg::EditorHide, 0);
  std::vector<uint8_t> reply;
  std::string error;
  FProxy->Request(hide, TALEffectProxy::kHangLimit, reply, error);
}

void TALEffectProxyEditor::Release(bool fromCloseEvent) { ReleaseWindow(FWindow, fromCloseEvent); }

// ---- the proxy ----

TALEffectProxy::TALEffectProxy(std::string name) : TALVSTBasicHost(std::move(name)) {}

TALEffectProxy::~TALEffectProxy() {
  Close();
  DisconnectPins();
  MainThreadCancel(this);
}

void TALEffectProxy::SetProgramPath(const std::string& path) { GProgramPath = path; }

void TALEffectProxy::SetFileName(const std::string& path) {
  QX_UI_THREAD();
  SetProperty(FFileName, path, [this] { Close(); });
}

namespace {

// How long the threads of a process have waited for a processor since this was made (the
// kernel's per-thread run-queue wait): the part of a wait that was the machine's load, not
// the process's own doing.
class TRunQueueWait {
 public:
  explicit TRunQueueWait(pid_t pid) : pid_(pid), start_(Read(pid)) {}

  // The longest wait of one thread since then (a thread started since counts from its start):
  // threads wait side by side, and the one serving the request may be any of them.
  std::chrono::nanoseconds Since() const {
    int64_t longest = 0;
    for (const auto& [tid, now] : Read(pid_)) {
      const auto before = start_.find(tid);
      longest = std::max(longest, now - (before == start_.end() ? 0 : before->second));
    }
    return std::chrono::nanoseconds(longest);
  }

 private:
  static std::map<pid_t, int64_t> Read(pid_t pid) {
    std::map<pid_t, int64_t> waits;
    if (pid <= 0) return waits;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      // schedstat: time on a processor, time waiting on a run queue (ns), time slices.
      std::ifstream stat(task.path() / "schedstat");
      int64_t running = 0, waiting = 0;
      if (stat >> running >> waiting) waits[static_cast<pid_t>(std::atoll(task.path().filename().c_str()))] = waiting;
    }
    return waits;
  }
  pid_t pid_;
  std::map<pid_t, int64_t> start_;
};

}  // namespace

bool TALEffectProxy::Spawn(std::string& error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    error = std::string("cannot make the effect process's socket: ") + std::strerror(errno);
    return false;
  }
  const int mem = memfd_create("quillmox-effect-audio", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  bool ok = mem >= 0 && ftruncate(mem, sizeof(TSharedAudio)) == 0 &&
            fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
  void* map = ok ? mmap(nullptr, sizeof(TSharedAudio), PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0)
                 : MAP_FAILED;
  if (map == MAP_FAILED) {
    error = std::string("cannot make the shared audio memory: ") + std::strerror(errno);
    if (mem >= 0) close(mem);
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  FShared = static_cast<TSharedAudio*>(map);
  TSLRealtime::LockMemory(map, sizeof(TSharedAudio));
  const std::string program = ProgramPath();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], kSocketFd);
  posix_spawn_file_actions_adddup2(&actions, mem, kSharedFd);
  if (FQuiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The effect process starts with default signal handling, whatever this program ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int rc = posix_spawn(&FPid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(sv[1]);
  close(mem);
  if (rc != 0) {
    FPid = -1;
    close(sv[0]);
    error = "cannot start the effect process " + program + ": " + std::strerror(rc);
    return false;
  }
  FSocket = sv[0];
  FPidFd = static_cast<int>(syscall(SYS_pidfd_open, FPid, 0));
  FWakeFd = eventfd(0, EFD_CLOEXEC);
  FEnded = false;
  FClosing = false;
  FFaulting = false;
  FKillReason.clear();
  FStreamKillReady = false;
  FStreamKillClaimed = false;
  // The region is new and counts from zero: so do the requests made to it.
  FSeq = 0;
  FPendingSince = 0;
  FWatcher = std::thread([this] { Watch(); });
  return true;
}

// A load already started (StartOpen, for the same file) is waited for rather than begun again.
bool TALEffectProxy::Open() { return FOpening ? FinishOpen() : StartOpen() && FinishOpen(); }

bool TALEffectProxy::StartOpen() {
  QX_UI_THREAD();
  if (FLoaded) return true;
  Close();
  FLoadError.clear();
  FOpening = false;
  const std::string path = FileName();
  if (path.empty()) return LoadFailed("No plug-in file is set.");
  std::string error;
  if (!Spawn(error)) return LoadFailed(error);
  TWriter load(TMsg::Load, 0);
  load.U32(FormatToLoad(path).kind).U32(FRequestedBlock).U32(StreamRate()).Str(path).Str(PluginId());
  if (!Send(load, error)) {
    Close();
    return LoadFailed(error);
  }
  FOpening = true;
  FOpenSent = std::chrono::steady_clock::now();
  return true;
}

bool TALEffectProxy::FinishOpen() {
  QX_UI_THREAD();
  if (FLoaded) return true;
  if (!FOpening) return false;
  FOpening = false;
  const std::string path = FileName();
  // The deadline counts from the request: the process has been loading meanwhile.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FOpenSent);
  std::vector<uint8_t> reply;
  std::string error;
  if (!AwaitReply(std::max(std::chrono::milliseconds(1), FLoadDeadline - spent), reply, error, FLoadDeadline)) {
    Close();
    return LoadFailed(error);
  }
  auto r = TReader::Parse(reply.data(), reply.size());
  const uint32_t block = r->U32();
  const std::string name = r->Str();
  const uint32_t flags = r->U32();
  if (!r->Done() || block == 0 || block > kMaxBlockFrames) {
    Kill("it sent a malformed message");
    Close();
    return LoadFailed("The effect process answered the load with a malformed message.");
  }
  FBlockFrames = block;
  FHasEditor.reset();
  FMonoEffect = (flags & 1) != 0;
  FEffectName = name.empty() ? fs::path(path).stem().string() : name;
  FLoaded = true;
  SetRealTime(FRealTime);  // the effect process learns how the stream goes
  return true;
}

void TALEffectProxy::SetRealTime(bool realTime) {
  FRealTime = realTime;
  TALVSTBasicHost::SetRealTime(realTime);
  if (!FLoaded || Ended()) return;
  TWriter m(TMsg::RealTime, 0);
  m.U32(realTime ? (TSLRealtime::Allowed() ? 3u : 1u) : 0u);
  Post(m);
}

void TALEffectProxy::Close() {
  QX_UI_THREAD();
  FEditor.Hide();  // the plug-in's window goes before ours
  FLoaded = false;
  FOpening = false;
  if (FPid < 0) return;
  FClosing = true;
  if (!FEnded) {
    TWriter quit(TMsg::Quit, 0);
    Post(quit);
    // A plug-in may take a moment to unload; one that takes longer is ended.
    if (FPidFd >= 0) {
      pollfd p{FPidFd, POLLIN, 0};
      poll(&p, 1, 1000);
    }
  }
  Shutdown();
}

// Ends the process if it still runs, stops the watcher and releases the descriptors and the
// shared memory. Processing has stopped using them: the proxy is out of the graph or its
// stream has ended, and the audio path checks FShared under the output lock.
void TALEffectProxy::Shutdown() {
  if (FPid > 0 && !FEnded) kill(FPid, SIGKILL);
  if (FWatcher.joinable()) {
    const uint64_t one = 1;
    if (write(FWakeFd, &one, sizeof one) < 0) {
      // The watcher also ends when the process does; nothing else to do.
    }
    FWatcher.join();
  }
  if (FPid > 0 && !FEnded) {
    int status = 0;
    waitpid(FPid, &status, 0);
  }
  FEnded = true;
  for (int* fd : {&FSocket, &FPidFd, &FWakeFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  FPid = -1;
  {
    TSLWriteSection inputs(FInputLock);  // no processing step runs while the region goes
    if (FShared) munmap(FShared, sizeof(TSharedAudio));
    FShared = nullptr;
  }
}

void TALEffectProxy::Post(TWriter& message) {
  if (FSocket >= 0 && !FEnded) SendMessage(FSocket, message);
}

bool TALEffectProxy::Request(TWriter& message, std::chrono::milliseconds deadline,
                             std::vector<uint8_t>& reply, std::string& error) {
  return Send(message, error) && AwaitReply(deadline, reply, error);
}

bool TALEffectProxy::Send(TWriter& message, std::string& error) {
  if (FSocket < 0 || FEnded) {
    std::lock_guard kill(FKillMutex);
    error = FKillReason.empty() ? "The effect process has ended." : "The plug-in's process ended: " + FKillReason + ".";
    return false;
  }
  // The id goes into the header written by the caller's TWriter: rebuild it with ours.
  std::vector<uint8_t> bytes = message.Bytes();
  THeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  {
    std::lock_guard lock(FReplyMutex);
    h.id = FAwaited = FNextId++;
    FHaveReply = false;
  }
  std::memcpy(bytes.data(), &h, sizeof h);
  if (send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(bytes.size())) {
    error = "The effect process could not be reached.";
    return false;
  }
  return true;
}

bool TALEffectProxy::AwaitReply(std::chrono::milliseconds deadline, std::vector<uint8_t>& reply, std::string& error,
                                std::chrono::milliseconds told) {
  // The deadline counts the time the effect process could have used: time it spent waiting
  // for a processor (a busy machine) does not count, so a healthy effect is not ended because
  // others had the cores. It still answers within the limit on an idle machine, and one that
  // never gets a processor is ended at the ceiling.
  const auto start = std::chrono::steady_clock::now();
  const TRunQueueWait waited(FPid);
  std::unique_lock lock(FReplyMutex);
  const auto answered = [this] { return FHaveReply || FEnded; };
  bool replied = false;
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto left = deadline - (elapsed - waited.Since());
    if (left <= std::chrono::nanoseconds(0) || elapsed >= deadline * kStarvedCeiling) {
      replied = answered();
      break;
    }
    if (FReplyReady.wait_for(lock, std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)), answered)) {
      replied = true;
      break;
    }
    if (StopRequested()) break;
  }
  if (!replied && StopRequested()) {
    lock.unlock();
    Kill("the command was stopped");
    error = "The command was stopped while the plug-in was asked.";
    return false;
  }
  if (!replied) {
    lock.unlock();
    const auto secs = std::to_string((told.count() > 0 ? told : deadline).count() / 1000);
    Kill("it did not answer for " + secs + " seconds");
    error = "The plug-in did not answer within " + secs + " seconds; its process was ended.";
    return false;
  }
  if (!FHaveReply) {
    std::lock_guard kill(FKillMutex);
    error = "The plug-in's process ended: " + FKillReason + ".";
    return false;
  }
  const uint32_t id = FAwaited;
  FAwaited = 0;
  const TFromEffect answer = ParseFromEffect(FReply.data(), FReply.size());  // a Reply, checked
  const bool ok = answer.ok;
  error = answer.text;
  if (!ok) {
    if (error.empty()) error = "The plug-in refused.";
    return false;
  }
  // What follows ok and error, as a message of its own for the caller's reader.
  const size_t fixed = sizeof(THeader) + 4 + 4 + error.size();
  TWriter rest(TMsg::Reply, id);
  rest.Raw(FReply.data() + fixed, FReply.size() - fixed);
  reply = rest.Bytes();
  error.clear();
  return true;
}

bool TALEffectProxy::LoadPresetFile(const std::string& path, std::string& error) {
  QX_UI_THREAD();
  // Checked here too: a pipe given as a preset would leave the effect process reading it, and
  // the effect blamed for not answering.
  // A preset bundle (an LV2 folder) is read through its manifest.
  std::error_code ec;
  const bool bundle = std::filesystem::is_directory(path, ec);
  if (error = CheckSettingsFile(bundle ? path + "/manifest.ttl" : path); !error.empty()) return false;
  TWriter m(TMsg::LoadPreset, 0);
  m.Str(path);
  std::vector<uint8_t> reply;
  return Request(m, kHangLimit, reply, error);
}

bool TALEffectProxy::SavePresetFile(const std::string& path, std::string& error) {
  QX_UI_THREAD();
  TWriter m(TMsg::SavePreset, 0);
  m.Str(path);
  std::vector<uint8_t> reply;
  return Request(m, kHangLimit, reply, error);
}

void TALEffectProxy::Prepare(const TALWaveFormatExtensible& format) {
  QX_UI_THREAD();
  if (!Open()) return;
  TWriter m(TMsg::Prepare, 0);
  m.U32(format.SampleRate()).U32(format.Channels()).U32(format.BitsPerSample()).U32(format.ChannelMask());
  std::vector<uint8_t> reply;
  std::string error;
  if (!Request(m, kHangLimit, reply, error)) {
    // Setting up is part of loading: an effect that fails there is not loaded.
    FLoaded = false;
    LoadFailed(error);
  }
}

int TALEffectProxy::SetUpOnStreamThread() {
  QX_UI_THREAD();
  TWriter m(TMsg::SetUpCount, 0);
  std::vector<uint8_t> reply;
  std::string error;
  if (!Opened() || !Request(m, kHangLimit, reply, error)) return 0;
  auto r = TReader::Parse(reply.data(), reply.size());
  const uint32_t count = r->U32();
  return r->Done() ? static_cast<int>(count) : 0;
}

bool TALEffectProxy::Describe(TFacts& facts) {
  QX_UI_THREAD();
  TWriter m(TMsg::Describe, 0);
  std::vector<uint8_t> reply;
  if (!AskOrReport(m, reply)) return false;
  auto r = TReader::Parse(reply.data(), reply.size());
  facts.vendor = r->Str();
  facts.category = r->Str();
  facts.inputs = r->U32();
  facts.outputs = r->U32();
  facts.instrument = r->U32() != 0;
  facts.latency = static_cast<int64_t>(r->U64());
  facts.version = r->Str();
  facts.editor = FEditor.Available();
  if (r->Done()) return true;
  Kill("it sent a malformed message");
  return false;
}

std::vector<TALVSTBasicHost::TPluginChoice> TALEffectProxy::PluginsInFile() {
  QX_UI_THREAD();
  std::vector<TPluginChoice> list;
  TWriter m(TMsg::ListInFile, 0);
  std::vector<uint8_t> reply;
  if (!AskOrReport(m, reply)) return list;
  auto r = TReader::Parse(reply.data(), reply.size());
  for (uint32_t i = 0, n = r->U32(); i < n && r->Ok(); ++i) {
    TPluginChoice c;
    c.id = r->Str();
    c.name = r->Str();
    list.push_back(std::move(c));
  }
  if (!r->Done()) {
    Kill("it sent a malformed message");
    return {};
  }
  return list;
}

TALVSTBasicHost::TEffectFacts TALEffectProxy::Facts() {
  TFacts facts;
  return Describe(facts) ? facts : TEffectFacts{};
}

bool TALEffectProxy::Ask(TWriter& message, std::vector<uint8_t>& reply, std::string& error) {
  if (!Opened()) {
    error = "no effect is open";
    return false;
  }
  return Request(message, kHangLimit, reply, error);
}

bool TALEffectProxy::AskOrReport(TWriter& message, std::vector<uint8_t>& reply) {
  std::string error;
  if (Ask(message, reply, error)) return true;
  // A process that ended says so through OnFault; anything else is told here, not dropped.
  if (Opened() && !Ended()) Report(error);
  return false;
}

std::vector<TALVSTBasicHost::TParameterInfo> TALEffectProxy::ListParameters() {
  QX_UI_THREAD();
  std::vector<TParameterInfo> list;
  for (uint32_t total = 1; Opened() && list.size() < total;) {
    TWriter m(TMsg::ListParams, 0);
    m.U32(static_cast<uint32_t>(list.size()));
    std::vector<uint8_t> reply;
    if (!AskOrReport(m, reply)) break;
    auto r = TReader::Parse(reply.data(), reply.size());
    total = r->U32();
    const uint32_t n = r->U32();
    for (uint32_t i = 0; i < n && r->Ok(); ++i) {
      TParameterInfo p;
      p.name = r->Str();
      p.text = r->Str();
      const uint64_t bits = r->U64();
      std::memcpy(&p.normalized, &bits, sizeof bits);
      p.steps = r->U32();
      p.readOnly = r->U32() != 0;
      list.push_back(std::move(p));
    }
    if (!r->Done() || n == 0 || total > 100000) {
      if (!r->Done()) Kill("it sent a malformed message");
      break;
    }
  }
  return list;
}

TALVSTBasicHost::TPrograms TALEffectProxy::Programs() {
  QX_UI_THREAD();
  TPrograms list;
  TWriter m(TMsg::ListPrograms, 0);
  std::vector<uint8_t> reply;
  if (!AskOrReport(m, reply)) return list;
  auto r = TReader::Parse(reply.data(), reply.size());
  list.current = r->I32();
  list.userPresetFolder = r->Str();
  for (uint32_t i = 0, n = r->U32(); i < n && r->Ok(); ++i) list.names.push_back(r->Str());
  for (uint32_t i = 0, n = r->U32(); i < n && r->Ok(); ++i) list.presetFiles.push_back(r->Str());
  if (!r->Done()) {
    Kill("it sent a malformed message");
    return {};
  }
  // The current program may lie beyond a list that was cut.
  if (list.current < 0 || list.current >= static_cast<int>(list.names.size())) list.current = -1;
  return list;
}

bool TALEffectProxy::SelectProgram(int index, std::string& error) {
  QX_UI_THREAD();
  TWriter m(TMsg::SelectProgram, 0);
  m.U32(static_cast<uint32_t>(index));
  std::vector<uint8_t> reply;
  return Ask(m, reply, error);
}

bool TALEffectProxy::SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) {
  QX_UI_THREAD();
  TWriter m(TMsg::SetParam, 0);
  uint64_t bits;
  std::memcpy(&bits, &normalized, sizeof bits);
  m.U32(static_cast<uint32_t>(index)).U64(bits).Str(text);
  std::vector<uint8_t> reply;
  return Ask(m, reply, error);
}

bool TALEffectProxy::SetBypass(bool on) {
  QX_UI_THREAD();
  TWriter m(TMsg::SetBypass, 0);
  m.U32(on ? 1 : 0);
  std::vector<uint8_t> reply;
  return AskOrReport(m, reply);
}

// ---- the watcher ----

void TALEffectProxy::Watch() {
  std::vector<uint8_t> packet;
  bool socketOpen = true;
  for (;;) {
    pollfd fds[3] = {{FWakeFd, POLLIN, 0}, {socketOpen ? FSocket : -1, POLLIN, 0}, {FPidFd, POLLIN, 0}};
    poll(fds, 3, 100);
    if (fds[0].revents) return;  // Shutdown: the process is ended and reaped there
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ReceivePacket(FSocket, packet);
      if (n > 0) {
        HandlePacket(packet);
      } else if (n < 0) {
        Kill("it sent a malformed message");
      } else {
        socketOpen = false;
      }
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      socketOpen = false;
    }
    // A request outstanding for longer than the hang limit: the effect is stuck.
    // The sequence is read before the time: a request issued meanwhile has written its time
    // first, so an old time is never paired with a new request.
    const uint32_t seq = FSeq.load();
    const int64_t since = FPendingSince.load();
    if (since != 0 && FShared && FShared->done.load() != seq &&
        NowNs() - since > std::chrono::nanoseconds(kHangLimit).count()) {
      Kill("it stopped answering for 2 seconds and was ended");
    }
    int status = 0;
    const bool gone = FPidFd >= 0 ? (fds[2].revents & POLLIN) != 0 : !socketOpen;
    if (gone && waitpid(FPid, &status, 0) == FPid) {
      Ended(status);
      return;
    }
  }
}

void TALEffectProxy::HandlePacket(const std::vector<uint8_t>& packet) {
  TFromEffect m = ParseFromEffect(packet.data(), packet.size());
  switch (m.kind) {
    case TFromEffect::Kind::Reply: {
      std::lock_guard lock(FReplyMutex);
      if (m.id != FAwaited || FAwaited == 0 || FHaveReply) break;  // not asked for: malformed
      FReply = packet;
      FHaveReply = true;
      FReplyReady.notify_all();
      return;
    }
    case TFromEffect::Kind::WindowSize:
      MainThreadExecute(this, true, [this, w = m.width, h = m.height] {
        if (FEditor.FWindow) FEditor.FWindow->SetClientSize(w, h);
      });
      return;
    case TFromEffect::Kind::Error:
      MainThreadExecute(this, true, [this, text = std::move(m.text)] { Report(text); });
      return;
    case TFromEffect::Kind::EditorClosed:
      MainThreadExecute(this, true, [this] { FEditor.ClosedInEffect(); });
      return;
    case TFromEffect::Kind::Malformed:
      break;
  }
  Kill("it sent a malformed message");
}

void TALEffectProxy::Report(const std::string& text) {
  try {
    Error(text, 0);
  } catch (...) {
    // Nobody took it: the effect's own failure is not the program's.
  }
}

void TALEffectProxy::Kill(const std::string& why) {
  if (!FClosing) FFaulting = true;
  {
    std::lock_guard lock(FKillMutex);
    if (FKillReason.empty()) FKillReason = why;
  }
  if (FPid > 0 && !FEnded) kill(FPid, SIGKILL);
}

// [watcher] The process has ended and is reaped: processing and waiting requests stop
// waiting for it, and the UI thread hears how it ended (unless it was asked to end).
void TALEffectProxy::Ended(int status) {
  std::string how;
  {
    std::lock_guard lock(FKillMutex);
    how = FKillReason;
    if (how.empty() && FStreamKillReady.load(std::memory_order_acquire)) how = FKillReason = FStreamKillReason;
    if (how.empty()) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == TSLRealtime::kRunawayExitCode) {
        // Its real-time audio thread ran on without a pause past the limit: a plug-in caught
        // in a loop, which would otherwise hold a processor from everything else.
        how = "it stopped answering (its audio thread ran without a pause) and was ended";
      } else if (WIFSIGNALED(status)) {
        how = "it crashed (" + SignalText(WTERMSIG(status)) + ")";
      } else if (WIFEXITED(status)) {
        how = "it exited with status " + std::to_string(WEXITSTATUS(status));
      } else {
        how = "it ended";
      }
      FKillReason = how;
    }
  }
  FEnded = true;
  if (FShared) FutexWake(FShared->done);
  {
    std::lock_guard lock(FReplyMutex);
    FReplyReady.notify_all();
  }
  if (FClosing) return;
  FFaulting = true;
  MainThreadExecute(this, true, [this, how] {
    FEditor.Release(false);
    FLoaded = false;
    if (OnFault) OnFault(this, how);
  });
}

}  // namespace qx
