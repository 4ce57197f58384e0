#include "TSLRealtime.h"

#include <dbus/dbus.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace qx {

namespace {

constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

std::atomic<bool> gAllowed{true};
std::atomic<bool> gExitOnRunaway{false};
std::atomic<unsigned> gRunaways{0};  // times the limit put the audio threads back

// What the first thread to ask got; later ones get the same, as they ask the same way.
enum class TGot { Nothing, Direct, Rtkit, Ordinary };
std::mutex gGotMutex;
TGot gGot = TGot::Nothing;
std::string gGotText;

void Record(TGot got, std::string text) {
  bool say = false;
  {
    std::lock_guard l(gGotMutex);
    if (gGot == TGot::Nothing || gGot == TGot::Ordinary) {
      say = got == TGot::Ordinary && gGot == TGot::Nothing;
      gGot = got;
      gGotText = std::move(text);
    }
    if (say) std::fprintf(stderr, "Quillmox: audio threads run with %s\n", gGotText.c_str());
  }
}

// The threads raised now, for the limit's signal handler: it may only read atomics.
struct TSlot {
  std::atomic<int> tid{0};
  std::atomic<bool> want{false};  // the thread wants to be raised (a bus request still due)
  std::atomic<bool> audio{false};
};
constexpr int kSlots = 64;
TSlot gSlots[kSlots];

int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

void OnRunaway(int) {
  if (gExitOnRunaway.load()) _exit(TSLRealtime::kRunawayExitCode);
  sched_param ordinary{};
  for (auto& s : gSlots) {
    const int tid = s.tid.load();
    if (tid > 0 && s.audio.load()) syscall(SYS_sched_setscheduler, tid, SCHED_OTHER, &ordinary);
  }
  gRunaways.fetch_add(1);
  static const char msg[] =
      "Quillmox: an audio thread ran without a pause up to the real-time limit; the audio threads run with "
      "ordinary scheduling until their next stream\n";
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, msg, sizeof msg - 1);
}

// Every process with real-time threads carries a limit on how long one may run without
// blocking (RealtimeKit refuses a process without one). A lower limit set by the system stays.
void ApplyLimit() {
  static std::once_flag handler;
  std::call_once(handler, [] {
    struct sigaction sa {};
    sa.sa_handler = OnRunaway;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGXCPU, &sa, nullptr);
  });
  rlimit now{};
  if (getrlimit(RLIMIT_RTTIME, &now) != 0) return;
  rlimit want{};
  want.rlim_max = std::min<rlim_t>(now.rlim_max, TSLRealtime::kRunawayHardUs);
  // The kernel moves the soft limit on by a second at each signal: set again at each request.
  want.rlim_cur = std::min<rlim_t>(TSLRealtime::kRunawayUs, want.rlim_max * 3 / 4);
  setrlimit(RLIMIT_RTTIME, &want);
}

bool SetDirect(bool audio) {
  if (audio) {
    sched_param p{};
    p.sched_priority = TSLRealtime::kPriority;
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
  }
  return setpriority(PRIO_PROCESS, static_cast<id_t>(ThreadId()), TSLRealtime::kRaisedNice) == 0;
}

void SetOrdinary(bool audio, int tid) {
  if (audio) {
    sched_param p{};
    sched_setscheduler(0, SCHED_OTHER, &p);
  } else {
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
  }
}

// RealtimeKit over the system bus, on a connection of our own (never one a toolkit shares).
class TRtkit {
 public:
  ~TRtkit() {
    if (bus_) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }

  // The priority (or nice level) RealtimeKit grants at most, or an empty answer with why.
  bool Limits(int& maxPriority, int& minNice, std::string& why) {
    return Property("MaxRealtimePriority", maxPriority, why) && Property("MinNiceLevel", minNice, why);
  }

  bool Raise(uint64_t tid, bool audio, std::string& why) {
    int maxPriority = 0, minNice = 0;
    if (!Limits(maxPriority, minNice, why)) return false;
    if (audio && maxPriority < 1) return (why = "RealtimeKit grants no real-time priority"), false;
    const uint32_t priority = static_cast<uint32_t>(std::min(TSLRealtime::kPriority, maxPriority));
    const int32_t nice = std::max(TSLRealtime::kRaisedNice, minNice);
    DBusMessage* m = dbus_message_new_method_call(kRtkitName, kRtkitPath, kRtkitName,
                                                  audio ? "MakeThreadRealtime" : "MakeThreadHighPriority");
    if (!m) return (why = "out of memory"), false;
    dbus_uint64_t t = tid;
    if (audio) {
      dbus_message_append_args(m, DBUS_TYPE_UINT64, &t, DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID);
    } else {
      dbus_message_append_args(m, DBUS_TYPE_UINT64, &t, DBUS_TYPE_INT32, &nice, DBUS_TYPE_INVALID);
    }
    DBusMessage* reply = Send(m, why);
    if (reply) dbus_message_unref(reply);
    return reply != nullptr;
  }

 private:
  DBusConnection* bus_ = nullptr;

  DBusMessage* Send(DBusMessage* m, std::string& why) {
    DBusError e;
    dbus_error_init(&e);
    if (!bus_) {
      bus_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &e);
      if (bus_) dbus_connection_set_exit_on_disconnect(bus_, false);
    }
    DBusMessage* reply = bus_ ? dbus_connection_send_with_reply_and_block(bus_, m, 3000, &e) : nullptr;
    dbus_message_unref(m);
    if (!reply) {
      why = std::string("RealtimeKit: ") + (dbus_error_is_set(&e) ? e.message : "no answer");
      if (bus_ && !dbus_connection_get_is_connected(bus_)) {
        dbus_connection_unref(bus_);
        bus_ = nullptr;
      }
    }
    dbus_error_free(&e);
    return reply;
  }

  bool Property(const char* name, int& value, std::string& why) {
    DBusMessage* m =
        dbus_message_new_method_call(kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get");
    if (!m) return (why = "out of memory"), false;
    const char* iface = kRtkitName;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = Send(m, why);
    if (!reply) return false;
    DBusMessageIter it, variant;
    bool ok = dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT;
    if (ok) {
      dbus_message_iter_recurse(&it, &variant);
      ok = dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT32;
      if (ok) {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        value = v;
      }
    }
    dbus_message_unref(reply);
    if (!ok) why = "RealtimeKit answered in a form it does not use";
    return ok;
  }
};

// The helper thread that makes the bus requests for threads that may not wait for them.
class THelper {
 public:
  static THelper& Get() {
    // Never destroyed: audio threads may still hand it work while the program ends.
    static THelper* helper = new THelper;
    return *helper;
  }

  void Ask(int slot) {
    std::lock_guard l(m_);
    queue_.push_back(slot);
    if (!started_) {
      started_ = true;
      std::thread([this] { Serve(); }).detach();
    }
    cv_.notify_all();
  }

  bool Settle(std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    return idle_.wait_for(l, timeout, [&] { return queue_.empty() && !busy_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_, idle_;
  std::deque<int> queue_;
  bool started_ = false, busy_ = false;

  [[noreturn]] void Serve() {
    TRtkit rtkit;
    for (;;) {
      int slot = 0;
      {
        std::unique_lock l(m_);
        busy_ = false;
        idle_.notify_all();
        cv_.wait(l, [&] { return !queue_.empty(); });
        slot = queue_.front();
        queue_.pop_front();
        busy_ = true;
      }
      TSlot& s = gSlots[slot];
      const int tid = s.tid.load();
      if (tid <= 0 || !s.want.load()) continue;  // ended, or no longer live, before its turn
      std::string why;
      const bool audio = s.audio.load();
      if (rtkit.Raise(static_cast<uint64_t>(tid), audio, why)) {
        if (audio) Record(TGot::Rtkit, "real-time scheduling through RealtimeKit (priority " +
                                           std::to_string(TSLRealtime::kPriority) + " at most)");
      } else if (audio) {
        Record(TGot::Ordinary, "ordinary scheduling: no permission for SCHED_FIFO, and " + why);
      }
    }
  }
};

std::string DirectText() {
  return "real-time scheduling (SCHED_FIFO, priority " + std::to_string(TSLRealtime::kPriority) + ")";
}

}  // namespace

void TSLRealtime::SetAllowed(bool allowed) { gAllowed = allowed; }
bool TSLRealtime::Allowed() { return gAllowed.load(); }
void TSLRealtime::ExitOnRunaway() { gExitOnRunaway = true; }

std::string TSLRealtime::Describe() {
  std::string text;
  if (!Allowed()) {
    text = "ordinary scheduling (real-time scheduling turned off)";
  } else {
    {
      std::lock_guard l(gGotMutex);
      if (gGot != TGot::Nothing) text = gGotText;
    }
    if (text.empty()) {
      // Nobody has asked yet: what a thread would get, found out once (a bus round trip).
      static const std::string would = [] {
        bool direct = false;
        std::thread([&direct] { direct = SetDirect(true); }).join();
        if (direct) return DirectText();
        int maxPriority = 0, minNice = 0;
        std::string why;
        TRtkit rtkit;
        return rtkit.Limits(maxPriority, minNice, why)
                   ? "real-time scheduling through RealtimeKit (priority " +
                         std::to_string(std::min(kPriority, maxPriority)) + " at most)"
                   : "ordinary scheduling: no permission for SCHED_FIFO, and " + why;
      }();
      text = would;
    }
  }
  if (const unsigned n = gRunaways.load()) {
    text += "; put back to ordinary scheduling until the next stream " + std::to_string(n) +
            (n == 1 ? " time" : " times") + " when an audio thread ran without a pause";
  }
  return text;
}

bool TSLRealtime::Settle(std::chrono::milliseconds timeout) { return THelper::Get().Settle(timeout); }

void TSLRealtime::LockMemory(const void* data, size_t bytes) {
  if (data && bytes) mlock(data, bytes);
}

void TSLRealtime::UnlockMemory(const void* data, size_t bytes) {
  if (data && bytes) munlock(data, bytes);
}

TRealtimeThread::TRealtimeThread(TRole role, const char* name) : role_(role), tid_(ThreadId()) {
  pthread_setname_np(pthread_self(), name);
  for (int i = 0; i < kSlots; ++i) {
    int free = 0;
    if (gSlots[i].tid.compare_exchange_strong(free, -1)) {
      gSlots[i].want = false;
      gSlots[i].audio = role == TRole::Audio;
      gSlots[i].tid = tid_;
      slot_ = i;
      break;
    }
  }
}

TRealtimeThread::~TRealtimeThread() {
  Live(false);
  if (slot_ >= 0) gSlots[slot_].tid = 0;
}

void TRealtimeThread::Live(bool live) {
  live = live && TSLRealtime::Allowed();
  const bool audio = role_ == TRole::Audio;
  if (audio && live) ApplyLimit();  // also after a runaway signal moved the soft limit on
  // The limit put every audio thread back to ordinary scheduling: a new stream asks again.
  if (live && live_ && audio && promotedAt_ != gRunaways.load()) live_ = false;
  if (live == live_) return;
  live_ = live;
  promotedAt_ = gRunaways.load();
  if (slot_ >= 0) gSlots[slot_].want = live;
  if (!live) {
    SetOrdinary(audio, tid_);
    return;
  }
  if (SetDirect(audio)) {
    if (audio) Record(TGot::Direct, DirectText());
  } else if (slot_ >= 0) {
    THelper::Get().Ask(slot_);
  }
}

}  // namespace qx
