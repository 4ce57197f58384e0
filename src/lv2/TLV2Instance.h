#pragma once

// What the LV2 host's files share: one instance with its buffers and features, and the URIDs
// a block needs.
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/time/time.h>
#include <stdlib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TALLV2Host.h"
#include "TLV2World.h"

namespace qx {

namespace fs = std::filesystem;

// A lilv instance with the buffers of its ports and the features it was given, which must
// stay where they are as long as it lives.
struct TALLV2Host::TInstance {
  TALLV2Host* host = nullptr;
  lv2::TLV2Urids* urids = nullptr;
  LilvInstance* lilv = nullptr;
  std::vector<float> controls;                // one per port: the control ports' values
  std::vector<std::vector<float>> audio;      // one per port: the audio ports' blocks
  std::vector<std::vector<uint64_t>> atoms;   // one per port: the atom ports' buffers (8-byte aligned)
  std::unique_ptr<TLV2Worker> worker;
  std::atomic<bool> inRun{false};
  bool active = false;

  float rate = 44100;
  int32_t minBlock = 1, maxBlock = kBlockSize, nominalBlock = kBlockSize, sequenceSize = kAtomCapacity;
  LV2_Options_Option options[6]{};
  LV2_Worker_Schedule schedule{};
  LV2_Log_Log log{};
  LV2_State_Make_Path makePath{};
  LV2_State_Free_Path freePath{};
  LV2_Feature fMap{}, fUnmap{}, fOptions{}, fSchedule{}, fLog{}, fMakePath{}, fFreePath{}, fBounded{}, fFixed{},
      fPow2{}, fCoarse{}, fLive{};
  std::vector<const LV2_Feature*> features;

  ~TInstance() {
    if (!lilv) return;
    worker.reset();  // no work runs while the instance goes
    if (active) lilv_instance_deactivate(lilv);
    lilv_instance_free(lilv);
  }

  void Activate() {
    if (!active && lilv) lilv_instance_activate(lilv);
    active = true;
  }
  void Deactivate() {
    if (active && lilv) lilv_instance_deactivate(lilv);
    active = false;
  }

  static LV2_Worker_Status ScheduleWork(LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
    auto* self = static_cast<TInstance*>(h);
    if (!self->worker) return LV2_WORKER_ERR_UNKNOWN;
    // Rendering, the work is done at once in the block that asks for it: the answer comes with
    // the next block whatever the machine is doing, so a render is the same every time.
    const bool deferred = self->inRun.load(std::memory_order_relaxed) && self->host->RealTime();
    return self->worker->Schedule(size, data, deferred);
  }
  static int VPrintf(LV2_Log_Handle h, LV2_URID type, const char* fmt, va_list ap) {
    const char* kind = static_cast<TInstance*>(h)->urids->Unmap(type);
    const std::string k = kind ? kind : "";
    // Notes and traces are the plug-in's own business; warnings and errors are worth a line.
    if (k != LV2_LOG__Error && k != LV2_LOG__Warning) return 0;
    std::fprintf(stderr, "LV2 plug-in %s: ", k == LV2_LOG__Error ? "error" : "warning");
    return std::vfprintf(stderr, fmt, ap);
  }
  static int Printf(LV2_Log_Handle h, LV2_URID type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = VPrintf(h, type, fmt, ap);
    va_end(ap);
    return n;
  }
  // A file the plug-in wants to make goes into the effect's own folder.
  static char* MakePath(LV2_State_Make_Path_Handle h, const char* path) {
    auto* self = static_cast<TInstance*>(h);
    std::string rel = path ? path : "";
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    // Nothing of a relative path may lead out of the folder.
    fs::path full = fs::path(self->host->ScratchFolder()) / fs::path(rel).lexically_normal();
    if (fs::path(rel).lexically_normal().string().rfind("..", 0) == 0) full = fs::path(self->host->ScratchFolder()) / fs::path(rel).filename();
    std::error_code ec;
    fs::create_directories(full.parent_path(), ec);
    return strdup(full.c_str());
  }
  static void FreePath(LV2_State_Free_Path_Handle, char* path) { free(path); }
};

// The URIDs a block needs, mapped on the UI thread when the plug-in opens (mapping takes a lock).
struct TLV2BlockUrids {
  LV2_URID sequence = 0, chunk = 0, object = 0, position = 0, frame = 0, speed = 0, bpm = 0, bar = 0, barBeat = 0,
           beat = 0, beatUnit = 0, beatsPerBar = 0, longType = 0, floatType = 0, doubleType = 0, intType = 0,
           eventTransfer = 0;
  explicit TLV2BlockUrids(lv2::TLV2Urids& m)
      : sequence(m.Map(LV2_ATOM__Sequence)), chunk(m.Map(LV2_ATOM__Chunk)), object(m.Map(LV2_ATOM__Object)),
        position(m.Map(LV2_TIME__Position)), frame(m.Map(LV2_TIME__frame)), speed(m.Map(LV2_TIME__speed)),
        bpm(m.Map(LV2_TIME__beatsPerMinute)), bar(m.Map(LV2_TIME__bar)), barBeat(m.Map(LV2_TIME__barBeat)),
        beat(m.Map(LV2_TIME__beat)), beatUnit(m.Map(LV2_TIME__beatUnit)), beatsPerBar(m.Map(LV2_TIME__beatsPerBar)),
        longType(m.Map(LV2_ATOM__Long)), floatType(m.Map(LV2_ATOM__Float)), doubleType(m.Map(LV2_ATOM__Double)),
        intType(m.Map(LV2_ATOM__Int)), eventTransfer(m.Map(LV2_ATOM__eventTransfer)) {}
};

}  // namespace qx
