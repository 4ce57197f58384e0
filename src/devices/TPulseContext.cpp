/*
 * Keeps one libpulse connection for the whole process and answers blocking queries about the
 * server and its devices over it. Get() hands out the live context, replacing one that has died.
 * Each query then takes the loop lock, starts an asynchronous libpulse request and sleeps in
 * Wait() until callbacks on the loop's thread have filled a struct on the caller's stack. Without
 * a server the queries return empty results.
 */
#include "TPulseContext.h"

#include <chrono>
#include <memory>

#include "TALAudioDevices.h"
#include "TSLRealtime.h"

namespace qx {

namespace {
// Guards gContext and gLastFailure. It stays held during a connection attempt, so concurrent
// callers of Get() wait for that attempt instead of starting their own.
std::mutex gMutex;
std::unique_ptr<TPulseContext> gContext;
std::chrono::steady_clock::time_point gLastFailure{};

void StateCallback(pa_context*, void* userdata) {
  auto* loop = static_cast<pa_threaded_mainloop*>(userdata);
  // The client library's thread moves every block between our rings and the server: it asks
  // for real-time scheduling the first time it runs, and gives it back when it ends. The
  // first change of state is told at once in the thread that connects (the program's main
  // thread): that one is left as it is, or it would run real-time and carry the name.
  thread_local std::unique_ptr<TRealtimeThread> scheduling;
  if (!scheduling && pa_threaded_mainloop_in_thread(loop)) {
    scheduling = std::make_unique<TRealtimeThread>(TRealtimeThread::TRole::Audio, "qx-pulse");
    scheduling->Live(true);
  }
  // Wakes Connect(), and also a Wait() in progress when the connection drops.
  pa_threaded_mainloop_signal(loop, 0);
}
}  // namespace

// Alive() takes the loop lock, so this must not be called from a libpulse callback.
TPulseContext* TPulseContext::Get() {
  std::lock_guard l(gMutex);
  if (gContext && gContext->Alive()) return gContext.get();
  gContext.reset();
  // A zero time means no attempt has failed yet. After a failure at 10 s, a call at 12 s returns
  // nullptr at once and one at 13 s connects again.
  if (gLastFailure.time_since_epoch().count() != 0 &&
      std::chrono::steady_clock::now() - gLastFailure < std::chrono::seconds(3)) {
    return nullptr;
  }
  std::unique_ptr<TPulseContext> c(new TPulseContext);
  if (!c->Connect()) {
    gLastFailure = std::chrono::steady_clock::now();
    return nullptr;
  }
  gContext = std::move(c);
  return gContext.get();
}

// May return false half set up; the destructor copes with whichever of the two pointers is still
// null.
bool TPulseContext::Connect() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return false;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillmox");
  if (!context_) return false;
  pa_context_set_state_callback(context_, StateCallback, loop_);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  // The loop's thread is running from here on, so the context may only be touched under the lock.
  // The state is read before the first wait because it may already have changed, and that signal
  // would not come again.
  Lock lock(this);
  for (;;) {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
}

bool TPulseContext::Alive() const {
  Lock lock(const_cast<TPulseContext*>(this));
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// The caller holds the loop lock; waiting releases it so that the callbacks can run. A null
// operation, meaning the request could not be started, leaves the caller's result empty.
void TPulseContext::Wait(pa_operation* op) {
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
}

TPulseContext::~TPulseContext() {
  // Stopping joins the loop's thread, so the lock must not be held here, and no callback runs
  // there during the teardown. The loop is freed last because the context uses its API.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

// ---- device lists ----

namespace {

struct ListState {
  pa_threaded_mainloop* loop;
  std::vector<TALAudioDevice> devices;
};

template <class Info>
void AddDevice(const Info* info, int eol, void* data) {
  auto* s = static_cast<ListState*>(data);
  // libpulse calls once per device with eol 0, then once more with a nonzero eol and no device,
  // for the end or an error.
  if (eol == 0 && info) {
    s->devices.push_back({info->name ? info->name : "", info->description ? info->description : ""});
  }
  pa_threaded_mainloop_signal(s->loop, 0);
}

}  // namespace

std::vector<TALAudioDevice> TALAudioDevices::PlaybackDevices() {
  TPulseContext* c = TPulseContext::Get();
  if (!c) return {};
  TPulseContext::Lock lock(c);
  ListState s{c->Loop(), {}};
  c->Wait(pa_context_get_sink_info_list(
      c->Context(), [](pa_context*, const pa_sink_info* i, int eol, void* d) { AddDevice(i, eol, d); },
      &s));
  return s.devices;
}

std::vector<TALAudioDevice> TALAudioDevices::CaptureDevices() {
  TPulseContext* c = TPulseContext::Get();
  if (!c) return {};
  TPulseContext::Lock lock(c);
  ListState s{c->Loop(), {}};
  c->Wait(pa_context_get_source_info_list(
      c->Context(),
      [](pa_context*, const pa_source_info* i, int eol, void* d) { AddDevice(i, eol, d); }, &s));
  return s.devices;
}

TALAudioDevices::TDefaults TALAudioDevices::Defaults() {
  TPulseContext* c = TPulseContext::Get();
  if (!c) return {};
  TPulseContext::Lock lock(c);
  struct S {
    pa_threaded_mainloop* loop;
    TDefaults defaults;
  } s{c->Loop(), {}};
  c->Wait(pa_context_get_server_info(
      c->Context(),
      [](pa_context*, const pa_server_info* i, void* d) {
        auto* s = static_cast<S*>(d);
        // A failed request passes null, which leaves both names empty.
        if (i) {
          s->defaults.sink = i->default_sink_name ? i->default_sink_name : "";
          s->defaults.source = i->default_source_name ? i->default_source_name : "";
        }
        pa_threaded_mainloop_signal(s->loop, 0);
      },
      &s));
  return s.defaults;
}

std::string TALAudioDevices::ServerInfo() {
  TPulseContext* c = TPulseContext::Get();
  if (!c) return {};
  TPulseContext::Lock lock(c);
  struct S {
    pa_threaded_mainloop* loop;
    std::string text;
  } s{c->Loop(), {}};
  c->Wait(pa_context_get_server_info(
      c->Context(),
      [](pa_context*, const pa_server_info* i, void* d) {
        auto* s = static_cast<S*>(d);
        if (i) s->text = std::string(i->server_name ? i->server_name : "") + " " +
                         (i->server_version ? i->server_version : "");
        pa_threaded_mainloop_signal(s->loop, 0);
      },
      &s));
  return s.text;
}

}  // namespace qx
