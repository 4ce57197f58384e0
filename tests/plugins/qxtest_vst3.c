/* A VST 3 test effect in plain C: every interface is a hand-written table of function
 * pointers with the published identifiers, independent of the host's own declarations, so a
 * wrong identifier or method order on either side fails a test. One parameter "Gain"
 * (normalised 0.5 = unity); output = input x gain. Variants by macro:
 *   QX_SINGLE        the component is its own edit controller
 *   QX_SIDECHAIN     a second (auxiliary, default-active) stereo input bus
 *   QX_MONO          mono main buses
 *   QX_NO_VIEW       createView answers nothing
 *   QX_SETUP_FALSE   setupProcessing answers kResultFalse
 *   QX_NO_CLASSES    the factory lists no classes
 *   QX_NOT_PROCESSOR class 0 is the controller class (no audio processor there)
 *   QX_ENTRY_FALSE   ModuleEntry refuses
 *   QX_NO_AUDIO      no audio buses (an effect of events only)
 *   QX_LAZY          setProcessing answers kNotImplemented (as the interface's base class does)
 *   QX_TWO_EFFECTS   a second audio effect class, "QxTest3 Half" (class 2), at half the gain
 *   QX_DELAY         (with QX_MONO) a delay of one host block per setProcessing(1) (see
 *                    QxTestDelay.h), reported as its latency
 * QXTEST_FAULT=refuse-process (QXTEST_FAULT_AFTER: blocks processed first, default 20): process
 * answers kResultFalse from then on. QXTEST_LATENCY=L (but QX_DELAY): the output is late by L
 * frames (a look-ahead, started afresh at setActive(1)), and getLatencySamples says so.
 * The view asks the frame for the Linux run loop, runs a 20 ms timer there and, at its
 * first tick, asks to be resized to 400 x 300. */
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QxTest3State.h"
#include "QxTestDelay.h"
#include "QxTestBlockLog.h"

#define QX_EXPORT __attribute__((visibility("default")))

typedef int32_t tresult;
/* Success is zero, so answers are compared with kResultOk and never tested for truth: kResultFalse
   is 1 and would read as true. */
enum { kNoInterface = -1, kResultOk = 0, kResultFalse = 1, kInvalidArgument = 2, kNotImplemented = 3 };

typedef struct { unsigned char b[16]; } Uid;
/* Each 32-bit word goes in with its most significant byte first, so 0x51786D78 becomes the bytes
   51 78 6D 78 whatever the machine's byte order. The outer braces are for the struct, the inner
   ones for its array. */
#define UID(l1, l2, l3, l4)                                                                    \
  {{(l1) >> 24 & 255, (l1) >> 16 & 255, (l1) >> 8 & 255, (l1) & 255, (l2) >> 24 & 255,      \
    (l2) >> 16 & 255, (l2) >> 8 & 255, (l2) & 255, (l3) >> 24 & 255, (l3) >> 16 & 255,        \
    (l3) >> 8 & 255, (l3) & 255, (l4) >> 24 & 255, (l4) >> 16 & 255, (l4) >> 8 & 255, (l4) & 255}}

static const Uid kFUnknown = UID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
static const Uid kIPluginFactory = UID(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
static const Uid kIPluginFactory2 = UID(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
static const Uid kIPluginBase = UID(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
static const Uid kIComponent = UID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
static const Uid kIAudioProcessor = UID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
static const Uid kIEditController = UID(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
static const Uid kIConnectionPoint = UID(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
static const Uid kIHostApplication = UID(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
static const Uid kIMessage = UID(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
static const Uid kIPlugView = UID(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
static const Uid kIRunLoop = UID(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
static const Uid kITimerHandler = UID(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

/* The plug-in's own class identifiers: GetClassInfo hands them out and CreateInstance must
   recognise the same 16 bytes when they come back. */
static const Uid kProcessorCID = UID(0x51786D78, 0x00010002, 0x00030004, 0x00050006);
static const Uid kControllerCID = UID(0x51786D78, 0x000A000B, 0x000C000D, 0x000E000F);
static const Uid kHalfCID = UID(0x51786D78, 0x00110012, 0x00130014, 0x00150016);

/* One record for the whole module, shared by each object it creates. The start value -100 is none
   of the result codes above, so a test can tell "the host was never asked to resize" from an
   answer. */
static QxTest3State state = {.resize_answer = -100};
QX_EXPORT const QxTest3State* qxtest3_state(void) { return &state; }
/* Clears the record only. Live objects, gController, the factory's reference count and the block
   counter in Refuses keep their values. As timer_ticks returns to 0, the next timer tick counts as
   the first again and asks for the resize once more. */
QX_EXPORT void qxtest3_reset(void) {
  memset(&state, 0, sizeof state);
  state.resize_answer = -100;
}

/* Calls come from the host's UI thread and its audio thread (setProcessing, process). */
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
/* Appends the name and a semicolon, so the order of the host's calls can be read back as one
   string such as "initialize;setActive(1);". The lock spans the length check and both appends, or
   two threads could write at the same end position. */
static void Log(const char* name) {
  pthread_mutex_lock(&log_lock);
  size_t used = strlen(state.calls);
  /* The 2 stands for the semicolon and the closing zero. A name that does not fit is dropped
     whole, never cut, though a shorter one may still be added later. */
  if (used + strlen(name) + 2 < sizeof state.calls) {
    strcat(state.calls, name);
    strcat(state.calls, ";");
  }
  pthread_mutex_unlock(&log_lock);
}

/* A null identifier matches nothing, so callers need no check of their own. */
static int Same(const void* a, const Uid* b) { return a && memcmp(a, b->b, 16) == 0; }

/* A host object: a pointer to its table of function pointers. */
typedef struct { void** vtbl; } HostObj;
/* Calls slot `index` of the object's table with the object itself as first argument. Slots 0 to 2
   are query, add reference and release in each interface, so an interface's own methods start at
   3. `obj` is evaluated twice and must have no side effects. */
#define HCALL(obj, index, type, ...) (((type)((HostObj*)(obj))->vtbl[index])((obj), __VA_ARGS__))
/* A separate form for methods without further arguments, where HCALL would leave a comma with
   nothing after it. */
#define HCALL0(obj, index, type) (((type)((HostObj*)(obj))->vtbl[index])((obj)))
typedef tresult (*QueryFn)(void*, const void*, void**);
typedef uint32_t (*RefFn)(void*);

/* On success the caller owns a reference and must give it back with Release. A null object or a
   refused query gives NULL. */
static void* Query(void* obj, const Uid* iid) {
  void* out = NULL;
  /* The result is reset on failure, so a pointer written by a host that then refuses is not used. */
  if (obj && HCALL(obj, 0, QueryFn, iid->b, &out) != kResultOk) out = NULL;
  return out;
}
static void Release(void* obj) {
  if (obj) HCALL0(obj, 2, RefFn);
}

/* ---- records ---- */

typedef struct {
  /* The host fills these records, so field order and widths must match its own. Where uint64_t is
     aligned to 8 bytes, 4 bytes of padding follow numChannels. */
  int32_t numChannels;
  uint64_t silenceFlags;
  /* One pointer per channel, to float or double samples according to symbolicSampleSize in
     ProcessData; it must be cast before use. */
  void** buffers;
} AudioBusBuffers;

typedef struct {
  int32_t processMode, symbolicSampleSize, numSamples, numInputs, numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  /* This and the pointers after it are host objects or host records. Process tests the ones it
     uses for NULL first, as a host may leave them out. */
  void* inputParameterChanges;
  void* outputParameterChanges;
  void* inputEvents;
  void* outputEvents;
  void* processContext;
} ProcessData;

typedef struct {
  int32_t processMode, symbolicSampleSize, maxSamplesPerBlock;
  double sampleRate;
} ProcessSetup;

typedef struct {
  int32_t mediaType, direction, channelCount;
  uint16_t name[128];
  int32_t busType;
  uint32_t flags;
} BusInfo;

typedef struct {
  uint32_t id;
  uint16_t title[128], shortTitle[128], units[128];
  int32_t stepCount;
  double defaultNormalizedValue;
  int32_t unitId, flags;
} ParameterInfo;

typedef struct { int32_t left, top, right, bottom; } ViewRect;

/* Widens byte by byte, without decoding UTF-8. `max` counts the closing zero, so at most max - 1
   characters are copied. The cast through unsigned char keeps a byte such as 0xE9 at 0x00E9; sign
   extension would make it 0xFFE9. */
static void Str16(uint16_t* out, const char* s, int max) {
  int i = 0;
  for (; s[i] && i < max - 1; ++i) out[i] = (uint16_t)(unsigned char)s[i];
  out[i] = 0;
}

/* ---- the plug-in object: component (+ controller when single), processor, connection ---- */

typedef struct Plug Plug;
/* What the host holds as an interface pointer is the address of one of these. The table must stay
   the first member because callers read it from there; `self` leads back to the whole object from
   whichever face was called. */
typedef struct { void** vtbl; Plug* self; } Face;

struct Plug {
  Face comp, proc, conn, ctrl, view, timer;
  int refs;
  int is_controller; /* a controller object (split) */
  void* host_context;
  void* handler;      /* IComponentHandler given by the host */
  void* peer;         /* the other side's connection point */
  void* frame;        /* the view's IPlugFrame */
  void* run_loop;
  double param;       /* normalised gain */
  int symbolic;
  int half; /* the second effect class */
  Plug* view_owner;
#ifdef QX_DELAY
  QxDelay delay;
  int32_t block;
#endif
  QxDelay look[2]; /* QXTEST_LATENCY */
};

static long LookFrames(void) {
#ifdef QX_DELAY
  return 0;
#else
  const char* l = getenv("QXTEST_LATENCY");
  const long n = l ? atol(l) : 0;
  return n > 0 && n < QX_DELAY_CAP ? n : 0;
#endif
}

/* Points to the controller created last, without a reference. It stays NULL when the component is
   its own controller, because CreateInstance then makes no controller object. */
static Plug* gController; /* the split controller, for qxtest3_perform_edit */

static Plug* SelfOf(void* face) { return ((Face*)face)->self; }

static uint32_t AddRef(void* f) { return (uint32_t)++SelfOf(f)->refs; }
static uint32_t ReleaseObj(void* f) {
  Plug* p = SelfOf(f);
  int left = --p->refs;
  if (left == 0) {
    if (p == gController) gController = NULL;
#ifdef QX_DELAY
    DelayFree(&p->delay);
#endif
    DelayFree(&p->look[0]);
    DelayFree(&p->look[1]);
    free(p);
  }
  return (uint32_t)left;
}

/* Answers by the object's role and adds a reference on success. The result is the address of a
   face inside the object and differs per interface, but the base interface gives the same face
   whichever one is asked. */
static tresult QueryPlug(void* f, const void* iid, void** obj) {
  Plug* p = SelfOf(f);
  *obj = NULL;
  /* A view offers only its view and timer faces; a query for a component or controller interface
     fails here. */
  if (p->view_owner) { /* a view */
    if (Same(iid, &kFUnknown) || Same(iid, &kIPlugView)) *obj = &p->view;
    if (Same(iid, &kITimerHandler)) *obj = &p->timer;
  } else {
    int has_ctrl = p->is_controller;
#ifdef QX_SINGLE
    has_ctrl = 1;
#endif
    /* Tested before the controller branch, so in a single-object build the base interfaces resolve
       to the component face, and the controller face is reached only by asking for
       kIEditController. */
    if (!p->is_controller && (Same(iid, &kFUnknown) || Same(iid, &kIComponent) || Same(iid, &kIPluginBase))) {
      *obj = &p->comp;
    } else if (!p->is_controller && Same(iid, &kIAudioProcessor)) {
      *obj = &p->proc;
    } else if (Same(iid, &kIConnectionPoint)) {
      *obj = &p->conn;
    } else if (has_ctrl && (Same(iid, &kIEditController) || Same(iid, &kFUnknown) || Same(iid, &kIPluginBase))) {
      *obj = &p->ctrl;
    }
  }
  if (!*obj) return kNoInterface;
  ++p->refs;
  return kResultOk;
}

/* IPluginBase */
static tresult Initialize(void* f, void* context) {
  /* Shared by the component and controller tables, so the log prefix comes from the object's role.
     A single-object build logs "initialize" through either face. */
  Plug* p = SelfOf(f);
  Log(p->is_controller ? "ctrl.initialize" : "initialize");
  p->host_context = context;
  /* A null context gives NULL here, and initialisation still succeeds without a host name. */
  void* app = Query(context, &kIHostApplication);
  if (app) {
    uint16_t name[128];
    typedef tresult (*GetNameFn)(void*, uint16_t*);
    if (HCALL(app, 3, GetNameFn, name) == kResultOk) {
      int i = 0;
      for (; name[i] && i < 255; ++i) state.host_name[i] = (char)name[i];
      state.host_name[i] = 0;
    }
    Release(app);
  }
  return kResultOk;
}
static tresult Terminate(void* f) {
  Log(SelfOf(f)->is_controller ? "ctrl.terminate" : "terminate");
  return kResultOk;
}

/* IComponent */
static tresult GetControllerClassId(void* f, char* cid) {
  (void)f;
  Log("getControllerClassId");
#ifdef QX_SINGLE
  memset(cid, 0, 16);
  return kNotImplemented;
#else
  memcpy(cid, kControllerCID.b, 16);
  return kResultOk;
#endif
}
static tresult SetIoMode(void* f, int32_t m) { (void)f; (void)m; Log("setIoMode"); return kResultOk; }
static int32_t BusCount(int32_t dir) {
#if defined(QX_NO_AUDIO)
  (void)dir;
  return 0;
#elif defined(QX_SIDECHAIN)
  return dir == 0 ? 2 : 1;
#else
  (void)dir;
  return 1;
#endif
}
static int32_t Channels(void) {
#ifdef QX_MONO
  return 1;
#else
  return 2;
#endif
}
static int32_t GetBusCount(void* f, int32_t type, int32_t dir) {
  (void)f;
  Log("getBusCount");
  return type == 0 ? BusCount(dir) : 0;
}
static tresult GetBusInfo(void* f, int32_t type, int32_t dir, int32_t index, BusInfo* bus) {
  (void)f;
  Log("getBusInfo");
  if (type != 0 || index < 0 || index >= BusCount(dir)) return kInvalidArgument;
  memset(bus, 0, sizeof *bus);
  bus->mediaType = 0;
  bus->direction = dir;
  bus->channelCount = Channels();
  bus->busType = index == 0 ? 0 : 1;
  bus->flags = 1;
  Str16(bus->name, index == 0 ? (dir == 0 ? "Main In" : "Main Out") : "Side Chain", 128);
  return kResultOk;
}
static tresult GetRoutingInfo(void* f, void* a, void* b) { (void)f; (void)a; (void)b; return kNotImplemented; }
static tresult ActivateBus(void* f, int32_t type, int32_t dir, int32_t index, uint8_t on) {
  (void)f; (void)type; (void)dir;
  char text[40];
  snprintf(text, sizeof text, "activateBus(%d,%d,%d)", dir, index, on);
  Log(text);
  return kResultOk;
}
static tresult SetActive(void* f, uint8_t on) {
  Log(on ? "setActive(1)" : "setActive(0)");
#ifdef QX_DELAY
  DelayClear(&SelfOf(f)->delay);
#endif
  for (int c = 0; c < 2; ++c) {
    DelayClear(&SelfOf(f)->look[c]);
    if (on) DelayPrime(&SelfOf(f)->look[c], LookFrames());
  }
  return kResultOk;
}
typedef tresult (*StreamIO)(void*, void*, int32_t, int32_t*);
typedef tresult (*StreamSeek)(void*, int64_t, int32_t, int64_t*);
typedef tresult (*StreamTell)(void*, int64_t*);
/* Counts streams handed to the plug-in with nothing left to read. */
static void NoteEmpty(void* stream) {
  int64_t here = 0, end = 0;
  if (HCALL(stream, 6, StreamTell, &here) == kResultOk &&
      HCALL(stream, 5, StreamSeek, 0, 2, &end) == kResultOk) {
    if (end == here) state.empty_states++;
    HCALL(stream, 5, StreamSeek, here, 0, &end);
  }
}
static tresult SetState(void* f, void* stream) {
  Log("setState");
  NoteEmpty(stream);
  double v = 0;
  int32_t got = 0;
  if (HCALL(stream, 3, StreamIO, &v, 8, &got) != kResultOk || got != 8) return kResultFalse;
  SelfOf(f)->param = v;
  return kResultOk;
}
static tresult GetState(void* f, void* stream) {
  Log("getState");
#ifdef QX_STATELESS
  (void)f; (void)stream;
  return kResultOk; /* nothing to keep: the stream stays empty */
#endif
  double v = SelfOf(f)->param;
  int32_t put = 0;
  return HCALL(stream, 4, StreamIO, &v, 8, &put) == kResultOk && put == 8 ? kResultOk : kResultFalse;
}

/* IAudioProcessor */
static tresult SetBusArrangements(void* f, void* a, int32_t b, void* c, int32_t d) {
  (void)f; (void)a; (void)b; (void)c; (void)d;
  Log("setBusArrangements");
  return kResultFalse;
}
static tresult GetBusArrangement(void* f, int32_t d, int32_t i, uint64_t* a) {
  (void)f; (void)d; (void)i; (void)a;
  Log("getBusArrangement");
  return kResultFalse;
}
static tresult CanProcessSampleSize(void* f, int32_t s) { (void)f; (void)s; Log("canProcessSampleSize"); return kResultOk; }
static uint32_t GetLatencySamples(void* f) {
  Log("getLatencySamples");
#ifdef QX_DELAY
  return (uint32_t)SelfOf(f)->delay.fill;
#else
  (void)f;
  return LookFrames() ? (uint32_t)LookFrames() : state.latency;
#endif
}
static tresult SetupProcessing(void* f, ProcessSetup* setup) {
  Log("setupProcessing");
  state.sample_rate = setup->sampleRate;
  state.block_size = setup->maxSamplesPerBlock;
  state.symbolic_sample_size = setup->symbolicSampleSize;
  SelfOf(f)->symbolic = setup->symbolicSampleSize;
#ifdef QX_DELAY
  SelfOf(f)->block = setup->maxSamplesPerBlock;
#endif
#ifdef QX_SETUP_FALSE
  return kResultFalse;
#else
  return kResultOk;
#endif
}
static tresult SetProcessing(void* f, uint8_t on) {
  Log(on ? "setProcessing(1)" : "setProcessing(0)");
#ifdef QX_DELAY
  if (on) DelayPrime(&SelfOf(f)->delay, SelfOf(f)->block);
#else
  (void)f;
#endif
#ifdef QX_LAZY
  return kNotImplemented;
#endif
  return kResultOk;
}
typedef int32_t (*CountFn)(void*);
typedef void* (*DataFn)(void*, int32_t);
typedef uint32_t (*IdFn)(void*);
typedef tresult (*PointFn)(void*, int32_t, int32_t*, double*);
/* Whether this block is refused (QXTEST_FAULT=refuse-process after QXTEST_FAULT_AFTER blocks). */
static int Refuses(void) {
  static long done = 0;
  const char* fault = getenv("QXTEST_FAULT");
  const char* after = getenv("QXTEST_FAULT_AFTER");
  if (!fault || strcmp(fault, "refuse-process") != 0) return 0;
  return ++done > (after ? atol(after) : 20);
}

static tresult Process(void* f, ProcessData* d) {
  Plug* p = SelfOf(f);
  ++state.process_calls;
  if (d->numSamples > 0) LogBlock(d->numSamples);
  if (d->numSamples > 0 && Refuses()) return kResultFalse;
  state.num_inputs = d->numInputs;
  state.num_outputs = d->numOutputs;
  if (d->inputParameterChanges) {
    int32_t n = HCALL0(d->inputParameterChanges, 3, CountFn);
    for (int32_t i = 0; i < n; ++i) {
      void* q = HCALL(d->inputParameterChanges, 4, DataFn, i);
      if (!q || HCALL0(q, 3, IdFn) != 0) continue;
      int32_t points = HCALL0(q, 4, CountFn), offset = 0;
      double v = 0;
      if (points > 0 && HCALL(q, 5, PointFn, points - 1, &offset, &v) == kResultOk) {
        p->param = v;
        ++state.param_changes;
      }
    }
  }
  state.gain = 2.0 * p->param;
  state.has_context = d->processContext != NULL;
  if (d->processContext) {
    /* state, then (after 4 bytes of padding) sampleRate, projectTimeSamples, systemTime,
     * continousTimeSamples, projectTimeMusic, barPositionMusic, cycle start and end, tempo */
    const unsigned char* c = (const unsigned char*)d->processContext;
    memcpy(&state.context_state, c, 4);
    memcpy(&state.context_samples, c + 16, 8);
    memcpy(&state.context_quarters, c + 40, 8);
    memcpy(&state.context_tempo, c + 72, 8);
  }
  if (d->numInputs < 1 || d->numOutputs < 1) return kResultOk;
  AudioBusBuffers* in = &d->inputs[0];
  AudioBusBuffers* out = &d->outputs[0];
  state.in_channels = in->numChannels;
  state.out_channels = out->numChannels;
  state.in_silence_flags = in->silenceFlags;
  const int wide = d->symbolicSampleSize == 1;
  if (in->numChannels > 0) {
    state.first_in = wide ? (float)((double**)in->buffers)[0][0] : ((float**)in->buffers)[0][0];
  }
  if (in->numChannels > 1) {
    state.first_in_ch1 = wide ? (float)((double**)in->buffers)[1][0] : ((float**)in->buffers)[1][0];
  }
  for (int32_t b = 1; b < d->numInputs; ++b) {
    for (int32_t c = 0; c < d->inputs[b].numChannels; ++c) {
      for (int32_t s = 0; s < d->numSamples; ++s) {
        double v = wide ? ((double**)d->inputs[b].buffers)[c][s] : ((float**)d->inputs[b].buffers)[c][s];
        if (v != 0) state.aux_nonzero = 1;
      }
    }
  }
  if (d->outputParameterChanges) {
    /* A meter: parameter 1 reports the block's peak on channel 0. */
    double peak = 0;
    for (int32_t s = 0; s < d->numSamples && in->numChannels > 0; ++s) {
      double v = wide ? ((double**)in->buffers)[0][s] : ((float**)in->buffers)[0][s];
      if (fabs(v) > peak) peak = fabs(v);
    }
    typedef void* (*AddDataFn)(void*, const uint32_t*, int32_t*);
    typedef tresult (*AddPointFn)(void*, int32_t, double, int32_t*);
    const uint32_t meter = 1;
    int32_t index = 0;
    void* q = HCALL(d->outputParameterChanges, 5, AddDataFn, &meter, &index);
    if (q) HCALL(q, 6, AddPointFn, d->numSamples - 1, peak, &index);
  }
  if (state.restart_from_process && gController && gController->handler) {
    typedef tresult (*RestartFn)(void*, int32_t);
    HCALL(gController->handler, 6, RestartFn, state.restart_from_process);
    state.restart_from_process = 0;
  }
  const long look = LookFrames();
  for (int32_t c = 0; c < out->numChannels; ++c) {
    for (int32_t s = 0; s < d->numSamples; ++s) {
      double v = c < in->numChannels ? (wide ? ((double**)in->buffers)[c][s] : ((float**)in->buffers)[c][s]) : 0;
      v *= state.gain;
      if (p->half) v *= 0.5;
#ifdef QX_DELAY
      if (c == 0) v = DelayStep(&p->delay, (float)v);
#endif
      if (c < 2 && look) v = DelayStep(&p->look[c], (float)v);
      if (wide) {
        ((double**)out->buffers)[c][s] = v;
      } else {
        ((float**)out->buffers)[c][s] = (float)v;
      }
    }
  }
  return kResultOk;
}
static uint32_t GetTailSamples(void* f) { (void)f; Log("getTailSamples"); return 0; }

/* IConnectionPoint: the component tells the controller a number when they connect. */
typedef tresult (*CreateFn)(void*, const void*, const void*, void**);
typedef void (*SetIdFn)(void*, const char*);
typedef const char* (*GetIdFn)(void*);
typedef void* (*AttrsFn)(void*);
typedef tresult (*SetIntFn)(void*, const char*, int64_t);
typedef tresult (*GetIntFn)(void*, const char*, int64_t*);
typedef tresult (*NotifyFn)(void*, void*);
/* Both sides keep the peer, but only the component sends. The message object is created by the
   host, so this needs the context stored by Initialize; without it the connection succeeds
   silently. */
static tresult Connect(void* f, void* other) {
  Plug* p = SelfOf(f);
  Log(p->is_controller ? "ctrl.connect" : "connect");
  p->peer = other;
  if (p->is_controller || !other) return kResultOk;
  void* app = Query(p->host_context, &kIHostApplication);
  void* msg = NULL;
  /* The same identifier names both the class to create and the interface wanted. */
  if (app && HCALL(app, 4, CreateFn, kIMessage.b, kIMessage.b, &msg) == kResultOk && msg) {
    HCALL(msg, 4, SetIdFn, "QxHello");
    void* attrs = HCALL0(msg, 5, AttrsFn);
    if (attrs) HCALL(attrs, 3, SetIntFn, "answer", (int64_t)42);
    /* The receiver reads the message during this call, so our reference can be released right
       after it. */
    HCALL(other, 5, NotifyFn, msg);
    Release(msg);
  }
  Release(app);
  return kResultOk;
}
static tresult Disconnect(void* f, void* other) {
  Plug* p = SelfOf(f);
  (void)other;
  Log(p->is_controller ? "ctrl.disconnect" : "disconnect");
  p->peer = NULL;
  return kResultOk;
}
static tresult Notify(void* f, void* msg) {
  (void)f;
  const char* id = HCALL0(msg, 3, GetIdFn);
  void* attrs = HCALL0(msg, 5, AttrsFn);
  int64_t v = 0;
  /* Other messages are accepted and ignored. The value is recorded only if the attribute could be
     read, so 42 in the record proves the full path from component through host message to
     controller. */
  if (id && strcmp(id, "QxHello") == 0 && attrs && HCALL(attrs, 4, GetIntFn, "answer", &v) == kResultOk) {
    state.message_received = 1;
    state.message_value = v;
  }
  return kResultOk;
}

/* IEditController */
static tresult SetComponentState(void* f, void* stream) {
  Log("setComponentState");
  NoteEmpty(stream);
  double v = 0;
  int32_t got = 0;
  /* Reads what the component's GetState wrote. Unlike SetState, a short or empty stream is not an
     error: the controller keeps its value and still answers kResultOk. */
  if (HCALL(stream, 3, StreamIO, &v, 8, &got) == kResultOk && got == 8) SelfOf(f)->param = v;
  return kResultOk;
}
static tresult CtrlSetState(void* f, void* s) { (void)f; (void)s; Log("ctrl.setState"); return kResultOk; }
static tresult CtrlGetState(void* f, void* s) { (void)f; (void)s; Log("ctrl.getState"); return kResultOk; }
/* Lists the gain only. The meter, id 1, is not announced, although SetParamNormalized accepts it. */
static int32_t GetParameterCount(void* f) { (void)f; Log("getParameterCount"); return 1; }
static tresult GetParameterInfo(void* f, int32_t index, ParameterInfo* info) {
  (void)f;
  Log("getParameterInfo");
  if (index != 0) return kInvalidArgument;
  memset(info, 0, sizeof *info);
  info->id = 0;
  Str16(info->title, "Gain", 128);
  Str16(info->shortTitle, "G", 128);
  Str16(info->units, "x", 128);
  /* Four steps mean five positions, 0, 0.25, 0.5, 0.75 and 1, shown as gains 0 to 2 in halves. It
     only informs the host: values are not rounded to a step here. */
  info->stepCount = 4;
  info->defaultNormalizedValue = 0.5;
  info->flags = 1;
  return kResultOk;
}
static tresult GetParamStringByValue(void* f, uint32_t id, double v, uint16_t* out) {
  (void)f;
  if (id != 0) return kInvalidArgument;
  char text[32];
  /* Shows the gain and not the normalised value: 0.5 reads "1.00". */
  snprintf(text, sizeof text, "%.2f", 2.0 * v);
  Str16(out, text, 128);
  return kResultOk;
}
/* The inverse of the display text: "1.50" gives 0.75. Text that does not start with a number gives
   0, as atof does, and is not refused. */
static tresult GetParamValueByString(void* f, uint32_t id, uint16_t* s, double* v) {
  (void)f;
  char text[32];
  int i = 0;
  for (; s[i] && i < 31; ++i) text[i] = (char)s[i];
  text[i] = 0;
  if (id != 0) return kInvalidArgument;
  *v = atof(text) / 2.0;
  return kResultOk;
}
static double NormalizedToPlain(void* f, uint32_t id, double v) { (void)f; (void)id; return 2.0 * v; }
static double PlainToNormalized(void* f, uint32_t id, double v) { (void)f; (void)id; return v / 2.0; }
static double GetParamNormalized(void* f, uint32_t id) { return id == 0 ? SelfOf(f)->param : 0; }
static tresult SetParamNormalized(void* f, uint32_t id, double v) {
  if (id == 1) { /* the meter, reported by the processor: shown, not logged */
    state.meter_at_controller = v;
    return kResultOk;
  }
  if (id != 0) return kInvalidArgument;
  Log("setParamNormalized");
#ifdef QX_SINGLE
  (void)f;  /* one object: the processor's value changes only through process */
#else
  /* Changes the controller's copy only. The component hears of a new value through the parameter
     changes of a process call. */
  SelfOf(f)->param = v;
#endif
  return kResultOk;
}
static tresult SetComponentHandler(void* f, void* handler) {
  Plug* p = SelfOf(f);
  Log(handler ? "setComponentHandler" : "setComponentHandler(nil)");
  /* The new handler is referenced before the old one is released; if the host passes the same one
     again, releasing first could drop its last reference. A null handler just lets go of the old
     one. */
  if (handler) HCALL0(handler, 1, RefFn);
  Release(p->handler);
  p->handler = handler;
  return kResultOk;
}
static void* CreateView(void* f, const char* name);

/* Position is the contract: the host calls by slot number, so entries must keep the interface's
   order, inherited methods first. The casts to void* hide a wrong signature from the compiler. The
   same holds for the other tables. */
static void* gComponentTable[] = {
    (void*)QueryPlug, (void*)AddRef, (void*)ReleaseObj, (void*)Initialize, (void*)Terminate,
    (void*)GetControllerClassId, (void*)SetIoMode, (void*)GetBusCount, (void*)GetBusInfo,
    (void*)GetRoutingInfo, (void*)ActivateBus, (void*)SetActive, (void*)SetState, (void*)GetState};
static void* gProcessorTable[] = {
    (void*)QueryPlug, (void*)AddRef, (void*)ReleaseObj, (void*)SetBusArrangements,
    (void*)GetBusArrangement, (void*)CanProcessSampleSize, (void*)GetLatencySamples,
    (void*)SetupProcessing, (void*)SetProcessing, (void*)Process, (void*)GetTailSamples};
static void* gConnectionTable[] = {(void*)QueryPlug, (void*)AddRef, (void*)ReleaseObj,
                                   (void*)Connect, (void*)Disconnect, (void*)Notify};
static void* gControllerTable[] = {
    (void*)QueryPlug, (void*)AddRef, (void*)ReleaseObj, (void*)Initialize, (void*)Terminate,
    (void*)SetComponentState, (void*)CtrlSetState, (void*)CtrlGetState,
    (void*)GetParameterCount, (void*)GetParameterInfo, (void*)GetParamStringByValue,
    (void*)GetParamValueByString, (void*)NormalizedToPlain, (void*)PlainToNormalized,
    (void*)GetParamNormalized, (void*)SetParamNormalized, (void*)SetComponentHandler,
    (void*)CreateView};

/* ---- the view ---- */

typedef tresult (*ResizeFn)(void*, void*, ViewRect*);
typedef tresult (*RegTimerFn)(void*, void*, uint64_t);
typedef tresult (*UnregFn)(void*, void*);

static tresult ViewSupported(void* f, const char* type) {
  (void)f;
  Log("isPlatformTypeSupported");
  return type && strcmp(type, "X11EmbedWindowID") == 0 ? kResultOk : kResultFalse;
}
static tresult ViewAttached(void* f, void* parent, const char* type) {
  Plug* v = SelfOf(f);
  (void)parent;
  Log("attached");
  if (!type || strcmp(type, "X11EmbedWindowID") != 0) return kResultFalse;
  v->run_loop = Query(v->frame, &kIRunLoop);
  if (v->run_loop) HCALL(v->run_loop, 5, RegTimerFn, &v->timer, (uint64_t)20);
  return kResultOk;
}
static tresult ViewRemoved(void* f) {
  Plug* v = SelfOf(f);
  Log("removed");
  if (v->run_loop) {
    HCALL(v->run_loop, 6, UnregFn, &v->timer);
    Release(v->run_loop);
    v->run_loop = NULL;
  }
  return kResultOk;
}
static tresult ViewWheel(void* f, float d) {
  (void)f;
  ++state.wheel_calls;
  state.last_wheel = d;
  return kResultOk;
}
static tresult ViewKeyDown(void* f, uint16_t ch, int16_t code, int16_t mods) {
  (void)f;
  ++state.key_downs;
  state.last_key_char = ch;
  state.last_key_code = code;
  state.last_key_mods = mods;
  return kResultOk;
}
static tresult ViewKeyUp(void* f, uint16_t ch, int16_t code, int16_t mods) {
  (void)f; (void)ch; (void)code; (void)mods;
  ++state.key_ups;
  return kResultOk;
}
static tresult ViewGetSize(void* f, ViewRect* r) {
  (void)f;
  r->left = r->top = 0;
  r->right = 320;
  r->bottom = 200;
  return kResultOk;
}
static tresult ViewOnSize(void* f, ViewRect* r) {
  (void)f;
  Log("onSize");
  if (r) {
    state.on_size_width = r->right - r->left;
    state.on_size_height = r->bottom - r->top;
  }
  return kResultOk;
}
static tresult ViewOnFocus(void* f, uint8_t s) { (void)f; (void)s; Log("onFocus"); return kResultOk; }
static tresult ViewSetFrame(void* f, void* frame) {
  Log(frame ? "setFrame" : "setFrame(nil)");
  SelfOf(f)->frame = frame;
  return kResultOk;
}
static tresult ViewCanResize(void* f) { (void)f; Log("canResize"); return kResultOk; }
static tresult ViewCheckSize(void* f, ViewRect* r) {
  (void)f;
  if (r->right - r->left < 100) r->right = r->left + 100; /* a minimum width */
  return kResultOk;
}
static void OnTimer(void* f) {
  Plug* v = SelfOf(f);
  if (++state.timer_ticks == 1 && v->frame) {
    ViewRect r = {0, 0, 400, 300};
    state.resize_answer = HCALL(v->frame, 3, ResizeFn, &v->view, &r);
  }
}

static void* gViewTable[] = {
    (void*)QueryPlug,  (void*)AddRef,      (void*)ReleaseObj,   (void*)ViewSupported,
    (void*)ViewAttached, (void*)ViewRemoved, (void*)ViewWheel,  (void*)ViewKeyDown,
    (void*)ViewKeyUp,  (void*)ViewGetSize, (void*)ViewOnSize,   (void*)ViewOnFocus,
    (void*)ViewSetFrame, (void*)ViewCanResize, (void*)ViewCheckSize};
static void* gTimerTable[] = {(void*)QueryPlug, (void*)AddRef, (void*)ReleaseObj, (void*)OnTimer};

/* Builds all six faces for any role; the caller then sets the field that marks the role. The count
   starts at 1, and that reference is the caller's. */
static Plug* NewPlug(void) {
  /* Zeroed memory matters: null handler, frame and run loop, and no role marked, which means a
     component. */
  Plug* p = calloc(1, sizeof *p);
  p->comp = (Face){gComponentTable, p};
  p->proc = (Face){gProcessorTable, p};
  p->conn = (Face){gConnectionTable, p};
  p->ctrl = (Face){gControllerTable, p};
  p->view = (Face){gViewTable, p};
  p->timer = (Face){gTimerTable, p};
  p->refs = 1;
  p->param = 0.5;
  return p;
}

static void* CreateView(void* f, const char* name) {
  (void)f;
  Log("createView");
#ifdef QX_NO_VIEW
  (void)name;
  return NULL;
#else
  /* Any other view name is refused, so a host asking for the wrong one gets no editor. */
  if (!name || strcmp(name, "editor") != 0) return NULL;
  Plug* v = NewPlug();
  /* Turns the new object into a view for QueryPlug. Its first reference passes to the host. */
  v->view_owner = SelfOf(f);
  return &v->view;
#endif
}

/* A knob turned in the editor: the controller tells the host. */
QX_EXPORT int qxtest3_perform_edit(double value) {
  Plug* c = gController;
  /* -1 means nobody to tell, 0 that the host accepted all three calls, 1 that it refused at least
     one. */
  if (!c || !c->handler) return -1;
  typedef tresult (*EditFn)(void*, uint32_t);
  typedef tresult (*PerformFn)(void*, uint32_t, double);
  c->param = value;
  /* Begin, perform and end are all sent even if one is refused, so a begun edit is always closed. */
  tresult a = HCALL(c->handler, 3, EditFn, 0);
  tresult b = HCALL(c->handler, 4, PerformFn, 0, value);
  tresult d = HCALL(c->handler, 5, EditFn, 0);
  return a == kResultOk && b == kResultOk && d == kResultOk ? 0 : 1;
}

/* The controller asks the host to restart (from the caller's thread). */
QX_EXPORT int qxtest3_restart(int32_t flags) {
  Plug* c = gController;
  if (!c || !c->handler) return -1;
  typedef tresult (*RestartFn)(void*, int32_t);
  /* The host's answer is passed on unchanged, so -1 can also be its own kNoInterface. */
  return HCALL(c->handler, 6, RestartFn, flags);
}

/* ---- factory ---- */

typedef struct {
  char vendor[64], url[256], email[128];
  int32_t flags;
} PFactoryInfo;
typedef struct {
  unsigned char cid[16];
  int32_t cardinality;
  char category[32], name[64];
} PClassInfo;
typedef struct {
  unsigned char cid[16];
  int32_t cardinality;
  char category[32], name[64];
  uint32_t classFlags;
  char subCategories[128], vendor[64], version[64], sdkVersion[64];
} PClassInfo2;

/* Only a number for tests to compare: the factory is static and is not freed when it reaches 0. */
static int factory_refs;
static Face gFactory;

static tresult FactoryQuery(void* f, const void* iid, void** obj) {
  *obj = NULL;
  if (Same(iid, &kFUnknown) || Same(iid, &kIPluginFactory) || Same(iid, &kIPluginFactory2)) {
    *obj = f;
    ++factory_refs;
    return kResultOk;
  }
  return kNoInterface;
}
static uint32_t FactoryAddRef(void* f) { (void)f; return (uint32_t)++factory_refs; }
static uint32_t FactoryRelease(void* f) { (void)f; return (uint32_t)--factory_refs; }
static tresult GetFactoryInfo(void* f, PFactoryInfo* info) {
  (void)f;
  Log("getFactoryInfo");
  memset(info, 0, sizeof *info);
  strcpy(info->vendor, "Quillmox Tests");
  strcpy(info->url, "https://example.invalid/qx");
  strcpy(info->email, "tests@example.invalid");
  info->flags = 1 | 16;
  return kResultOk;
}
static int32_t CountClasses(void* f) {
  (void)f;
  Log("countClasses");
#if defined(QX_NO_CLASSES)
  return 0;
#elif defined(QX_TWO_EFFECTS)
  return 3;
#else
  return 2;
#endif
}
/* Gives the index limit for GetClassInfo without adding "countClasses" to the log, which would
   look like a call from the host. */
static int CountClassesQuietly(void) {
#if defined(QX_TWO_EFFECTS)
  return 3;
#else
  return 2;
#endif
}
/* Only the first two classes change places in the variant whose class 0 is the controller; index 2
   is handled before this is asked. */
static int ClassIsProcessor(int32_t index) {
#ifdef QX_NOT_PROCESSOR
  return index == 1;
#else
  return index == 0;
#endif
}
static tresult GetClassInfo(void* f, int32_t index, PClassInfo* info) {
  (void)f;
  Log("getClassInfo");
  if (index < 0 || index >= CountClassesQuietly()) return kInvalidArgument;
  memset(info, 0, sizeof *info);
  info->cardinality = 0x7FFFFFFF;
  /* Reached only with the second effect, because the limit above is otherwise 2. */
  if (index == 2) {
    memcpy(info->cid, kHalfCID.b, 16);
    strcpy(info->category, "Audio Module Class");
    strcpy(info->name, "QxTest3 Half");
    return kResultOk;
  }
  const int proc = ClassIsProcessor(index);
  memcpy(info->cid, proc ? kProcessorCID.b : kControllerCID.b, 16);
  strcpy(info->category, proc ? "Audio Module Class" : "Component Controller Class");
  strcpy(info->name, proc ? "QxTest3 Gain" : "QxTest3 Gain Controller");
  return kResultOk;
}
static tresult GetClassInfo2(void* f, int32_t index, PClassInfo2* info) {
  PClassInfo plain;
  tresult r = GetClassInfo(f, index, &plain);
  /* GetClassInfo has just logged its own name; that entry is cut off again so that the host's one
     call appears once, under its real name. This relies on it being the last entry in the log. */
  state.calls[strlen(state.calls) - strlen("getClassInfo;")] = 0;
  Log("getClassInfo2");
  /* On a bad index the caller's record is left untouched. */
  if (r != kResultOk) return r;
  memset(info, 0, sizeof *info);
  memcpy(info->cid, plain.cid, 16);
  info->cardinality = plain.cardinality;
  memcpy(info->category, plain.category, sizeof plain.category);
  memcpy(info->name, plain.name, sizeof plain.name);
  info->classFlags = 1;
  strcpy(info->subCategories, "Fx|Dynamics");
  strcpy(info->vendor, "Quillmox Tests");
  strcpy(info->version, "1.0.0");
  strcpy(info->sdkVersion, "VST 3.7");
  return kResultOk;
}
static tresult CreateInstance(void* f, const void* cid, const void* iid, void** obj) {
  (void)f;
  *obj = NULL;
  Log("createInstance");
  Plug* p = NULL;
  if (Same(cid, &kProcessorCID)) {
    p = NewPlug();
#ifdef QX_TWO_EFFECTS
  } else if (Same(cid, &kHalfCID)) {
    p = NewPlug();
    p->half = 1;
#endif
  } else if (Same(cid, &kControllerCID)) {
#ifdef QX_SINGLE
    /* The controller exists only as a face of the component here, so a separate one cannot be
       created. */
    return kResultFalse;
#else
    p = NewPlug();
    p->is_controller = 1;
    gController = p;
#endif
  } else {
    return kResultFalse;
  }
  /* Any face would do for the query, since only the object behind it matters; a controller is
     asked through its component face too. */
  tresult r = QueryPlug(&p->comp, iid, obj);
  /* After a successful query the count goes from 2 to 1. If the interface is not supported it goes
     from 1 to 0, which frees the object, and the caller keeps NULL. */
  ReleaseObj(&p->comp); /* the query's reference is the caller's */
  return r;
}

static void* gFactoryTable[] = {(void*)FactoryQuery,   (void*)FactoryAddRef, (void*)FactoryRelease,
                                (void*)GetFactoryInfo, (void*)CountClasses,  (void*)GetClassInfo,
                                (void*)CreateInstance, (void*)GetClassInfo2};

QX_EXPORT void* GetPluginFactory(void) {
  Log("GetPluginFactory");
  /* Filled in again at each call with the same values. `self` is NULL because the factory's
     functions do not look for an object behind it; Plug's functions must not be put into its
     table. */
  gFactory = (Face){gFactoryTable, NULL};
  /* Each call hands out a reference that the host has to release, or qxtest3_factory_refs stays
     above zero. */
  ++factory_refs;
  return &gFactory;
}

QX_EXPORT int ModuleEntry(void* handle) {
  (void)handle;
  Log("ModuleEntry");
  ++state.entry_calls;
#ifdef QX_ENTRY_FALSE
  return 0;
#else
  /* Here non-zero means success, the opposite of tresult. */
  return 1;
#endif
}

QX_EXPORT int ModuleExit(void) {
  Log("ModuleExit");
  /* Paired with entry_calls, so a test can check that the host balances loading and unloading. */
  ++state.exit_calls;
  return 1;
}

/* For tests: the factory's references held right now. */
QX_EXPORT int qxtest3_factory_refs(void) { return factory_refs; }
