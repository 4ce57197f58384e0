// quillmox-effect: one effect in a process of its own. The program starts it with a socket
// (descriptor 3) and the shared audio region (descriptor 4), loads one VST 2 or VST 3 plug-in
// through it and passes the audio through the region. If the plug-in crashes or hangs, only
// this process is lost. It ends when the program asks, when the socket closes, or with the
// program (parent-death signal).
#include <atomic>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "EffectProtocol.h"
#include "INativeWindows.h"
#include "MainThreadExecute.h"
#include "TALVSTHost.h"
#include "TEffectHosts.h"
#include "TOWOperation.h"
#include "TSLMainLoop.h"
#include "TSLRealtime.h"
#include "X11Editors.h"

using namespace qx;
using namespace qx::effectproc;
namespace fs = std::filesystem;

namespace {

// The program's editor window, seen from here: the plug-in's editor opens inside it (X11
// lets one client make windows inside another's). Sizing it is the program's job.
class TForeignWindow : public INativeWindow {
 public:
  TForeignWindow(uintptr_t handle, TForeignWindow*& current) : handle_(handle), current_(current) {
    current_ = this;
  }
  ~TForeignWindow() override {
    if (current_ == this) current_ = nullptr;
  }
  uintptr_t Handle() const override { return handle_; }
  void SetClientSize(int width, int height) override {
    width_ = ClampEditorSide(width);
    height_ = ClampEditorSide(height);
    if (!shown_) return;  // the size goes with the answer to the show request
    TWriter m(TMsg::WindowSize, 0);
    m.I32(width_).I32(height_);
    SendMessage(kSocketFd, m);
  }
  void Show() override { shown_ = true; }
  void ShowModal() override { shown_ = true; }
  int width_ = 0, height_ = 0;
  bool shown_ = false;

 private:
  uintptr_t handle_;
  TForeignWindow*& current_;
};

class TForeignWindowFactory : public INativeWindowFactory {
 public:
  std::unique_ptr<INativeWindow> CreateWindow(const TNativeWindowSpec&) override {
    if (!parent) return nullptr;
    return std::make_unique<TForeignWindow>(parent, current);
  }
  // A plug-in's own file selector has no window to show in: it is answered "cancelled".
  std::vector<std::string> RunFileDialog(const TFileDialogSpec&) override { return {}; }
  uintptr_t parent = 0;
  TForeignWindow* current = nullptr;
};

// Receives the host's output blocks into the shared region.
class TOutputTaker : public TSLComponent {
 public:
  explicit TOutputTaker(TSharedAudio& shared)
      : TSLComponent("EffectOutput"),
        in(this, "in", TOWPinDataType::Audio, [this](TOWPin&, TOWOperation& op) {
          // The program may send several of the plug-in's blocks at once: they come out one
          // by one and are laid end to end.
          if (auto* b = op.As<TOWSuppliedBufferOperation>(); b && b->Audio) {
            // The latency the plug-in says after each of its blocks: where it changed in the
            // request, for the program to follow it to the frame.
            if (host) {
              const uint32_t now = host->LatencySamples();
              if (now != last && align) {
                changeFrom = static_cast<uint32_t>(produced / align);
                before = last;
                last = now;
              }
            }
            const size_t n = std::min<size_t>(b->Audio->ByteSize(), kMaxBlockBytes - produced);
            std::memcpy(shared_.out + produced, b->Audio->Read(), n);
            produced += n;
            shared_.produced.store(static_cast<uint32_t>(produced), std::memory_order_release);
          }
          return true;
        }),
        shared_(shared) {}
  ~TOutputTaker() override { DisconnectPins(); }
  TOWSinkPin in;
  size_t produced = 0;  // bytes of the current request's output
  const TALVSTBasicHost* host = nullptr;
  size_t align = 0;          // bytes of a frame of the stream
  uint32_t last = 0;         // the latency after the last block
  uint32_t changeFrom = 0, before = 0;  // in the current request

 private:
  TSharedAudio& shared_;
};

class TEffectProcess {
 public:
  TEffectProcess(TSharedAudio& shared, TSLMainLoop& loop) : shared_(shared), loop_(loop), taker_(shared) {
    SetNativeWindowFactory(&windows_);
  }
  ~TEffectProcess() { SetNativeWindowFactory(nullptr); }

  // [ui-thread] One message from the program.
  void Handle(const std::vector<uint8_t>& packet) {
    auto r = TReader::Parse(packet.data(), packet.size());
    if (!r) return loop_.Quit();
    switch (r->Type()) {
      case TMsg::Load: {
        const uint32_t kind = r->U32(), block = r->U32(), rate = r->U32();
        const std::string path = r->Str(), id = r->Str();
        if (!r->Done() || block > kMaxBlockFrames) return loop_.Quit();
        std::string error;
        const bool ok = Load(kind, block, rate, path, id, error);
        TWriter reply(TMsg::Reply, r->Id());
        reply.U32(ok ? 1 : 0).Str(error);
        // Flags: bit 0, a mono effect that the host doubles for the right channel.
        const uint32_t flags = host_ && host_->MonoEffect() ? 1u : 0u;
        if (ok) reply.U32(BlockFrames()).Str(name_).U32(flags);
        SendMessage(kSocketFd, reply);
        return;
      }
      case TMsg::EditorShow: {
        const uint64_t handle = r->U64();
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string& error, TWriter& reply) {
          windows_.parent = static_cast<uintptr_t>(handle);
          const bool shown = host_ && host_->Editor().Show();
          windows_.parent = 0;
          TForeignWindow* w = windows_.current;
          if (shown && !w && host_->Editor().Visible()) {
            // Shown in a window of its own here: the program's window stays unused.
            reply.I32(0).I32(0).U32(2);
            return true;
          }
          if (!shown || !w) {
            error = "The plug-in's editor could not be shown.";
            return false;
          }
          w->shown_ = true;
          reply.I32(w->width_).I32(w->height_).U32(w->OnCanResize ? 1 : 0);
          return true;
        });
      }
      case TMsg::EditorHide:
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string&, TWriter&) {
          if (host_) host_->Editor().Hide();
          return true;
        });
      case TMsg::LoadPreset: {
        const std::string path = r->Str();
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string& error, TWriter&) { return host_ && host_->LoadPresetFile(path, error); });
      }
      case TMsg::SavePreset: {
        const std::string path = r->Str();
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string& error, TWriter&) { return host_ && host_->SavePresetFile(path, error); });
      }
      case TMsg::Prepare: {
        const uint32_t rate = r->U32(), channels = r->U32(), bits = r->U32(), mask = r->U32();
        if (!r->Done() || rate == 0 || rate > 1'000'000 || channels == 0 || channels > 32 ||
            (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
          return loop_.Quit();
        }
        return Answer(r->Id(), [&](std::string&, TWriter&) {
          if (host_) {
            host_->Prepare(TALWaveFormatExtensible(rate, static_cast<uint16_t>(channels),
                                                   static_cast<uint16_t>(bits), mask));
          }
          return true;
        });
      }
      case TMsg::SetUpCount:
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string&, TWriter& reply) {
          reply.U32(host_ ? static_cast<uint32_t>(host_->SetUpOnStreamThread()) : 0u);
          return true;
        });
      case TMsg::Describe:
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string& error, TWriter& reply) {
          if (!loaded_.load()) {
            error = "no effect is loaded";
            return false;
          }
          const auto facts = host_->Facts();
          reply.Str(facts.vendor).Str(facts.category).U32(facts.inputs).U32(facts.outputs).U32(facts.instrument ? 1 : 0);
          reply.U64(static_cast<uint64_t>(facts.latency)).Str(facts.version);
          return true;
        });
      case TMsg::ListParams: {
        const uint32_t first = r->U32();
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string& error, TWriter& reply) {
          if (!loaded_.load()) {
            error = "no effect is loaded";
            return false;
          }
          const auto list = host_->ListParameters();
          // As many as fit one message; the program asks again from where this ends.
          TWriter items(TMsg::Reply, 0);
          uint32_t n = 0;
          for (size_t i = first; i < list.size() && items.Bytes().size() < kMaxMessage / 2; ++i, ++n) {
            uint64_t bits;
            std::memcpy(&bits, &list[i].normalized, sizeof bits);
            items.Str(list[i].name.substr(0, 200)).Str(list[i].text.substr(0, 200)).U64(bits);
            items.U32(list[i].steps).U32(list[i].readOnly ? 1 : 0);
          }
          reply.U32(static_cast<uint32_t>(list.size())).U32(n);
          reply.Raw(items.Bytes().data() + sizeof(THeader), items.Bytes().size() - sizeof(THeader));
          return true;
        });
      }
      case TMsg::ListPrograms:
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string& error, TWriter& reply) {
          if (!loaded_.load()) {
            error = "no effect is loaded";
            return false;
          }
          const auto list = host_->Programs();
          // What fits half a message; a longer list is cut (nobody scrolls that far).
          auto strings = [&](const std::vector<std::string>& items) {
            TWriter part(TMsg::Reply, 0);
            uint32_t n = 0;
            for (; n < items.size() && reply.Bytes().size() + part.Bytes().size() < kMaxMessage / 2; ++n) {
              part.Str(items[n].substr(0, 4096));
            }
            reply.U32(n).Raw(part.Bytes().data() + sizeof(THeader), part.Bytes().size() - sizeof(THeader));
          };
          reply.I32(list.current).Str(list.userPresetFolder.substr(0, 4096));
          strings(list.names);
          strings(list.presetFiles);
          return true;
        });
      case TMsg::ListInFile: {
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string& error, TWriter& reply) {
          if (!loaded_.load()) {
            error = "no effect is loaded";
            return false;
          }
          const auto list = host_->PluginsInFile();
          const auto n = static_cast<uint32_t>(std::min<size_t>(list.size(), 256));
          reply.U32(n);
          for (uint32_t i = 0; i < n; ++i) reply.Str(list[i].id).Str(list[i].name);
          return true;
        });
      }
      case TMsg::EditorQuery: {
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string&, TWriter& reply) {
          reply.U32(loaded_.load() && EditorAvailable() ? 1 : 0);
          return true;
        });
      }
      case TMsg::SelectProgram: {
        const uint32_t index = r->U32();
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string& error, TWriter&) {
          if (!loaded_.load()) {
            error = "no effect is loaded";
            return false;
          }
          return host_->SelectProgram(static_cast<int>(std::min<uint32_t>(index, INT32_MAX)), error);
        });
      }
      case TMsg::SetParam: {
        const uint32_t index = r->U32();
        const uint64_t bits = r->U64();
        const std::string text = r->Str();
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string& error, TWriter&) {
          double normalized;
          std::memcpy(&normalized, &bits, sizeof normalized);
          if (!loaded_.load() || !(normalized >= 0.0 && normalized <= 1.0)) {
            error = "no such value";
            return false;
          }
          if (index >= host_->ListParameters().size()) {
            error = "no such parameter";
            return false;
          }
          return text.empty() ? host_->SetParameterValue(index, normalized, error) : host_->SetParameterText(index, text, error);
        });
      }
      case TMsg::SetBypass: {
        const uint32_t on = r->U32();
        if (!r->Done()) return loop_.Quit();
        return Answer(r->Id(), [&](std::string&, TWriter&) {
          if (vst2_) vst2_->SetBypass(on != 0);
          return true;
        });
      }
      case TMsg::Key: {
        TNativeKeyEvent key;
        key.key = static_cast<TNativeKey>(r->U16());
        key.modifiers = r->U32();
        key.down = r->U32() != 0;
        key.text = r->Str16();
        if (!r->Done()) return loop_.Quit();
        if (auto* w = windows_.current; w && w->OnKey) w->OnKey(key);
        return;
      }
      case TMsg::Wheel: {
        const int32_t delta = r->I32();
        if (!r->Done()) return loop_.Quit();
        if (auto* w = windows_.current; w && w->OnWheel) w->OnWheel(delta);
        return;
      }
      case TMsg::Activate: {
        const uint32_t active = r->U32();
        if (!r->Done()) return loop_.Quit();
        if (auto* w = windows_.current) {
          if (active && w->OnActivate) w->OnActivate();
          if (!active && w->OnDeactivate) w->OnDeactivate();
        }
        return;
      }
      case TMsg::EditorResize: {
        int32_t width = r->I32(), height = r->I32();
        if (!r->Done() || !PlausibleWindowSize(width, height)) return loop_.Quit();
        return Answer(r->Id(), [&](std::string&, TWriter& reply) {
          if (auto* w = windows_.current; w && w->OnCanResize) {
            w->OnCanResize(width, height);
            w->width_ = ClampEditorSide(width);
            w->height_ = ClampEditorSide(height);
          }
          reply.I32(ClampEditorSide(width)).I32(ClampEditorSide(height));
          return true;
        });
      }
      case TMsg::RealTime: {
        const uint32_t on = r->U32();
        if (!r->Done()) return loop_.Quit();
        if (host_) host_->SetRealTime((on & 1) != 0);
        realtimeScheduling_ = (on & 2) != 0;
        return;
      }
      case TMsg::Quit:
      default:
        return loop_.Quit();
    }
  }

  // [audio-thread] Serves the shared region until the process ends.
  [[noreturn]] void ServeAudio() {
    const TAudioThreadMark audioThread;
    TRealtimeThread scheduling(TRealtimeThread::TRole::Audio, "qx-effect-audio");
    // The region starts at zero and the first request is 1, however late this thread starts:
    // reading the counter here instead could take that first request for one already served.
    uint32_t last = 0;
    auto answered = std::chrono::steady_clock::now();
    bool backToBack = false;
    for (;;) {
      // Rendering, the next block follows within microseconds: it is waited for awake a
      // moment, which saves a sleeping thread's wake-up. In real time blocks are far apart
      // and this process sleeps between them.
      if (backToBack) {
        while (shared_.request.load(std::memory_order_acquire) == last &&
               std::chrono::steady_clock::now() - answered < std::chrono::microseconds(100)) {
          __builtin_ia32_pause();
        }
      }
      const uint32_t request = shared_.request.load(std::memory_order_acquire);
      if (request == last) {
        FutexWait(shared_.request, last, -1);
        continue;
      }
      backToBack = std::chrono::steady_clock::now() - answered < std::chrono::milliseconds(1);
      last = request;
      scheduling.Live(realtimeScheduling_.load(std::memory_order_relaxed));
      const bool played = Audio(static_cast<TAudioCommand>(shared_.command));
      if (!played && host_ && host_->Faulting()) {
        std::snprintf(shared_.refusal, sizeof shared_.refusal, "%s", host_->FaultText());
        shared_.answer = kAnswerRefused;
      } else {
        shared_.answer = played ? kAnswerPlayed : kAnswerDry;
      }
      shared_.done.store(request, std::memory_order_release);
      FutexWake(shared_.done);
      answered = std::chrono::steady_clock::now();
    }
  }

  void Close() {
    if (host_) host_->Editor().Hide();
  }

 private:
  template <class Step>
  void Answer(uint32_t id, Step step) {
    TWriter extra(TMsg::Reply, id);
    std::string error;
    errors_.clear();
    const bool ok = step(error, extra);
    if (error.empty() && !ok && !errors_.empty()) error = errors_.front();
    if (error.empty() && !ok) error = "The plug-in refused.";
    TWriter reply(TMsg::Reply, id);
    reply.U32(ok ? 1 : 0).Str(ok ? std::string() : error);
    // The step's own fields follow ok and error.
    const auto& tail = extra.Bytes();
    reply.Raw(tail.data() + sizeof(THeader), tail.size() - sizeof(THeader));
    SendMessage(kSocketFd, reply);
  }

  bool Load(uint32_t kind, uint32_t block, uint32_t rate, const std::string& path, const std::string& id,
            std::string& error) {
    if (host_) {
      error = "An effect is loaded already.";
      return false;
    }
    const TPluginFormat* format = nullptr;
    for (const auto& f : PluginFormats()) {
      if (f.kind == kind) format = &f;
    }
    if (format) host_ = CreateEffectHost(*format, "EffectHost", block);
    if (!host_) {
      error = "No plug-in format of kind " + std::to_string(kind) + " is known.";
      return false;
    }
    // What is not a number goes back as it is (`out` may hold NaN): the program silences and
    // counts what it gives out.
    host_->SetPassNonFinite(true);
    vst2_ = dynamic_cast<TALVSTHost*>(host_.get());
    // Errors while loading are the answer's; later ones go to the program as they come.
    host_->OnError = [this](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
      handled = true;
      if (!loaded_) {
        errors_.push_back(text);
        return;
      }
      TWriter m(TMsg::Error, 0);
      m.Str(text);
      SendMessage(kSocketFd, m);
    };
    // An editor that closes itself (its own window closed, or it asked to) is told to the
    // program, whose window or record of it goes too.
    host_->Editor().OnUserClosed = [] {
      TWriter m(TMsg::EditorClosed, 0);
      SendMessage(kSocketFd, m);
    };
    Connect(feed_, host_->InputPin(0));
    Connect(host_->OutputPin(0), taker_.in);
    host_->SetEnabled(true);
    host_->SetPluginId(id);
    host_->SetStreamRate(rate);
    host_->SetFileName(path);
    const bool opened = host_->Open();
    if (opened) name_ = host_->EffectName();
    if (!opened) {
      error = !errors_.empty() ? errors_.front() : host_->LoadError();
      if (error.empty()) error = "The plug-in could not be opened.";
      return false;
    }
    if (name_.empty()) name_ = fs::path(path).stem().string();
    // Published last: the audio thread sees a host only once everything above is done.
    loaded_.store(true, std::memory_order_release);
    return true;
  }

  uint32_t BlockFrames() const {
    return static_cast<const TALMultiInputComponent*>(host_.get())->GetOutputBufferSize();
  }
  bool EditorAvailable() { return host_->Editor().Available(); }

  // [audio-thread]
  bool Audio(TAudioCommand command) {
    if (!loaded_.load(std::memory_order_acquire)) return false;
    switch (command) {
      case TAudioCommand::Start: {
        const auto format = TALWaveFormatExtensible::FromBytes(std::span<const uint8_t>(shared_.format));
        if (!format || format->BlockAlign() == 0 ||
            size_t{kMaxBlockFrames} * format->BlockAlign() > kMaxBlockBytes) {
          return false;
        }
        if (streaming_) feed_.Stop();
        block_ = IALAudioBuffer::Create(*format, kMaxBlockFrames);
        taker_.last = host_->LatencySamples();
        TOWStartWaveOperation start(*format);
        feed_.Notify(start);
        streaming_ = true;
        return true;
      }
      case TAudioCommand::Process: {
        const uint32_t frames = shared_.frames;
        if (!streaming_ || !block_ || frames == 0 || frames > kMaxBlockFrames) return false;
        block_->SetFrames(frames);
        std::memcpy(block_->Write(), shared_.in, block_->ByteSize());
        taker_.produced = 0;
        taker_.host = host_.get();
        taker_.align = block_->Format().BlockAlign();
        taker_.changeFrom = 0;
        taker_.before = taker_.last;
        feed_.SubmitBuffer(block_);
        // A request short of whole blocks is the stream's last block: what the host holds of
        // it is processed now (short, or padded for a plug-in that needs whole blocks), while
        // the tail that may follow comes as whole blocks.
        if (frames % BlockFrames() != 0) host_->ProcessHeld();
        shared_.latency = host_->LatencySamples();
        shared_.latencyFrom = taker_.changeFrom;
        shared_.latencyBefore = taker_.before;
        shared_.tail = host_->TailSamples();
        return taker_.produced == block_->ByteSize();
      }
      case TAudioCommand::Stop:
        if (streaming_) feed_.Stop();
        streaming_ = false;
        return true;
      default:
        return false;
    }
  }

  TSharedAudio& shared_;
  std::atomic<bool> realtimeScheduling_{false};  // [ui-thread] set, [audio-thread] read
  TSLMainLoop& loop_;
  TForeignWindowFactory windows_;
  TSLComponent feeder_{"EffectInput"};
  TOWSourcePin feed_{&feeder_, "out", TOWPinDataType::Audio, nullptr};
  TOutputTaker taker_;
  std::unique_ptr<TALVSTBasicHost> host_;
  TALVSTHost* vst2_ = nullptr;  // the same host when it is a VST 2 one (bypass is its own)
  std::string name_;
  std::atomic<bool> loaded_{false};
  std::vector<std::string> errors_;
  TALAudioBufferRef block_;
  bool streaming_ = false;
};

}  // namespace

int main() {
  SurviveXErrors();
  // This process goes with the program, however the program ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  struct stat st {};
  if (fstat(kSharedFd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(TSharedAudio)) {
    std::fprintf(stderr, "quillmox-effect: started without its shared audio region\n");
    return 2;
  }
  void* map = mmap(nullptr, sizeof(TSharedAudio), PROT_READ | PROT_WRITE, MAP_SHARED, kSharedFd, 0);
  if (map == MAP_FAILED) return 2;
  auto& shared = *static_cast<TSharedAudio*>(map);
  TSLRealtime::LockMemory(map, sizeof(TSharedAudio));
  // A plug-in whose real-time thread runs on without a pause ends this process, which the
  // program then reports as hung.
  TSLRealtime::ExitOnRunaway();

  TSLMainLoop loop;
  TEffectProcess effect(shared, loop);
  std::thread reader([&loop, &effect] {
    std::vector<uint8_t> packet;
    for (;;) {
      const ssize_t n = ReceivePacket(kSocketFd, packet);
      if (n <= 0) {
        loop.Quit();
        return;
      }
      MainThreadExecute(nullptr, false, [&effect, packet] { effect.Handle(packet); });
    }
  });
  reader.detach();
  std::thread([&effect] { effect.ServeAudio(); }).detach();
  loop.Run();
  effect.Close();
  // The plug-in's module is not unloaded: the process ends here, and a plug-in that hangs or
  // crashes while unloading would only delay that.
  std::fflush(nullptr);
  _exit(0);
}
