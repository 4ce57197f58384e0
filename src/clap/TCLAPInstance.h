#pragma once

// One CLAP plug-in instance with the host record it was made with, and the module it comes
// from; shared by the host's files.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClapInterface.h"
#include "TSLClockGenerator.h"

namespace qx {

class TALCLAPHost;

// A loaded .clap file: its entry initialised once, deinitialised before the library goes.
// Instances of the same file share it.
struct TCLAPModule {
  void* handle = nullptr;
  const clap::PluginEntry* entry = nullptr;
  const clap::PluginFactory* factory = nullptr;
  std::string path;
  ~TCLAPModule();
  // [ui-thread] The module of `path`, loaded or already in use; nullptr with the reason.
  static std::shared_ptr<TCLAPModule> Get(const std::string& path, std::string& error);
};

// The threads the interface names, as the host answers thread-check: the UI thread is the main
// thread; the audio thread is the thread in one of the host's processing calls (or the UI
// thread while it flushes or stops an instance that no stream runs).
struct TCLAPThreads {
  static bool InAudioCall();
  class TAudioCall {
   public:
    TAudioCall();
    ~TAudioCall();
    TAudioCall(const TAudioCall&) = delete;
    TAudioCall& operator=(const TAudioCall&) = delete;

   private:
    bool FWas;
  };
};

struct TCLAPInstance {
  TCLAPInstance(TALCLAPHost* owner, bool twin);
  ~TCLAPInstance();
  TCLAPInstance(const TCLAPInstance&) = delete;
  TCLAPInstance& operator=(const TCLAPInstance&) = delete;

  TALCLAPHost* owner;
  bool twin;
  clap::Host host{};
  const clap::Plugin* plugin = nullptr;
  const clap::PluginParams* params = nullptr;
  const clap::PluginAudioPorts* audioPorts = nullptr;
  const clap::PluginAudioPortsConfig* portsConfig = nullptr;
  const clap::PluginLatency* latency = nullptr;
  const clap::PluginState* state = nullptr;
  const clap::PluginGui* gui = nullptr;
  const clap::PluginTimerSupport* timerSupport = nullptr;
  const clap::PluginPosixFdSupport* fdSupport = nullptr;
  const clap::PluginRender* render = nullptr;
  const clap::PluginTail* tail = nullptr;
  // Where it is in its life cycle (each step once, in order).
  bool initialised = false, active = false, processing = false;

  // Its audio ports: channel counts by port, the main port's index (-1: none).
  std::vector<uint32_t> inChannels, outChannels;
  int mainIn = -1, mainOut = -1;
  // Buffers for a block: one per channel of every port.
  std::vector<std::vector<float>> inData, outData;
  std::vector<float*> inPointers, outPointers;
  std::vector<clap::AudioBuffer> inBuffers, outBuffers;

  // [ui-thread] Life cycle steps; each says whether the plug-in agreed.
  bool Init();
  void ReadExtensions();
  bool ReadPorts(std::string& error);
  void MakeBuffers(uint32_t frames);
  bool Activate(double rate, uint32_t maxFrames);
  void Deactivate();
  // [audio-thread]
  bool StartProcessing();
  void StopProcessing();

  // [any-thread] Requests of the plug-in, served on the UI thread.
  void PostRefresh();
  enum class TGuiRequest { Resize, Show, Hide, Closed, Destroyed };
  void PostGui(TGuiRequest what, uint32_t width, uint32_t height);

  // Timers and descriptors the plug-in registered, served on the UI thread.
  struct TTimer {
    TSLClockGenerator clock;
    std::atomic<bool> pending{false};
  };
  std::map<clap::Id, std::unique_ptr<TTimer>> timers;
  clap::Id nextTimer = 1;
  bool RegisterTimer(uint32_t periodMs, clap::Id* id);
  bool UnregisterTimer(clap::Id id);
  // Descriptors: watched by a thread of their own, what happened handed to the UI thread; the
  // watch waits for the plug-in to have heard it before it looks again.
  std::mutex fdLock;
  std::map<int, uint32_t> fds;
  int wake[2] = {-1, -1};
  std::thread fdWatch;
  std::atomic<bool> fdStop{false};
  std::atomic<bool> fdHeard{true};
  bool RegisterFd(int fd, uint32_t flags);
  bool ModifyFd(int fd, uint32_t flags);
  bool UnregisterFd(int fd);
  void StopWatching();
  void Watch();
  std::atomic<bool> callbackPending{false};
};

}  // namespace qx
