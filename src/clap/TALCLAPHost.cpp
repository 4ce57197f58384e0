#include "TALCLAPHost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "LowerCase.h"
#include "MainThreadExecute.h"
#include "SafeFiles.h"
#include "TCLAPInstance.h"
#include "TFloatGuard.h"

namespace qx {

// ---- the module ----

TCLAPModule::~TCLAPModule() {
  if (entry && entry->deinit) {
    TFloatGuard fp;
    entry->deinit();
  }
  if (handle) dlclose(handle);
}

std::shared_ptr<TCLAPModule> TCLAPModule::Get(const std::string& path, std::string& error) {
  static std::map<std::string, std::weak_ptr<TCLAPModule>> loaded;
  if (auto m = loaded[path].lock()) return m;
  auto m = std::make_shared<TCLAPModule>();
  m->path = path;
  m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle) {
    const char* why = dlerror();
    error = "The CLAP file " + path + " could not be loaded: " + (why ? why : "unknown error");
    return nullptr;
  }
  const auto* entry = static_cast<const clap::PluginEntry*>(dlsym(m->handle, clap::kEntrySymbol));
  if (!entry) {
    error = "The file " + path + " is not a CLAP plug-in (it has no clap_entry).";
    return nullptr;
  }
  if (!clap::Compatible(entry->clap_version)) {
    error = "The CLAP file " + path + " is made for CLAP " + std::to_string(entry->clap_version.major) + "." +
            std::to_string(entry->clap_version.minor) + ", which this host does not know.";
    return nullptr;
  }
  {
    TFloatGuard fp;
    if (!entry->init || !entry->init(path.c_str())) {
      error = "The CLAP file " + path + " refused to start (its entry's init failed).";
      return nullptr;
    }
  }
  m->entry = entry;  // from here on deinit is due
  m->factory = entry->get_factory ? static_cast<const clap::PluginFactory*>(entry->get_factory(clap::kPluginFactoryId))
                                  : nullptr;
  if (!m->factory || !m->factory->get_plugin_count || !m->factory->get_plugin_descriptor || !m->factory->create_plugin) {
    error = "The CLAP file " + path + " has no plug-in factory.";
    return nullptr;
  }
  loaded[path] = m;
  return m;
}

// ---- threads ----

namespace {
thread_local bool tInAudioCall = false;

bool HasFeature(const clap::PluginDescriptor* d, const char* feature) {
  for (const char* const* f = d ? d->features : nullptr; f && *f; ++f) {
    if (!std::strcmp(*f, feature)) return true;
  }
  return false;
}

bool IsEffect(const clap::PluginDescriptor* d) {
  return !HasFeature(d, clap::kFeatureInstrument) &&
         (HasFeature(d, clap::kFeatureAudioEffect) || HasFeature(d, clap::kFeatureAnalyzer));
}

std::string Text(const char* s) { return s ? s : ""; }

std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

TCLAPInstance* Of(const clap::Host* h) { return static_cast<TCLAPInstance*>(h->host_data); }

// A call the interface allows only on the main thread, made on another: not done, and said.
bool OnMainThread(const clap::Host* h, const char* what) {
  if (IsMainThread()) return true;
  const auto* d = Of(h)->plugin ? Of(h)->plugin->desc : nullptr;
  std::fprintf(stderr, "Quillmox: the CLAP plug-in %s called %s outside the main thread; it was not done.\n",
               d && d->id ? d->id : "?", what);
  return false;
}
}  // namespace

bool TCLAPThreads::InAudioCall() { return tInAudioCall; }
TCLAPThreads::TAudioCall::TAudioCall() : FWas(tInAudioCall) { tInAudioCall = true; }
TCLAPThreads::TAudioCall::~TAudioCall() { tInAudioCall = FWas; }

// ---- the host records the plug-in sees ----

namespace {

const clap::HostThreadCheck kThreadCheck{
    [](const clap::Host*) { return IsMainThread(); },
    [](const clap::Host*) { return TCLAPThreads::InAudioCall(); },
};

const clap::HostLog kLog{[](const clap::Host* h, int32_t severity, const char* message) {
  if (severity < clap::kLogWarning || !message) return;
  const auto* d = Of(h)->plugin ? Of(h)->plugin->desc : nullptr;
  std::fprintf(stderr, "Quillmox: the CLAP plug-in %s says: %s\n", d && d->id ? d->id : "?", message);
}};

const clap::HostParams kParams{
    [](const clap::Host* h, uint32_t) {
      if (OnMainThread(h, "params.rescan") && !Of(h)->twin) Of(h)->PostRefresh();
    },
    [](const clap::Host*, clap::Id, uint32_t) {},
    [](const clap::Host* h) {
      if (!Of(h)->processing) Of(h)->PostRefresh();  // else the next block flushes
    },
};

const clap::HostState kState{[](const clap::Host*) {}};
const clap::HostLatency kLatency{[](const clap::Host* h) { OnMainThread(h, "latency.changed"); }};
const clap::HostTail kTail{[](const clap::Host*) {}};
const clap::HostAudioPorts kAudioPorts{
    [](const clap::Host*, uint32_t) { return false; },
    [](const clap::Host* h, uint32_t) { OnMainThread(h, "audio-ports.rescan"); },
};
const clap::HostAudioPortsConfig kPortsConfig{[](const clap::Host* h) { OnMainThread(h, "audio-ports-config.rescan"); }};

const clap::HostGui kGui{
    [](const clap::Host*) {},
    [](const clap::Host* h, uint32_t width, uint32_t height) {
      Of(h)->PostGui(TCLAPInstance::TGuiRequest::Resize, width, height);
      return true;
    },
    [](const clap::Host* h) {
      Of(h)->PostGui(TCLAPInstance::TGuiRequest::Show, 0, 0);
      return true;
    },
    [](const clap::Host* h) {
      Of(h)->PostGui(TCLAPInstance::TGuiRequest::Hide, 0, 0);
      return true;
    },
    [](const clap::Host* h, bool destroyed) {
      Of(h)->PostGui(destroyed ? TCLAPInstance::TGuiRequest::Destroyed : TCLAPInstance::TGuiRequest::Closed, 0, 0);
    },
};

const clap::HostTimerSupport kTimers{
    [](const clap::Host* h, uint32_t periodMs, clap::Id* id) {
      return OnMainThread(h, "timer-support.register_timer") && Of(h)->RegisterTimer(periodMs, id);
    },
    [](const clap::Host* h, clap::Id id) {
      return OnMainThread(h, "timer-support.unregister_timer") && Of(h)->UnregisterTimer(id);
    },
};

const clap::HostPosixFdSupport kFds{
    [](const clap::Host* h, int fd, uint32_t flags) {
      return OnMainThread(h, "posix-fd-support.register_fd") && Of(h)->RegisterFd(fd, flags);
    },
    [](const clap::Host* h, int fd, uint32_t flags) {
      return OnMainThread(h, "posix-fd-support.modify_fd") && Of(h)->ModifyFd(fd, flags);
    },
    [](const clap::Host* h, int fd) { return OnMainThread(h, "posix-fd-support.unregister_fd") && Of(h)->UnregisterFd(fd); },
};

const void* HostExtension(const clap::Host*, const char* id) {
  if (!id) return nullptr;
  const std::pair<const char*, const void*> known[] = {
      {clap::kExtThreadCheck, &kThreadCheck}, {clap::kExtLog, &kLog},
      {clap::kExtParams, &kParams},           {clap::kExtState, &kState},
      {clap::kExtLatency, &kLatency},         {clap::kExtTail, &kTail},
      {clap::kExtAudioPorts, &kAudioPorts},   {clap::kExtAudioPortsConfig, &kPortsConfig},
      {clap::kExtGui, &kGui},                 {clap::kExtTimerSupport, &kTimers},
      {clap::kExtPosixFdSupport, &kFds},
  };
  for (const auto& [name, table] : known) {
    if (!std::strcmp(id, name)) return table;
  }
  return nullptr;
}

}  // namespace

// ---- one instance ----

TCLAPInstance::TCLAPInstance(TALCLAPHost* o, bool t) : owner(o), twin(t) {
  host.clap_version = clap::kHostVersion;
  host.host_data = this;
  host.name = "Quillmox";
  host.vendor = "Quillmox";
  host.url = "";
  host.version = "1.0";
  host.get_extension = &HostExtension;
  host.request_restart = [](const clap::Host* h) {
    TALCLAPHost* owner = Of(h)->owner;
    owner->FRestartWanted = true;
    MainThreadExecute(owner, true, [owner] { owner->RestartWhenIdle(); });
  };
  host.request_process = [](const clap::Host*) {};  // every block is processed anyway
  host.request_callback = [](const clap::Host* h) {
    TCLAPInstance* in = Of(h);
    if (in->callbackPending.exchange(true)) return;
    TALCLAPHost* owner = in->owner;
    MainThreadExecute(owner, true, [owner, in] { owner->OnMainThreadWanted(in); });
  };
}

TCLAPInstance::~TCLAPInstance() {
  StopWatching();
  for (auto& [id, t] : timers) t->clock.Stop();
  if (!plugin) return;
  TFloatGuard fp;
  if (processing) StopProcessing();
  if (active) Deactivate();
  timers.clear();
  plugin->destroy(plugin);
}

bool TCLAPInstance::Init() {
  TFloatGuard fp;
  initialised = plugin->init(plugin);
  return initialised;
}

void TCLAPInstance::ReadExtensions() {
  auto ext = [this](const char* id) { return plugin->get_extension ? plugin->get_extension(plugin, id) : nullptr; };
  params = static_cast<const clap::PluginParams*>(ext(clap::kExtParams));
  audioPorts = static_cast<const clap::PluginAudioPorts*>(ext(clap::kExtAudioPorts));
  portsConfig = static_cast<const clap::PluginAudioPortsConfig*>(ext(clap::kExtAudioPortsConfig));
  latency = static_cast<const clap::PluginLatency*>(ext(clap::kExtLatency));
  state = static_cast<const clap::PluginState*>(ext(clap::kExtState));
  gui = static_cast<const clap::PluginGui*>(ext(clap::kExtGui));
  timerSupport = static_cast<const clap::PluginTimerSupport*>(ext(clap::kExtTimerSupport));
  fdSupport = static_cast<const clap::PluginPosixFdSupport*>(ext(clap::kExtPosixFdSupport));
  render = static_cast<const clap::PluginRender*>(ext(clap::kExtRender));
  tail = static_cast<const clap::PluginTail*>(ext(clap::kExtTail));
}

bool TCLAPInstance::ReadPorts(std::string& error) {
  inChannels.clear();
  outChannels.clear();
  mainIn = mainOut = -1;
  if (!audioPorts || !audioPorts->count || !audioPorts->get) {
    error = "it has no audio ports";
    return false;
  }
  // A stereo configuration where it offers one, else a mono one (run twice on a stereo stream).
  if (portsConfig && portsConfig->count && portsConfig->get && portsConfig->select) {
    clap::Id stereo = clap::kInvalidId, mono = clap::kInvalidId;
    for (uint32_t i = 0, n = portsConfig->count(plugin); i < n && i < 256; ++i) {
      clap::AudioPortsConfig c{};
      if (!portsConfig->get(plugin, i, &c) || !c.has_main_input || !c.has_main_output) continue;
      if (c.main_input_channel_count == 2 && c.main_output_channel_count == 2 && stereo == clap::kInvalidId) stereo = c.id;
      if (c.main_input_channel_count == 1 && c.main_output_channel_count == 1 && mono == clap::kInvalidId) mono = c.id;
    }
    if (stereo != clap::kInvalidId || mono != clap::kInvalidId) portsConfig->select(plugin, stereo != clap::kInvalidId ? stereo : mono);
  }
  for (bool input : {true, false}) {
    auto& channels = input ? inChannels : outChannels;
    int& main = input ? mainIn : mainOut;
    for (uint32_t i = 0, n = audioPorts->count(plugin, input); i < n && i < 64; ++i) {
      clap::AudioPortInfo info{};
      if (!audioPorts->get(plugin, i, input, &info)) {
        error = "it did not describe its audio port " + std::to_string(i);
        return false;
      }
      channels.push_back(std::min<uint32_t>(info.channel_count, 64));
      if ((info.flags & clap::kAudioPortIsMain) && main < 0) main = static_cast<int>(i);
    }
    if (main < 0 && !channels.empty()) main = 0;
  }
  if (mainIn < 0 || inChannels[static_cast<size_t>(mainIn)] == 0) {
    error = "it is not an effect: it has no audio input";
    return false;
  }
  if (mainOut < 0 || outChannels[static_cast<size_t>(mainOut)] == 0) {
    error = "it is not an effect: it has no audio output";
    return false;
  }
  return true;
}

void TCLAPInstance::MakeBuffers(uint32_t frames) {
  auto make = [frames](const std::vector<uint32_t>& channels, std::vector<std::vector<float>>& data,
                       std::vector<float*>& pointers, std::vector<clap::AudioBuffer>& buffers) {
    size_t total = 0;
    for (uint32_t c : channels) total += c;
    data.assign(total, std::vector<float>(frames, 0.0f));
    pointers.resize(total);
    for (size_t k = 0; k < total; ++k) pointers[k] = data[k].data();
    buffers.assign(channels.size(), {});
    size_t at = 0;
    for (size_t p = 0; p < channels.size(); ++p) {
      buffers[p].data32 = pointers.data() + at;
      buffers[p].channel_count = channels[p];
      at += channels[p];
    }
  };
  make(inChannels, inData, inPointers, inBuffers);
  make(outChannels, outData, outPointers, outBuffers);
}

bool TCLAPInstance::Activate(double rate, uint32_t maxFrames) {
  TFloatGuard fp;
  active = plugin->activate(plugin, rate, 1, maxFrames);
  return active;
}

void TCLAPInstance::Deactivate() {
  TFloatGuard fp;
  plugin->deactivate(plugin);
  active = false;
}

bool TCLAPInstance::StartProcessing() {
  processing = plugin->start_processing ? plugin->start_processing(plugin) : true;
  return processing;
}

void TCLAPInstance::StopProcessing() {
  if (plugin->stop_processing) plugin->stop_processing(plugin);
  processing = false;
}

void TCLAPInstance::PostRefresh() {
  // The plug-in asked for a flush, or changed its values (a preset of its own).
  TALCLAPHost* o = owner;
  MainThreadExecute(o, true, [o] {
    if (!o->Opened()) return;
    o->FlushWhileIdle();
    o->RefreshValues();
  });
}

void TCLAPInstance::PostGui(TGuiRequest what, uint32_t width, uint32_t height) {
  if (twin) return;  // the editor is the main instance's
  TALCLAPHost* o = owner;
  MainThreadExecute(o, !IsMainThread() || what != TGuiRequest::Resize, [o, what, width, height] {
    switch (what) {
      case TGuiRequest::Resize:
        return o->FEditor.RequestResize(width, height);
      case TGuiRequest::Show:
        o->FEditor.Show();
        return;
      case TGuiRequest::Hide:
        return o->FEditor.Hide();
      case TGuiRequest::Closed:
      case TGuiRequest::Destroyed:
        return o->FEditor.Closed(what == TGuiRequest::Destroyed);
    }
  });
}

bool TCLAPInstance::RegisterTimer(uint32_t periodMs, clap::Id* id) {
  // Asked for in init, before the host read the plug-in's extensions.
  if (!timerSupport) ReadExtensions();
  if (!id || !timerSupport || !timerSupport->on_timer) return false;
  const clap::Id timer = nextTimer++;
  auto t = std::make_unique<TTimer>();
  t->clock.SetPeriod(int64_t{std::max<uint32_t>(periodMs, 1)} * 10000);
  TTimer* raw = t.get();
  t->clock.OnTick = [this, raw, timer](uint64_t) {
    if (raw->pending.exchange(true)) return;  // one tick waits at a time
    MainThreadExecute(owner, true, [this, timer] {
      const auto it = timers.find(timer);
      if (it == timers.end()) return;
      it->second->pending = false;
      TFloatGuard fp;
      timerSupport->on_timer(plugin, timer);
    });
  };
  t->clock.Start();
  timers.emplace(timer, std::move(t));
  *id = timer;
  return true;
}

bool TCLAPInstance::UnregisterTimer(clap::Id id) {
  const auto it = timers.find(id);
  if (it == timers.end()) return false;
  it->second->clock.Stop();
  timers.erase(it);
  return true;
}

bool TCLAPInstance::RegisterFd(int fd, uint32_t flags) {
  if (!fdSupport) ReadExtensions();
  if (fd < 0 || !fdSupport || !fdSupport->on_fd) return false;
  {
    const std::lock_guard<std::mutex> lock(fdLock);
    if (fds.count(fd)) return false;
    fds[fd] = flags;
  }
  if (!fdWatch.joinable()) {
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    fdStop = false;
    fdWatch = std::thread([this] { Watch(); });
  } else {
    const char c = 1;
    (void)!write(wake[1], &c, 1);
  }
  return true;
}

bool TCLAPInstance::ModifyFd(int fd, uint32_t flags) {
  const std::lock_guard<std::mutex> lock(fdLock);
  const auto it = fds.find(fd);
  if (it == fds.end()) return false;
  it->second = flags;
  const char c = 1;
  (void)!write(wake[1], &c, 1);
  return true;
}

bool TCLAPInstance::UnregisterFd(int fd) {
  const std::lock_guard<std::mutex> lock(fdLock);
  if (!fds.erase(fd)) return false;
  const char c = 1;
  (void)!write(wake[1], &c, 1);
  return true;
}

void TCLAPInstance::StopWatching() {
  if (fdWatch.joinable()) {
    fdStop = true;
    const char c = 1;
    (void)!write(wake[1], &c, 1);
    fdWatch.join();
  }
  for (int& fd : wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void TCLAPInstance::Watch() {
  std::vector<pollfd> list;
  while (!fdStop) {
    list.assign(1, pollfd{wake[0], POLLIN, 0});
    {
      const std::lock_guard<std::mutex> lock(fdLock);
      for (const auto& [fd, flags] : fds) {
        short events = 0;
        if (flags & clap::kFdRead) events |= POLLIN;
        if (flags & clap::kFdWrite) events |= POLLOUT;
        list.push_back({fd, events, 0});
      }
    }
    // Until the plug-in heard the last report, only the wake-up is watched: the descriptors
    // are level-triggered and would report the same again and again.
    const nfds_t watched = fdHeard ? static_cast<nfds_t>(list.size()) : 1;
    if (poll(list.data(), watched, 500) < 0 && errno != EINTR) return;
    if (list[0].revents) {
      char drain[64];
      while (read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    std::vector<std::pair<int, uint32_t>> ready;
    for (nfds_t k = 1; k < watched; ++k) {
      uint32_t flags = 0;
      if (list[k].revents & POLLIN) flags |= clap::kFdRead;
      if (list[k].revents & POLLOUT) flags |= clap::kFdWrite;
      if (list[k].revents & (POLLERR | POLLHUP | POLLNVAL)) flags |= clap::kFdError;
      if (flags) ready.emplace_back(list[k].fd, flags);
    }
    if (ready.empty()) continue;
    fdHeard = false;
    MainThreadExecute(owner, true, [this, ready] {
      for (const auto& [fd, flags] : ready) {
        {
          const std::lock_guard<std::mutex> lock(fdLock);
          if (!fds.count(fd)) continue;
        }
        TFloatGuard fp;
        fdSupport->on_fd(plugin, fd, flags);
      }
      fdHeard = true;
      const char c = 1;
      (void)!write(wake[1], &c, 1);
    });
  }
}

// ---- the host ----

TALCLAPHost::TALCLAPHost(std::string name) : TALVSTBasicHost(std::move(name)), FEvents() {
  FOutputBufferSize = kDefaultBlock;
  FEvents.reserve(kMaxEvents);
}

TALCLAPHost::~TALCLAPHost() {
  DisconnectPins();
  MainThreadCancel(this);
  Close();
}

void TALCLAPHost::SetFileName(const std::string& path) {
  QX_UI_THREAD();
  SetProperty(FFileName, path, [this] { FileNameChanged(); });
}

std::vector<TALVSTBasicHost::TPluginChoice> TALCLAPHost::PluginsInFile() {
  QX_UI_THREAD();
  std::vector<TPluginChoice> list;
  std::string error;
  const auto module = FModule ? FModule : TCLAPModule::Get(FileName(), error);
  if (!module) return list;
  for (uint32_t i = 0, n = module->factory->get_plugin_count(module->factory); i < n && i < 1024; ++i) {
    const clap::PluginDescriptor* d = module->factory->get_plugin_descriptor(module->factory, i);
    if (d && d->id) list.push_back({d->id, Text(d->name) + (HasFeature(d, clap::kFeatureInstrument) ? " (instrument)" : "")});
  }
  if (list.size() < 2) list.clear();  // a file of one
  return list;
}

std::unique_ptr<TCLAPInstance> TALCLAPHost::MakeInstance(bool twin) {
  auto in = std::make_unique<TCLAPInstance>(this, twin);
  const std::string what = "The CLAP plug-in " + FClapId;
  {
    TFloatGuard fp;
    in->plugin = FModule->factory->create_plugin(FModule->factory, &in->host, FClapId.c_str());
  }
  if (!in->plugin) {
    LoadFailed(what + " could not be made (its factory refused).");
    return nullptr;
  }
  if (!in->plugin->init || !in->plugin->destroy || !in->plugin->activate || !in->plugin->deactivate || !in->plugin->process) {
    in->plugin = nullptr;  // not a whole plug-in: nothing of it is called
    LoadFailed(what + " is not a whole CLAP plug-in (its record lacks a function).");
    return nullptr;
  }
  if (!in->Init()) {
    LoadFailed(what + " refused to start (init failed).");
    return nullptr;
  }
  in->ReadExtensions();
  std::string why;
  if (!in->ReadPorts(why)) {
    LoadFailed(what + " cannot be hosted: " + why + ".");
    return nullptr;
  }
  return in;
}

bool TALCLAPHost::Open() {
  QX_UI_THREAD();
  if (Opened()) return true;
  FLoadError.clear();
  std::string error;
  FModule = TCLAPModule::Get(FileName(), error);
  if (!FModule) return LoadFailed(error);
  const clap::PluginFactory* f = FModule->factory;
  FDescriptor = nullptr;
  for (uint32_t i = 0, n = f->get_plugin_count(f); i < n && i < 1024 && !FDescriptor; ++i) {
    const clap::PluginDescriptor* d = f->get_plugin_descriptor(f, i);
    if (!d || !d->id) continue;
    if (PluginId().empty() ? IsEffect(d) : (PluginId() == d->id || PluginId() == Text(d->name))) FDescriptor = d;
  }
  if (!FDescriptor) {
    FModule.reset();  // nothing of it is held
    return LoadFailed(PluginId().empty() ? "The CLAP file " + FileName() + " holds no audio effect."
                                         : "The CLAP file " + FileName() + " holds no plug-in \"" + PluginId() + "\".");
  }
  FClapId = FDescriptor->id;
  if (!IsEffect(FDescriptor)) {
    const bool instrument = HasFeature(FDescriptor, clap::kFeatureInstrument);
    FDescriptor = nullptr;
    FModule.reset();  // the descriptor goes with it
    return LoadFailed("The CLAP plug-in " + FClapId + " is " + (instrument ? "an instrument" : "not an audio effect") +
                      ", not an effect this host can run.");
  }
  FName = Text(FDescriptor->name);
  if (FName.empty()) FName = FClapId;
  FVendor = Text(FDescriptor->vendor);
  FCategory.clear();
  for (const char* const* x = FDescriptor->features; x && *x && FCategory.empty(); ++x) {
    if (std::strcmp(*x, clap::kFeatureAudioEffect) && std::strcmp(*x, "stereo") && std::strcmp(*x, "mono")) FCategory = *x;
  }
  if (FCategory.empty()) FCategory = clap::kFeatureAudioEffect;
  FMain = MakeInstance(false);
  if (!FMain) {
    FDescriptor = nullptr;
    FModule.reset();
    return false;
  }
  FMainIn = FMain->inChannels[static_cast<size_t>(FMain->mainIn)];
  FMainOut = FMain->outChannels[static_cast<size_t>(FMain->mainOut)];
  if (!ReadParams()) {
    Close();
    return false;
  }
  {
    TSLWriteSection out(FOutputLock);
    if (!SetUp(FRate > 0 ? FRate : 44100.0, 2)) {
      ReleaseInstances();
      FDescriptor = nullptr;
      FModule.reset();
      return false;
    }
  }
  FOpened = true;
  return true;
}

void TALCLAPHost::Close() {
  QX_UI_THREAD();
  FEditor.Release();
  {
    TSLWriteSection out(FOutputLock);
    FOpened = false;
    ReleaseInstances();
  }
  FModule.reset();
  FDescriptor = nullptr;
  FParams.clear();
  FParamIndex.clear();
  FValues.reset();
  FRate = 0;
  FChannels = 0;
  FPreparedOnUi = false;
  FLatency = 0;
  FChanges.Discard();
}

void TALCLAPHost::ReleaseInstances() {
  // An instance left processing by a stream that was cut short stops as if on the audio thread.
  const TCLAPThreads::TAudioCall audio;
  FTwin.reset();
  FMain.reset();
}

bool TALCLAPHost::ReadParams() {
  FParams.clear();
  FParamIndex.clear();
  const clap::PluginParams* p = FMain->params;
  if (p && p->count && p->get_info) {
    for (uint32_t i = 0, n = p->count(FMain->plugin); i < n && i < 100000; ++i) {
      clap::ParamInfo info{};
      if (!p->get_info(FMain->plugin, i, &info) || (info.flags & clap::kParamIsHidden)) continue;
      info.name[clap::kNameSize - 1] = '\0';
      TParam param;
      param.id = info.id;
      param.flags = info.flags;
      param.cookie = info.cookie;
      param.name = info.name;
      const bool finite = std::isfinite(info.min_value) && std::isfinite(info.max_value) && std::isfinite(info.default_value);
      param.min = finite ? info.min_value : 0;
      param.max = finite ? std::max(info.max_value, info.min_value) : 1;
      param.def = finite ? std::clamp(info.default_value, param.min, param.max) : 0;
      FParamIndex[param.id] = FParams.size();
      FParams.push_back(std::move(param));
    }
  }
  FValues = std::make_unique<std::atomic<double>[]>(FParams.size());
  for (size_t i = 0; i < FParams.size(); ++i) FValues[i] = FParams[i].def;
  RefreshValues();
  return true;
}

void TALCLAPHost::RefreshValues() {
  const clap::PluginParams* p = FMain ? FMain->params : nullptr;
  if (!p || !p->get_value) return;
  for (size_t i = 0; i < FParams.size(); ++i) {
    double v = 0;
    if (p->get_value(FMain->plugin, FParams[i].id, &v) && std::isfinite(v)) FValues[i] = v;
  }
}

bool TALCLAPHost::SetUp(double rate, unsigned channels) {
  const bool twin = MonoEffect() && channels >= 2;
  if (FMain && FMain->active && FRate == rate && (FTwin != nullptr) == twin) {
    FChannels = channels;
    return true;
  }
  // The same instance again at another rate (deactivated first); a twin made with the main
  // instance's state, or let go.
  if (FMain->active) FMain->Deactivate();
  if (FTwin && FTwin->active) FTwin->Deactivate();
  if (twin && !FTwin) {
    FTwin = MakeInstance(true);
    if (!FTwin) return false;
    // The twin starts from the main instance's settings: its state, or (a plug-in that keeps
    // none) every value, which the next block or flush gives both.
    TState state;
    std::string error;
    if (SaveState(state) && state.kind == TState::kPlugin) {
      LoadPluginState(*FTwin, state.bytes, error);
    } else {
      for (size_t i = 0; i < FParams.size(); ++i) QueueChange(i, FValues[i].load());
    }
  } else if (!twin) {
    FTwin.reset();
  }
  const uint32_t block = GetOutputBufferSize();
  for (TCLAPInstance* in : {FMain.get(), FTwin.get()}) {
    if (!in) continue;
    in->MakeBuffers(block);
    if (in->render && in->render->set) in->render->set(in->plugin, RealTime() ? clap::kRenderRealtime : clap::kRenderOffline);
    if (!in->Activate(rate, block)) {
      return LoadFailed("The CLAP plug-in " + FClapId + " refused to be activated at " + Number(rate) + " Hz.");
    }
  }
  FRate = rate;
  FChannels = channels;
  FLatency = FMain->latency && FMain->latency->get ? FMain->latency->get(FMain->plugin) : 0;
  if (FMain->tail && FMain->tail->get) {
    // The interface's largest value means a tail that never ends.
    const uint32_t tail = FMain->tail->get(FMain->plugin);
    FTail = tail >= 0x7FFFFFFFu ? kInfiniteTail : static_cast<int64_t>(tail);
  } else {
    FTail = kNoTail;
  }
  return true;
}

void TALCLAPHost::Prepare(const TALWaveFormatExtensible& format) {
  QX_UI_THREAD();
  if (!Open()) return;
  if (Running()) return;  // a running stream keeps its set-up
  TSLWriteSection out(FOutputLock);
  if (SetUp(format.SampleRate(), format.Channels())) FPreparedOnUi = true;
}

void TALCLAPHost::RestartWhenIdle() {
  QX_UI_THREAD();
  if (!Opened() || !FRestartWanted) return;
  if (Running()) return;  // done once the stream stops
  FRestartWanted = false;
  TSLWriteSection out(FOutputLock);
  const double rate = FRate;
  if (FMain->active) FMain->Deactivate();
  if (FTwin && FTwin->active) FTwin->Deactivate();
  if (!SetUp(rate, FChannels)) ProcessRefused("it could not be activated again after it asked for a restart");
}

void TALCLAPHost::OnMainThreadWanted(TCLAPInstance* in) {
  if (in != FMain.get() && in != FTwin.get()) return;  // gone meanwhile
  in->callbackPending = false;
  if (in->plugin->on_main_thread) {
    TFloatGuard fp;
    in->plugin->on_main_thread(in->plugin);
  }
}

void TALCLAPHost::SetRealTime(bool realTime) {
  TALVSTBasicHost::SetRealTime(realTime);
  if (!Opened()) return;
  TSLWriteSection out(FOutputLock);
  for (TCLAPInstance* in : {FMain.get(), FTwin.get()}) {
    if (in && in->render && in->render->set) in->render->set(in->plugin, realTime ? clap::kRenderRealtime : clap::kRenderOffline);
  }
}

TALVSTBasicHost::TEffectFacts TALCLAPHost::Facts() {
  TEffectFacts f;
  f.vendor = FVendor;
  f.category = FCategory;
  f.inputs = FMainIn;
  f.outputs = FMainOut;
  f.instrument = FDescriptor && HasFeature(FDescriptor, clap::kFeatureInstrument);
  if (FMain && FMain->latency) f.latency = FLatency.load();
  if (FDescriptor && FDescriptor->version) f.version = FDescriptor->version;
  return f;
}

// ---- parameters ----

std::vector<TALVSTBasicHost::TParameterInfo> TALCLAPHost::ListParameters() {
  QX_UI_THREAD();
  std::vector<TParameterInfo> list;
  const clap::PluginParams* p = FMain ? FMain->params : nullptr;
  for (size_t i = 0; i < FParams.size(); ++i) {
    const TParam& param = FParams[i];
    // A value the plug-in gives out is asked for now; one we set may still be on its way.
    double now = 0;
    if ((param.flags & clap::kParamIsReadonly) && p && p->get_value && p->get_value(FMain->plugin, param.id, &now) &&
        std::isfinite(now)) {
      FValues[i] = now;
    }
    const double v = FValues[i].load();
    TParameterInfo info;
    info.name = param.name;
    char text[256] = {};
    if (p && p->value_to_text && p->value_to_text(FMain->plugin, param.id, v, text, sizeof text)) {
      text[sizeof text - 1] = '\0';
      info.text = text;
    } else {
      info.text = Number(v);
    }
    const double range = param.max - param.min;
    info.normalized = range > 0 ? std::clamp((v - param.min) / range, 0.0, 1.0) : 0.0;
    if ((param.flags & clap::kParamIsStepped) && range >= 1 && range <= 128) info.steps = static_cast<uint32_t>(std::lround(range));
    info.readOnly = (param.flags & clap::kParamIsReadonly) != 0;
    list.push_back(std::move(info));
  }
  return list;
}

bool TALCLAPHost::SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) {
  QX_UI_THREAD();
  if (!Opened() || index >= FParams.size()) {
    error = "no such parameter";
    return false;
  }
  const TParam& param = FParams[index];
  if (param.flags & clap::kParamIsReadonly) {
    error = "\"" + param.name + "\" is a value the effect gives out; it cannot be set";
    return false;
  }
  double value = param.min + normalized * (param.max - param.min);
  if (param.flags & clap::kParamIsStepped) value = std::round(value);
  if (!text.empty()) {
    double parsed = 0;
    if (!ReadValue(index, text, parsed)) {
      error = "\"" + text + "\" is not a value of \"" + param.name + "\" (from " + ValueText(index, param.min) + " to " +
              ValueText(index, param.max) + ")";
      return false;
    }
    value = parsed;
  }
  if (!QueueChange(index, value)) {
    error = "too many changes are waiting for the effect";
    return false;
  }
  if (!Running()) FlushWhileIdle();
  return true;
}

bool TALCLAPHost::QueueChange(size_t index, double value) {
  const TChange record{static_cast<uint32_t>(index), value};
  if (FChanges.Space() < sizeof record) return false;
  FValues[index] = value;
  FChanges.Write(reinterpret_cast<const uint8_t*>(&record), sizeof record);
  ++FQueued;
  return true;
}

bool TALCLAPHost::NamesValue(size_t index, const std::string& text) {
  double v;
  return index < FParams.size() && ReadValue(index, text, v);
}

std::string TALCLAPHost::ValueText(size_t index, double value) {
  const clap::PluginParams* p = FMain ? FMain->params : nullptr;
  char text[256] = {};
  if (p && p->value_to_text && p->value_to_text(FMain->plugin, FParams[index].id, value, text, sizeof text - 1) && text[0]) {
    return text;
  }
  char number[32];
  std::snprintf(number, sizeof number, "%g", value);
  return number;
}

// A text as parameter `index`'s value: a stepped one's value is found among the texts the
// plug-in gives its steps (a plug-in's text_to_value may take any word as 0); a number goes to
// text_to_value (then as it stands, without a unit the plug-in does not read), and its answer
// must be finite and in the range.
bool TALCLAPHost::ReadValue(size_t index, const std::string& text, double& value) {
  const TParam& param = FParams[index];
  const bool digit = std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  if ((param.flags & clap::kParamIsStepped) && param.max - param.min <= 1024) {
    for (double v = std::ceil(param.min); v <= param.max; v += 1) {
      if (Lower(ValueText(index, v)) == Lower(text)) {
        value = v;
        return true;
      }
    }
  }
  if (!digit) return false;
  const clap::PluginParams* p = FMain ? FMain->params : nullptr;
  double parsed = 0;
  bool read = p && p->text_to_value && p->text_to_value(FMain->plugin, param.id, text.c_str(), &parsed);
  if (!read) {
    char* end = nullptr;
    parsed = std::strtod(text.c_str(), &end);
    while (end && *end == ' ') ++end;
    // A unit after the number ("-6 dB"), nothing else.
    read = end != text.c_str() && std::all_of(static_cast<const char*>(end), text.c_str() + text.size(),
                                              [](unsigned char c) { return std::isalpha(c) || c == '%'; });
  }
  if (!read || !std::isfinite(parsed) || parsed < param.min || parsed > param.max) return false;
  value = (param.flags & clap::kParamIsStepped) ? std::round(parsed) : parsed;
  return true;
}

uint32_t TALCLAPHost::EventCount(const clap::InputEvents* list) {
  return static_cast<uint32_t>(static_cast<const TALCLAPHost*>(list->ctx)->FEvents.size());
}

const clap::EventHeader* TALCLAPHost::EventAt(const clap::InputEvents* list, uint32_t index) {
  const auto& e = static_cast<const TALCLAPHost*>(list->ctx)->FEvents;
  return index < e.size() ? &e[index].header : nullptr;
}

bool TALCLAPHost::EventOut(const clap::OutputEvents* list, const clap::EventHeader* e) {
  if (e && e->space_id == clap::kCoreEventSpace && e->type == clap::kEventParamValue && e->size >= sizeof(clap::EventParamValue)) {
    const auto* v = reinterpret_cast<const clap::EventParamValue*>(e);
    static_cast<TALCLAPHost*>(list->ctx)->PluginChangedValue(v->param_id, v->value);
  }
  return true;
}

void TALCLAPHost::FlushWhileIdle() {
  QX_UI_THREAD();
  TSLWriteSection out(FOutputLock);
  if (!FMain || FMain->processing || (FTwin && FTwin->processing)) return;  // the next block takes them
  // An active plug-in is flushed on its audio thread: here, while no stream runs.
  const TCLAPThreads::TAudioCall audio;
  TakeChanges();
  for (TCLAPInstance* instance : {FMain.get(), FTwin.get()}) {
    if (!instance || !instance->params || !instance->params->flush) continue;
    TFloatGuard fp;
    instance->params->flush(instance->plugin, &FInEvents, instance == FMain.get() ? &FOutEvents : &FDropEvents);
  }
  FDelivered += FEvents.size();
  FEvents.clear();
}

void TALCLAPHost::PluginChangedValue(clap::Id id, double value) {
  const auto it = FParamIndex.find(id);
  if (it != FParamIndex.end() && std::isfinite(value)) FValues[it->second].store(value, std::memory_order_relaxed);
}

bool TALCLAPHost::SelectProgram(int index, std::string& error) {
  error = "the effect has no program " + std::to_string(index);
  return false;
}

// ---- state ----

bool TALCLAPHost::SaveState(TState& state) {
  state.bytes.clear();
  if (!FMain) return false;
  if (!FMain->state || !FMain->state->save) {
    // A plug-in that keeps no state of its own: its parameters' values, as a preset of ours.
    state.kind = TState::kValues;
    for (size_t i = 0; i < FParams.size(); ++i) {
      if (FParams[i].flags & clap::kParamIsReadonly) continue;
      const double v = FValues[i].load();
      uint8_t record[12];
      std::memcpy(record, &FParams[i].id, 4);
      std::memcpy(record + 4, &v, 8);
      state.bytes.insert(state.bytes.end(), record, record + sizeof record);
    }
    return true;
  }
  state.kind = TState::kPlugin;
  // What was set just before is in the plug-in's state only once it has heard it.
  for (int n = 0; n < 250 && Running() && FDelivered.load() < FQueued; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const clap::OStream out{&state.bytes, [](const clap::OStream* s, const void* data, uint64_t size) -> int64_t {
                            auto* b = static_cast<std::vector<uint8_t>*>(s->ctx);
                            if (size > kMaxSettingsBytes - std::min<size_t>(b->size(), kMaxSettingsBytes)) return -1;
                            const auto* p = static_cast<const uint8_t*>(data);
                            b->insert(b->end(), p, p + size);
                            return static_cast<int64_t>(size);
                          }};
  TFloatGuard fp;
  return FMain->state->save(FMain->plugin, &out);
}

bool TALCLAPHost::LoadPluginState(TCLAPInstance& in, const std::vector<uint8_t>& bytes, std::string& error) {
  if (!in.state || !in.state->load) {
    error = "The state was written by the plug-in itself, and this one keeps no state.";
    return false;
  }
  struct TReader {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
  } reader{&bytes};
  const clap::IStream stream{&reader, [](const clap::IStream* s, void* data, uint64_t size) -> int64_t {
                               auto* r = static_cast<TReader*>(s->ctx);
                               const size_t n = std::min<size_t>(size, r->bytes->size() - r->at);
                               if (n) std::memcpy(data, r->bytes->data() + r->at, n);
                               r->at += n;
                               return static_cast<int64_t>(n);
                             }};
  TFloatGuard fp;
  if (!in.state->load(in.plugin, &stream)) {
    error = "The plug-in refused the state.";
    return false;
  }
  return true;
}

bool TALCLAPHost::LoadState(const TState& state, std::string& error) {
  if (state.kind == TState::kValues) {
    if (state.bytes.size() % 12 != 0) {
      error = "The CLAP state file is damaged: its values are cut short.";
      return false;
    }
    for (size_t at = 0; at < state.bytes.size(); at += 12) {
      clap::Id id;
      double v;
      std::memcpy(&id, &state.bytes[at], 4);
      std::memcpy(&v, &state.bytes[at + 4], 8);
      const auto it = FParamIndex.find(id);
      if (it == FParamIndex.end() || !std::isfinite(v)) continue;  // a parameter it no longer has
      const TParam& p = FParams[it->second];
      if (!(p.flags & clap::kParamIsReadonly)) QueueChange(it->second, std::clamp(v, p.min, p.max));
    }
    if (!Running()) FlushWhileIdle();
    return true;
  }
  for (TCLAPInstance* in : {FMain.get(), FTwin.get()}) {
    if (in && !LoadPluginState(*in, state.bytes, error)) return false;
  }
  RefreshValues();
  return true;
}

namespace {
constexpr char kStateMagic[8] = {'Q', 'X', 'C', 'L', 'A', 'P', 'S', 'T'};

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
}
uint64_t GetLE(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= uint64_t{static_cast<uint8_t>(in[at + static_cast<size_t>(k)])} << (8 * k);
  return v;
}
}  // namespace

std::string TALCLAPHost::EncodeStateFile(const std::string& id, const TState& state) {
  std::string out(kStateMagic, sizeof kStateMagic);
  PutLE(out, state.kind, 4);
  PutLE(out, id.size(), 4);
  out += id;
  PutLE(out, state.bytes.size(), 8);
  out.append(reinterpret_cast<const char*>(state.bytes.data()), state.bytes.size());
  return out;
}

bool TALCLAPHost::DecodeStateFile(const std::string& bytes, std::string& id, TState& state, std::string& error) {
  if (bytes.size() < 16 || bytes.compare(0, 8, kStateMagic, 8) != 0) {
    error = "The file is not a CLAP state of Quillmox (.clapstate).";
    return false;
  }
  const uint64_t kind = GetLE(bytes, 8, 4);
  if (kind != TState::kPlugin && kind != TState::kValues) {
    error = "The CLAP state file is of a later format (" + std::to_string(kind) + ").";
    return false;
  }
  state.kind = static_cast<uint32_t>(kind);
  const uint64_t idLength = GetLE(bytes, 12, 4);
  if (idLength > 4096 || 16 + idLength + 8 > bytes.size()) {
    error = "The CLAP state file is damaged: its header is cut short.";
    return false;
  }
  id = bytes.substr(16, idLength);
  const uint64_t length = GetLE(bytes, 16 + idLength, 8);
  const size_t at = 16 + idLength + 8;
  if (length != bytes.size() - at) {
    error = "The CLAP state file is damaged: it holds " + std::to_string(bytes.size() - at) + " bytes of state, not " +
            std::to_string(length) + ".";
    return false;
  }
  state.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  return true;
}

bool TALCLAPHost::LoadPresetFile(const std::string& path, std::string& error) {
  QX_UI_THREAD();
  if (!Opened() && !Open()) {
    error = LoadError();
    return false;
  }
  if (std::string why = CheckSettingsFile(path); !why.empty()) {
    error = why;
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string id;
  TState state;
  if (!DecodeStateFile(bytes, id, state, error)) return false;
  if (id != FClapId) {
    error = "The state is for another plug-in (" + id + ").";
    return false;
  }
  return LoadState(state, error);
}

bool TALCLAPHost::SavePresetFile(const std::string& path, std::string& error) {
  QX_UI_THREAD();
  if (!Opened() && !Open()) {
    error = LoadError();
    return false;
  }
  TState state;
  if (!SaveState(state)) {
    error = "The plug-in gave no state.";
    return false;
  }
  if (const std::string why = ReplaceFile(path, EncodeStateFile(FClapId, state)); !why.empty()) {
    error = "Can't create preset file " + path + ". (" + why + ")";
    return false;
  }
  return true;
}

}  // namespace qx
