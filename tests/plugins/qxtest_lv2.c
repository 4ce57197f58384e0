/* Our own LV2 test effects: one module, several plug-ins (one bundle that holds several), with
 * the interface declared here from its published layout (not from the LV2 headers), so that a
 * host that gets a structure wrong fails a test.
 *
 *   urn:quillmox:test:gain     stereo gain ("gain", 0..2), a mode switch (enumeration "Normal",
 *                              "Invert"), a "peak" output value, and a latency port: the output
 *                              is delayed by 64 frames and says so (QXTEST_LATENCY_STEP=F:L: by L
 *                              from the first run at or after frame F on); a float sent to its
 *                              atom input "control" comes back doubled on its atom output "notify"
 *   urn:quillmox:test:mono     mono gain (1 in, 1 out): doubled by the host on stereo streams
 *   urn:quillmox:test:worker   requires worker:schedule; each run asks its worker for the gain
 *                              ("gain" halved), which comes back at the start of a later run:
 *                              silent until the first answer
 *   urn:quillmox:test:state    stereo gain times a factor kept in a file of its own (made with
 *                              state:makePath, saved as a path); "latch" on sets the factor to
 *                              0.25 and writes the file. Its state is that file
 *   urn:quillmox:test:cv       mono: out = in x its CV input "mod"; its CV output "level" is |out|
 *
 * Any of them misbehaves on request (QXTEST_FAULT, as for our VST test effects; blocks before a
 * processing fault: QXTEST_FAULT_AFTER, default 20):
 *   crash-open (instantiate), crash-process, hang-process, hang-dispatch (activate), nan
 */
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QxTestBlockLog.h"

#define QX_EXPORT __attribute__((visibility("default")))

/* ---- the interface, as published ---- */
typedef void* Handle;
typedef struct {
  const char* URI;
  void* data;
} Feature;
typedef struct Descriptor {
  const char* URI;
  Handle (*instantiate)(const struct Descriptor*, double rate, const char* bundle, const Feature* const* features);
  void (*connect_port)(Handle, uint32_t port, void* data);
  void (*activate)(Handle);
  void (*run)(Handle, uint32_t frames);
  void (*deactivate)(Handle);
  void (*cleanup)(Handle);
  const void* (*extension_data)(const char* uri);
} Descriptor;
typedef struct {
  void* handle;
  uint32_t (*map)(void* handle, const char* uri);
} UridMap;
typedef struct {
  void* handle;
  int (*schedule_work)(void* handle, uint32_t size, const void* data);
} WorkerSchedule;
typedef int (*WorkerRespond)(void* handle, uint32_t size, const void* data);
typedef struct {
  int (*work)(Handle, WorkerRespond respond, void* respond_handle, uint32_t size, const void* data);
  int (*work_response)(Handle, uint32_t size, const void* body);
  int (*end_run)(Handle);
} WorkerInterface;
typedef int (*StateStore)(void* handle, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t flags);
typedef const void* (*StateRetrieve)(void* handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags);
typedef struct {
  int (*save)(Handle, StateStore store, void* handle, uint32_t flags, const Feature* const* features);
  int (*restore)(Handle, StateRetrieve retrieve, void* handle, uint32_t flags, const Feature* const* features);
} StateInterface;
typedef struct {
  void* handle;
  char* (*abstract_path)(void* handle, const char* absolute_path);
  char* (*absolute_path)(void* handle, const char* abstract_path);
} MapPath;
typedef struct {
  void* handle;
  char* (*path)(void* handle, const char* path);
} MakePath;

#define URI_MAP "http://lv2plug.in/ns/ext/urid#map"
#define URI_SCHEDULE "http://lv2plug.in/ns/ext/worker#schedule"
#define URI_WORKER "http://lv2plug.in/ns/ext/worker#interface"
#define URI_STATE "http://lv2plug.in/ns/ext/state#interface"
#define URI_MAP_PATH "http://lv2plug.in/ns/ext/state#mapPath"
#define URI_MAKE_PATH "http://lv2plug.in/ns/ext/state#makePath"
#define URI_PATH "http://lv2plug.in/ns/ext/atom#Path"
#define URI_FACTOR_FILE "urn:quillmox:test:factorFile"
#define URI_FLOAT "http://lv2plug.in/ns/ext/atom#Float"
#define URI_SEQUENCE "http://lv2plug.in/ns/ext/atom#Sequence"

typedef struct {
  uint32_t size, type;
} Atom;
typedef struct {
  Atom atom;
  float body;
} AtomFloat;
typedef struct {
  int64_t frames;
  Atom body;
} AtomEvent;
typedef struct {
  Atom atom;
  uint32_t unit, pad;
} AtomSequence;

enum { KIND_GAIN, KIND_MONO, KIND_WORKER, KIND_STATE, KIND_CV };
enum { FAULT_NONE, FAULT_CRASH_OPEN, FAULT_CRASH_PROCESS, FAULT_HANG_PROCESS, FAULT_HANG_DISPATCH, FAULT_NAN };
#define LATENCY 64
#define MAX_LATENCY 4096

typedef struct {
  int kind, fault, faultAfter;
  long blocks;
  const float* in[2];
  float* out[2];
  const float* gain;
  const float* mode;
  const float* latch;
  float* peak;
  const float* mod; /* CV */
  float* level;     /* CV */
  float* latency;
  float line[2][MAX_LATENCY];
  long frame;           /* frames processed */
  int delay;            /* frames the output lags, as the latency port says */
  float workerGain;     /* as the worker last answered */
  float factor;         /* the state plug-in's kept factor */
  char* factorFile;     /* where it keeps it (made with makePath) */
  WorkerSchedule* schedule;
  uint32_t pathType, factorKey, floatType, sequenceType;
  const AtomSequence* control;
  AtomSequence* notify;
} Plugin;

static void Crash(void) { raise(SIGSEGV); }
static void Hang(void) {
  for (;;) pause();
}

static int ReadFault(int* after) {
  const char* f = getenv("QXTEST_FAULT");
  const char* a = getenv("QXTEST_FAULT_AFTER");
  *after = a ? atoi(a) : 20;
  if (!f) return FAULT_NONE;
  if (!strcmp(f, "crash-open")) return FAULT_CRASH_OPEN;
  if (!strcmp(f, "crash-process")) return FAULT_CRASH_PROCESS;
  if (!strcmp(f, "hang-process")) return FAULT_HANG_PROCESS;
  if (!strcmp(f, "hang-dispatch")) return FAULT_HANG_DISPATCH;
  if (!strcmp(f, "nan")) return FAULT_NAN;
  return FAULT_NONE;
}

static const void* Feat(const Feature* const* features, const char* uri) {
  for (; features && *features; ++features) {
    if (!strcmp((*features)->URI, uri)) return (*features)->data;
  }
  return NULL;
}

static int KindOf(const char* uri) {
  if (!strcmp(uri, "urn:quillmox:test:mono")) return KIND_MONO;
  if (!strcmp(uri, "urn:quillmox:test:worker")) return KIND_WORKER;
  if (!strcmp(uri, "urn:quillmox:test:state")) return KIND_STATE;
  if (!strcmp(uri, "urn:quillmox:test:cv")) return KIND_CV;
  return KIND_GAIN;
}

static void WriteFactor(Plugin* p) {
  FILE* f;
  if (!p->factorFile) return;
  f = fopen(p->factorFile, "w");
  if (!f) return;
  fprintf(f, "%.6f\n", p->factor);
  fclose(f);
}

static Handle Instantiate(const Descriptor* d, double rate, const char* bundle, const Feature* const* features) {
  Plugin* p = (Plugin*)calloc(1, sizeof(Plugin));
  const UridMap* map = (const UridMap*)Feat(features, URI_MAP);
  const char* log = getenv("QXTEST_LOAD_LOG");
  (void)bundle;
  if (log && *log) {
    FILE* f = fopen(log, "a");
    if (f) {
      fprintf(f, "made %.0f\n", rate);
      fclose(f);
    }
  }
  p->kind = KindOf(d->URI);
  p->fault = ReadFault(&p->faultAfter);
  if (p->fault == FAULT_CRASH_OPEN) Crash();
  p->factor = 1.0f;
  if (map) {
    p->floatType = map->map(map->handle, URI_FLOAT);
    p->sequenceType = map->map(map->handle, URI_SEQUENCE);
  }
  if (p->kind == KIND_WORKER) {
    p->schedule = (WorkerSchedule*)Feat(features, URI_SCHEDULE);
    if (!p->schedule) {
      free(p);
      return NULL; /* required: a host that lists it must give it */
    }
  }
  if (p->kind == KIND_STATE) {
    const MakePath* make = (const MakePath*)Feat(features, URI_MAKE_PATH);
    if (!map || !make) {
      free(p);
      return NULL;
    }
    p->pathType = map->map(map->handle, URI_PATH);
    p->factorKey = map->map(map->handle, URI_FACTOR_FILE);
    p->factorFile = make->path(make->handle, "factor.txt");
  }
  return p;
}

static void ConnectPort(Handle h, uint32_t port, void* data) {
  Plugin* p = (Plugin*)h;
  if (p->kind == KIND_CV) {
    /* 0 in, 1 out, 2 mod, 3 level */
    if (port == 0) p->in[0] = (const float*)data;
    if (port == 1) p->out[0] = (float*)data;
    if (port == 2) p->mod = (const float*)data;
    if (port == 3) p->level = (float*)data;
    return;
  }
  if (p->kind == KIND_MONO) {
    /* 0 in, 1 out, 2 gain */
    if (port == 0) p->in[0] = (const float*)data;
    if (port == 1) p->out[0] = (float*)data;
    if (port == 2) p->gain = (const float*)data;
    return;
  }
  switch (port) {
    case 0: p->in[0] = (const float*)data; break;
    case 1: p->in[1] = (const float*)data; break;
    case 2: p->out[0] = (float*)data; break;
    case 3: p->out[1] = (float*)data; break;
    case 4: p->gain = (const float*)data; break;
    case 5:
      if (p->kind == KIND_GAIN) p->mode = (const float*)data;
      if (p->kind == KIND_STATE) p->latch = (const float*)data;
      break;
    case 6: p->peak = (float*)data; break;
    case 7: p->latency = (float*)data; break;
    case 8: p->control = (const AtomSequence*)data; break;
    case 9: p->notify = (AtomSequence*)data; break;
    default: break;
  }
}

static void Activate(Handle h) {
  Plugin* p = (Plugin*)h;
  if (p->fault == FAULT_HANG_DISPATCH) Hang();
  memset(p->line, 0, sizeof p->line);
  p->frame = 0;
  p->delay = LATENCY;
}

static void Run(Handle h, uint32_t frames) {
  Plugin* p = (Plugin*)h;
  int channels = p->kind == KIND_MONO || p->kind == KIND_CV ? 1 : 2, c;
  uint32_t i;
  float g = p->gain ? *p->gain : 1.0f, peak = 0.0f;
  LogBlock((long)frames);
  if (p->blocks++ >= p->faultAfter) {
    if (p->fault == FAULT_CRASH_PROCESS) Crash();
    if (p->fault == FAULT_HANG_PROCESS) Hang();
  }
  if (p->kind == KIND_GAIN && p->mode && *p->mode >= 0.5f) g = -g;
  if (p->kind == KIND_WORKER) {
    const float ask = p->gain ? *p->gain : 1.0f;
    p->schedule->schedule_work(p->schedule->handle, sizeof ask, &ask);
    g = p->workerGain;
  }
  if (p->kind == KIND_STATE) {
    if (p->latch && *p->latch >= 0.5f && p->factor != 0.25f) {
      p->factor = 0.25f;
      WriteFactor(p);
    }
    g *= p->factor;
  }
  if (p->fault == FAULT_NAN && p->blocks > p->faultAfter) g = NAN;
  if (p->kind == KIND_GAIN) {
    /* A new latency takes effect at the start of a run, as the port then says. */
    const char* step = getenv("QXTEST_LATENCY_STEP");
    long from = 0, to = LATENCY;
    if (step && sscanf(step, "%ld:%ld", &from, &to) == 2 && p->frame >= from && to >= 0 && to < MAX_LATENCY) {
      p->delay = (int)to;
    }
  }
  for (c = 0; c < channels; ++c) {
    if (!p->in[c] || !p->out[c]) continue;
    for (i = 0; i < frames; ++i) {
      float x = p->in[c][i] * g;
      if (p->kind == KIND_CV) {
        x *= p->mod ? p->mod[i] : 0.0f;
        if (p->level) p->level[i] = fabsf(x);
      }
      if (p->kind == KIND_GAIN) {
        /* Delayed by the latency, as the latency port says. */
        float* line = p->line[c];
        const long at = p->frame + (long)i;
        line[at % MAX_LATENCY] = x;
        x = at >= p->delay ? line[(at - p->delay) % MAX_LATENCY] : 0.0f;
      }
      p->out[c][i] = x;
      if (fabsf(x) > peak) peak = fabsf(x);
    }
  }
  p->frame += (long)frames;
  if (p->notify) {
    /* Each float that came in goes out doubled, in a sequence of our own in the room given. */
    const uint32_t room = p->notify->atom.size;
    uint32_t used = 8;
    p->notify->atom.type = p->sequenceType;
    p->notify->atom.size = 8;
    p->notify->unit = p->notify->pad = 0;
    if (p->control && p->floatType) {
      const uint8_t* at = (const uint8_t*)p->control + sizeof(AtomSequence);
      const uint8_t* end = (const uint8_t*)p->control + sizeof(Atom) + p->control->atom.size;
      while (at + sizeof(AtomEvent) <= end) {
        const AtomEvent* ev = (const AtomEvent*)at;
        if (ev->body.type == p->floatType && ev->body.size == sizeof(float) && used + sizeof(AtomEvent) + 8 <= room) {
          AtomEvent* out = (AtomEvent*)((uint8_t*)p->notify + sizeof(Atom) + used);
          float v;
          memcpy(&v, (const uint8_t*)(ev + 1), sizeof v);
          v *= 2.0f;
          out->frames = 0;
          out->body.type = p->floatType;
          out->body.size = sizeof(float);
          memcpy(out + 1, &v, sizeof v);
          used += (uint32_t)sizeof(AtomEvent) + 8;
        }
        at += sizeof(AtomEvent) + ((ev->body.size + 7u) & ~7u);
      }
    }
    p->notify->atom.size = used;
  }
  if (p->peak) *p->peak = peak;
  if (p->latency) *p->latency = (float)p->delay;
}

static void Deactivate(Handle h) { (void)h; }

static void Cleanup(Handle h) {
  Plugin* p = (Plugin*)h;
  free(p->factorFile);
  free(p);
}

static int Work(Handle h, WorkerRespond respond, void* rh, uint32_t size, const void* data) {
  float ask, answer;
  (void)h;
  if (size != sizeof ask) return 1;
  memcpy(&ask, data, sizeof ask);
  answer = ask * 0.5f;
  return respond(rh, sizeof answer, &answer);
}

static int WorkResponse(Handle h, uint32_t size, const void* body) {
  Plugin* p = (Plugin*)h;
  if (size == sizeof(float)) memcpy(&p->workerGain, body, sizeof(float));
  return 0;
}

static int EndRun(Handle h) {
  (void)h;
  return 0;
}

static int Save(Handle h, StateStore store, void* sh, uint32_t flags, const Feature* const* features) {
  Plugin* p = (Plugin*)h;
  const MapPath* mp = (const MapPath*)Feat(features, URI_MAP_PATH);
  char* abstract;
  (void)flags;
  if (!mp || !p->factorFile) return 1;
  WriteFactor(p);
  abstract = mp->abstract_path(mp->handle, p->factorFile);
  store(sh, p->factorKey, abstract, strlen(abstract) + 1, p->pathType, 1 | 2);
  free(abstract);
  return 0;
}

static int Restore(Handle h, StateRetrieve retrieve, void* sh, uint32_t flags, const Feature* const* features) {
  Plugin* p = (Plugin*)h;
  const MapPath* mp = (const MapPath*)Feat(features, URI_MAP_PATH);
  size_t size;
  uint32_t type, vflags;
  const char* abstract = (const char*)retrieve(sh, p->factorKey, &size, &type, &vflags);
  char* path;
  FILE* f;
  float factor;
  (void)flags;
  if (!abstract || type != p->pathType || !mp) return 1;
  path = mp->absolute_path(mp->handle, abstract);
  f = path ? fopen(path, "r") : NULL;
  free(path);
  if (!f) return 1;
  if (fscanf(f, "%f", &factor) == 1) p->factor = factor;
  fclose(f);
  WriteFactor(p);
  return 0;
}

static const WorkerInterface kWorker = {Work, WorkResponse, EndRun};
static const StateInterface kState = {Save, Restore};

/* Each plug-in offers only the interfaces its data declares. */
static const void* NoExtensionData(const char* uri) {
  (void)uri;
  return NULL;
}
static const void* WorkerExtensionData(const char* uri) { return !strcmp(uri, URI_WORKER) ? &kWorker : NULL; }
static const void* StateExtensionData(const char* uri) { return !strcmp(uri, URI_STATE) ? &kState : NULL; }

#define QX_DESCRIPTOR(uri, ext) {uri, Instantiate, ConnectPort, Activate, Run, Deactivate, Cleanup, ext}
static const Descriptor kDescriptors[] = {
    QX_DESCRIPTOR("urn:quillmox:test:gain", NoExtensionData),
    QX_DESCRIPTOR("urn:quillmox:test:mono", NoExtensionData),
    QX_DESCRIPTOR("urn:quillmox:test:worker", WorkerExtensionData),
    QX_DESCRIPTOR("urn:quillmox:test:state", StateExtensionData),
    QX_DESCRIPTOR("urn:quillmox:test:cv", NoExtensionData),
};

QX_EXPORT const Descriptor* lv2_descriptor(uint32_t index) {
  return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : NULL;
}
