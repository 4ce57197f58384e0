/* A small VST 2 effect for the host's tests, in plain C with its own declaration of the
 * plug-in record, so a layout or opcode mistake in the host fails a test instead of
 * matching a mistake here. Variants are compiled from this one file:
 *   QX_EDITOR           an X11 editor that draws, asks to be resized while opening and takes
 *                       "z" typed into it (the gain to nothing)
 *   QX_CHUNKS           program chunks
 *   QX_NO_INDEXED_NAMES no effGetProgramNameIndexed
 *   QX_MONO_IN          one input, two outputs
 *   QX_MONO_EFFECT      one input, one output (a mono effect)
 *   QX_DELAY            (with QX_MONO_EFFECT) a delay of one host block per mains on (see
 *                       QxTestDelay.h), reported as its initial delay
 *   QX_NO_REPLACING     only the accumulating process call
 *   QX_VERSION_IN_ENTRY asks the host's version from inside the entry point
 *   QX_VENDOR           the vendor name (default "Quillmox Tests")
 *   QX_ENTRY            1 main only, 2 VSTPluginMain only, 3 neither, 0 both
 *   QX_FAULT_AT_ENTRY   2: crashes in its entry point, 5: never returns from it (whatever
 *                       QXTEST_FAULT says: a broken module among good ones)
 *   QX_THROW            (compiled as C++) the dispatcher throws for effGetVendorVersion
 * Any variant misbehaves on request, chosen when the host loads it by the environment variable
 * QXTEST_FAULT (QXTEST_FAULT_AFTER: blocks processed before a processing fault, default 20):
 *   crash-process, crash-open, crash-editor  a segmentation fault there
 *   hang-process, hang-dispatch              never returns (dispatch: switching mains on)
 *   spin-process                             never returns, computing all the while
 *   nan                                      NaN output
 *   chunk-none, chunk-huge                   (QX_CHUNKS) effGetChunk gives nothing, or
 *                                            claims 4 GB behind its small buffer
 *   throw-process                            (QX_THROW) processing throws
 *   slow-program                             choosing a program computes for 60 ms of its
 *                                            thread's processor time before it returns
 * QXTEST_LATENCY=L (any variant but QX_DELAY): the output is late by L frames (a look-ahead),
 * reported as its initial delay; switching mains on starts the look-ahead afresh.
 * QXTEST_OPEN_SECONDS=S: making an instance takes S seconds (a plug-in slow to load).
 * QXTEST_LOAD_LOG=FILE: each instance made appends a line "made PID" to FILE.
 */
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#ifdef QX_EDITOR
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#ifndef QX_VENDOR
#define QX_VENDOR "Quillmox Tests"
#endif
#ifndef QX_ENTRY
#define QX_ENTRY 0
#endif

#ifdef __cplusplus
#define QX_EXTERN extern "C"
#else
#define QX_EXTERN
#endif
#define QX_EXPORT QX_EXTERN __attribute__((visibility("default")))

#include "QxPluginAbi.h"

#include "QxTestState.h"
#include "QxTestDelay.h"
#include "QxTestBlockLog.h"

#define NPROGRAMS 3
#define NPARAMS 2

typedef struct {
  Effect e;
  HostCb host;
  float params[NPROGRAMS][NPARAMS];
  char names[NPROGRAMS][25];
  int program;
  char chunk[NPROGRAMS * NPARAMS * 4 + 32];
#ifdef QX_EDITOR
  Display* display;
  Window window;
#endif
#ifdef QX_DELAY
  QxDelay delay;
  intptr_t block;
#endif
  QxDelay look[2]; /* QXTEST_LATENCY: one line per output */
  long lookFrames;
} Plugin;

static float Late(Plugin* p, int c, float x) { return p->lookFrames ? DelayStep(&p->look[c], x) : x; }

static void StartLook(Plugin* p) {
  int c;
  for (c = 0; c < 2 && p->lookFrames; ++c) {
    DelayClear(&p->look[c]);
    DelayPrime(&p->look[c], p->lookFrames);
  }
}

static QxTestState state;
QX_EXPORT const QxTestState* qxtest_state(void) { return &state; }

enum { FAULT_NONE, FAULT_CRASH_PROCESS, FAULT_CRASH_OPEN, FAULT_CRASH_EDITOR, FAULT_HANG_PROCESS,
       FAULT_HANG_DISPATCH, FAULT_NAN, FAULT_CHUNK_NONE, FAULT_CHUNK_HUGE, FAULT_THROW_PROCESS,
       FAULT_SLOW_PROGRAM, FAULT_SPIN_PROCESS };
static int fault = FAULT_NONE;
static long fault_after = 20;
static long blocks_done = 0;

static void ReadFault(void) {
  static const char* names[] = {"", "crash-process", "crash-open", "crash-editor", "hang-process",
                                "hang-dispatch", "nan", "chunk-none", "chunk-huge", "throw-process",
                                "slow-program", "spin-process"};
  const char* f = getenv("QXTEST_FAULT");
  const char* after = getenv("QXTEST_FAULT_AFTER");
  int i;
  fault = FAULT_NONE;
  for (i = 1; f && i < (int)(sizeof names / sizeof names[0]); ++i) {
    if (strcmp(f, names[i]) == 0) fault = i;
  }
  if (after) fault_after = atol(after);
}

/* A segmentation fault as a faulty plug-in has one (raised, so that a sanitizer build of this
 * plug-in does not stop at the bad store first and exit instead). */
static void Crash(void) { raise(SIGSEGV); }

static void Hang(void) {
  for (;;) pause();
}

/* Work that takes `ms` of this thread's processor time, however long the wall clock runs. */
static void Compute(long ms) {
  struct timespec t;
  double start, now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  start = (double)t.tv_sec + t.tv_nsec / 1e9;
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    now = (double)t.tv_sec + t.tv_nsec / 1e9;
  } while (now - start < ms / 1000.0);
}

/* The fault chosen for the processing step, once enough blocks went through. */
static int ProcessFault(void) {
  if (++blocks_done <= fault_after) return FAULT_NONE;
  if (fault == FAULT_CRASH_PROCESS) Crash();
  if (fault == FAULT_HANG_PROCESS) Hang();
  if (fault == FAULT_SPIN_PROCESS) Compute(LONG_MAX / 1000);
#ifdef QX_THROW
  if (fault == FAULT_THROW_PROCESS) throw 42;
#endif
  return fault;
}

/* Parameters and the program are set from the host's UI thread while the audio thread
 * processes: read and written atomically, as a real effect must. */
static int Program(Plugin* p) { return __atomic_load_n(&p->program, __ATOMIC_RELAXED); }
static float Param(Plugin* p, int program, int i) {
  float v;
  __atomic_load(&p->params[program][i], &v, __ATOMIC_RELAXED);
  return v;
}
static float Gain(Plugin* p) { return 2.0f * Param(p, Program(p), 0); }

typedef struct {
  double sample_pos, sample_rate, nanos, ppq, tempo, bar, cycle_start, cycle_end;
  int32_t num, den, smpte, smpte_rate, to_clock, flags;
} TimeInfo;

/* What a tempo-synced effect asks at every block. */
static void NoteTime(Plugin* p) {
  const TimeInfo* t = (const TimeInfo*)p->host(&p->e, 7, 0, 0xFF00, NULL, 0.0f);
  if (t) {
    state.time_sample_pos = t->sample_pos;
    state.time_ppq = t->ppq;
    state.time_tempo = t->tempo;
    state.time_bar = t->bar;
    state.time_flags = t->flags;
  }
  state.level_in_process = p->host(&p->e, 23, 0, 0, NULL, 0.0f);
}

static void ProcessReplacing(Effect* e, float** in, float** out, int32_t n) {
  Plugin* p = (Plugin*)e;
  float g = Gain(p);
  int32_t i;
  state.replacing_calls++;
  LogBlock(n);
  NoteTime(p);
  if (ProcessFault() == FAULT_NAN) g = NAN;
  for (i = 0; i < n; ++i) {
#if defined(QX_DELAY)
    out[0][i] = DelayStep(&p->delay, in[0][i] * g);
#elif defined(QX_MONO_EFFECT)
    out[0][i] = Late(p, 0, in[0][i] * g);
#elif defined(QX_MONO_IN)
    out[0][i] = Late(p, 0, in[0][i] * g);
    out[1][i] = Late(p, 1, in[0][i] * g);
#else
    out[0][i] = Late(p, 0, in[0][i] * g);
    out[1][i] = Late(p, 1, in[1][i] * g);
#endif
  }
}

static void ProcessAccumulating(Effect* e, float** in, float** out, int32_t n) {
  Plugin* p = (Plugin*)e;
  float g = Gain(p);
  int32_t i, c;
  state.process_calls++;
  LogBlock(n);
  for (c = 0; c < e->numOutputs; ++c) {
    for (i = 0; i < n; ++i) out[c][i] += in[c][i] * g;
  }
}

static void SetParameter(Effect* e, int32_t i, float v) {
  Plugin* p = (Plugin*)e;
  if (i >= 0 && i < NPARAMS) __atomic_store(&p->params[Program(p)][i], &v, __ATOMIC_RELAXED);
}

static float GetParameter(Effect* e, int32_t i) {
  Plugin* p = (Plugin*)e;
  return i >= 0 && i < NPARAMS ? Param(p, Program(p), i) : 0.0f;
}

static void Copy(void* dst, const char* src, size_t max) {
  strncpy((char*)dst, src, max - 1);
  ((char*)dst)[max - 1] = 0;
}

#ifdef QX_EDITOR
static void Draw(Plugin* p) {
  GC gc;
  if (!p->display) return;
  gc = XCreateGC(p->display, p->window, 0, 0);
  XSetForeground(p->display, gc, 0x3366cc);
  XFillRectangle(p->display, p->window, gc, 10, 10, 100, 50);
  XSetForeground(p->display, gc, 0xcc3333);
  XFillRectangle(p->display, p->window, gc, 120, 60, 60, 40);
  XFreeGC(p->display, gc);
  XFlush(p->display);
}
#endif

static intptr_t Dispatcher(Effect* e, int32_t op, int32_t index, intptr_t value, void* ptr,
                           float opt) {
  Plugin* p = (Plugin*)e;
  switch (op) {
    case 0: state.opens++; return 0;
    case 1: /* effClose */
      state.closes++;
#ifdef QX_DELAY
      DelayFree(&p->delay);
#endif
      DelayFree(&p->look[0]);
      DelayFree(&p->look[1]);
      free(p);
      return 0;
    case 2:
      if (fault == FAULT_SLOW_PROGRAM) Compute(60);
      if (value >= 0 && value < NPROGRAMS) __atomic_store_n(&p->program, (int)value, __ATOMIC_RELAXED);
      return 0;
    case 3: return Program(p);
    case 4: Copy(p->names[Program(p)], (const char*)ptr, 25); return 0;
    case 5: Copy(ptr, p->names[Program(p)], 25); return 0;
    case 6: Copy(ptr, index == 0 ? "dB" : "%", 8); return 0;
    case 7: sprintf((char*)ptr, "%.2f", (double)GetParameter(e, index)); return 0;
    case 8: Copy(ptr, index == 0 ? "Gain" : "Mix", 8); return 0;
    case 10: state.sample_rate = opt; return 0;
    case 11:
      state.block_size = value;
#ifdef QX_DELAY
      p->block = value;
#endif
      return 0;
    case 12:
      if (value && fault == FAULT_HANG_DISPATCH) Hang();
      if (value) state.mains_on++; else state.mains_off++;
#ifdef QX_DELAY
      if (value) DelayPrime(&p->delay, (long)p->block); else DelayClear(&p->delay);
      e->initialDelay = (int32_t)p->delay.fill;
#endif
      if (value) StartLook(p);
      return 0;
#ifdef QX_EDITOR
    case 13: { /* effEditGetRect */
      static int16_t rect[4] = {0, 0, 120, 200}; /* top, left, bottom, right */
      *(int16_t**)ptr = rect;
      return 1;
    }
    case 14: { /* effEditOpen */
      state.edit_opens++;
      if (fault == FAULT_CRASH_EDITOR) Crash();
      state.editor_parent = (uintptr_t)ptr;
      p->display = XOpenDisplay(NULL);
      if (!p->display) return 0;
      p->window = XCreateSimpleWindow(p->display, (Window)(uintptr_t)ptr, 0, 0, 240, 160, 0, 0,
                                      0xeeeeee);
      /* Keys typed into the editor: "z" turns the gain to nothing (what a value box would do). */
      XSelectInput(p->display, p->window, KeyPressMask | ExposureMask);
      XMapWindow(p->display, p->window);
      XSync(p->display, False);
      /* Some editors settle their size only here, before the host knows the window. */
      if (p->host) p->host(e, 15, 240, 160, 0, 0.0f);
      Draw(p);
      return 1;
    }
    case 15:
      state.edit_closes++;
      if (p->display) {
        XDestroyWindow(p->display, p->window);
        XCloseDisplay(p->display);
        p->display = NULL;
      }
      return 0;
    case 19:
      state.edit_idles++;
      if (p->display) {
        while (XPending(p->display)) {
          XEvent ev;
          char typed[8] = {0};
          XNextEvent(p->display, &ev);
          if (ev.type == KeyPress && XLookupString(&ev.xkey, typed, sizeof typed - 1, NULL, NULL) > 0 && typed[0] == 'z') {
            SetParameter(e, 0, 0.0f);
          }
        }
        Draw(p);
      }
      return 0;
#endif
#ifdef QX_CHUNKS
    case 23: { /* effGetChunk: index 1 = program, 0 = bank */
      int count = index ? 1 : NPROGRAMS, first = index ? Program(p) : 0, i;
      memcpy(p->chunk, "QXCH", 4);
      p->chunk[4] = (char)count;
      for (i = 0; i < count; ++i) memcpy(p->chunk + 8 + i * NPARAMS * 4, p->params[first + i], NPARAMS * 4);
      *(void**)ptr = p->chunk;
      if (fault == FAULT_CHUNK_NONE) return 0;
      if (fault == FAULT_CHUNK_HUGE) return (intptr_t)0xFFFFFFF0;
      return 8 + count * NPARAMS * 4;
    }
    case 24: { /* effSetChunk */
      const char* c = (const char*)ptr;
      int count, first = index ? Program(p) : 0, i;
      if (value < 8 || memcmp(c, "QXCH", 4) != 0) return 0;
      count = c[4];
      if (count < 1 || count > NPROGRAMS || value < 8 + count * NPARAMS * 4) return 0;
      for (i = 0; i < count && first + i < NPROGRAMS; ++i)
        memcpy(p->params[first + i], c + 8 + i * NPARAMS * 4, NPARAMS * 4);
      return 1;
    }
#endif
    case 26: return index >= 0 && index < NPARAMS; /* effCanBeAutomated */
    case 27: { /* effString2Parameter: numbers only */
      const char* text = (const char*)ptr;
      char* end = NULL;
      double v;
      if (!text) return 1;
      v = strtod(text, &end);
      if (end == text || *end) return 0;
      SetParameter(e, index, (float)v);
      return 1;
    }
#ifndef QX_NO_INDEXED_NAMES
    case 29: if (index < 0 || index >= NPROGRAMS) return 0; Copy(ptr, p->names[index], 25); return 1;
#endif
    case 33: case 34: { /* pin properties: label[64], flags, arrangement, shortLabel[8] */
      char* props = (char*)ptr;
      const char* label = op == 33 ? (index == 0 ? "Left In" : "Right In")
                                   : (index == 0 ? "Left Out" : "Right Out");
      Copy(props, label, 64);
      *(int32_t*)(props + 64) = 3; /* active, stereo */
      Copy(props + 72, op == 33 ? "In" : "Out", 8);
      return 1;
    }
    case 35: return 1; /* effect */
    case 44: state.bypass = (int)value; return 1;
    case 45: Copy(ptr, "Quillmox Test Gain", 64); return 1;
    case 47: Copy(ptr, QX_VENDOR, 64); return 1;
    case 48: Copy(ptr, "QX Gain", 64); return 1;
    case 49:
#ifdef QX_THROW
      throw 42;
#endif
      return 7;
    case 58: return 2400;
    case 74: state.pan_law = (int)value + 1; return 1;
    case 75: state.begin_load_bank++; return 1;
    case 76: state.begin_load_program++; return 1;
    case 77: state.precision = (int)value + 1; return 1;
    default: return 0;
  }
}

static Effect* Create(HostCb host) {
  Plugin* p;
  int i;
  const char* log = getenv("QXTEST_LOAD_LOG");
  const char* slow = getenv("QXTEST_OPEN_SECONDS");
  ReadFault();
  if (log && *log) {
    FILE* f = fopen(log, "a");
    if (f) {
      fprintf(f, "made %ld\n", (long)getpid());
      fclose(f);
    }
  }
  if (slow && atof(slow) > 0) {
    const double s = atof(slow);
    struct timespec t;
    t.tv_sec = (time_t)s;
    t.tv_nsec = (long)((s - (double)t.tv_sec) * 1e9);
    while (nanosleep(&t, &t) != 0) {
    }
  }
#if defined(QX_FAULT_AT_ENTRY)
  fault = QX_FAULT_AT_ENTRY;
  if (fault == FAULT_HANG_DISPATCH) Hang();
#endif
  if (fault == FAULT_CRASH_OPEN) Crash();
  p = (Plugin*)calloc(1, sizeof(Plugin));
  p->host = host;
  p->e.magic = 0x56737450;
  p->e.dispatcher = Dispatcher;
  p->e.setParameter = SetParameter;
  p->e.getParameter = GetParameter;
  p->e.numPrograms = NPROGRAMS;
  p->e.numParams = NPARAMS;
#if defined(QX_MONO_IN) || defined(QX_MONO_EFFECT)
  p->e.numInputs = 1;
#else
  p->e.numInputs = 2;
#endif
#ifdef QX_MONO_EFFECT
  p->e.numOutputs = 1;
#else
  p->e.numOutputs = 2;
#endif
  p->e.uniqueID = 0x51785447; /* "QxTG" */
  p->e.version = 1;
  p->e.process = ProcessAccumulating;
#ifndef QX_NO_REPLACING
  p->e.processReplacing = ProcessReplacing;
  p->e.flags |= 1 << 4;
#endif
#ifdef QX_EDITOR
  p->e.flags |= 1 << 0;
#endif
#ifdef QX_CHUNKS
  p->e.flags |= 1 << 5;
#endif
#ifndef QX_DELAY
  if (getenv("QXTEST_LATENCY")) p->lookFrames = atol(getenv("QXTEST_LATENCY"));
  if (p->lookFrames < 0 || p->lookFrames >= QX_DELAY_CAP) p->lookFrames = 0;
  p->e.initialDelay = (int32_t)p->lookFrames;
  StartLook(p);
#endif
  for (i = 0; i < NPROGRAMS; ++i) {
    p->params[i][0] = 0.5f; /* unity gain */
    p->params[i][1] = 0.25f * (float)(i + 1);
    sprintf(p->names[i], "Program %d", i + 1);
  }
#ifdef QX_VERSION_IN_ENTRY
  state.host_version_in_entry = host(NULL, 1, 0, 0, NULL, 0.0f);
#endif
  return &p->e;
}

#if QX_ENTRY == 0 || QX_ENTRY == 1
QX_EXPORT Effect* main_entry(HostCb host) __asm__("main");
QX_EXPORT Effect* main_entry(HostCb host) { return Create(host); }
#endif
#if QX_ENTRY == 0 || QX_ENTRY == 2
QX_EXPORT Effect* VSTPluginMain(HostCb host) { return Create(host); }
#endif
#if QX_ENTRY == 3
QX_EXPORT Effect* NotAnEntry(HostCb host) { return Create(host); }
#endif
