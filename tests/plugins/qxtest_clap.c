/* Our own CLAP test effects: one .clap file, several plug-ins, with the interface declared here
 * from its published layout (not from the host's declarations), so that a host that gets a
 * record wrong fails a test.
 *
 *   org.quillmox.test.gain     stereo gain ("Gain", 0..2, default 1; "Mode": "Normal" or
 *                              "Invert"; a read-only "Peak"), latency 64 frames (the output is
 *                              delayed by that much), its state the two values as text
 *   org.quillmox.test.mono     mono gain (one channel in and out)
 *   org.quillmox.test.gui      stereo gain with an editor: an X11 window inside the host's,
 *                              named "qxclap gain=G" with the gain it has; it keeps the name up
 *                              to date on a timer of the host's and reads its X connection
 *                              through the host's descriptor support; with QXTEST_GUI_RESIZE
 *                              it may be resized, to 200 x 100 at least
 *   org.quillmox.test.timers   stereo gain that counts, in read-only values, the ticks of a
 *                              10 ms timer ("Ticks") and the bytes each tick writes into a pipe
 *                              whose reading end the host watches ("Reads")
 *   org.quillmox.test.synth    an instrument: refused by a host of effects
 *
 * and effects whose response is known exactly, for the measurements (no parameters but gain):
 *   org.quillmox.test.biquad   a peaking filter (+6 dB at 1 kHz, Q 1; QXTEST_PEAK_DB dB when
 *                              that is set) times a 40 Hz high-pass
 *                              (Q 1/sqrt 2), both as the audio EQ cookbook gives them, in double
 *   org.quillmox.test.delay    a delay of QXTEST_DELAY frames (default 100); it reports that
 *                              latency, or QXTEST_DELAY_REPORT frames when that is set
 *   org.quillmox.test.shaper   y = tanh(3x) / 3
 *   org.quillmox.test.comp     a compressor: level of a 10 ms mean square (sine peak dB),
 *                              threshold -20 dB, ratio 4, knee 6 dB, the gain followed with a
 *                              5 ms attack and a 50 ms release
 *   org.quillmox.test.echo     a feedback echo: y = x + QXTEST_FEEDBACK (0.5) * y of 2205 frames
 *                              before; it reports a tail of QXTEST_TAIL frames ("inf": one that
 *                              never ends) when that is set, none otherwise
 *
 * Every plug-in checks the life cycle as the interface rules it (each step once, in order, on
 * the thread it names, asked through the host's thread-check) and ends the process with what
 * it saw when a call breaks it, so that any test that meets such a call fails.
 *
 * Any of them misbehaves on request (QXTEST_FAULT; blocks before a processing fault:
 * QXTEST_FAULT_AFTER, default 20): crash-open (create), crash-process, hang-process,
 * hang-dispatch (activate), nan, refuse-process (answers an error), wrong-thread (asks, from
 * its audio thread, for things only its main thread may ask for, and ends the process if the
 * host does them).
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QxTestBlockLog.h"

/* Gives a symbol default visibility, so that a host can look it up by name even when the rest of
   the library is built with hidden symbols. Here it marks clap_entry. */
#define QX_EXPORT __attribute__((visibility("default")))

/* ---- the interface, as published ---- */
typedef struct {
  /* Part of the binary interface. In the structs down to Gui, the order and types of the fields
     are the contract with the host, so a field moved, added or resized shifts everything after it. */
  uint32_t major, minor, revision;
} Version;
typedef struct {
  Version version;
  const char *id, *name, *vendor, *url, *manual_url, *support_url, *ver, *description;
  /* A list of strings ended by NULL, with no separate count. */
  const char* const* features;
} Descriptor;
/* The common head of every event. The size, space and type let a reader decide whether it knows
   the event before it looks at anything past the header. */
typedef struct {
  uint32_t size, time;
  uint16_t space_id, type;
  uint32_t flags;
} EventHeader;
typedef struct {
  /* Must stay the first field: TakeEvents casts an EventHeader pointer to this type, and
     ProcessBlock pushes the address of this header as the whole event. */
  EventHeader header;
  uint32_t param_id;
  void* cookie;
  int32_t note_id;
  int16_t port_index, channel, key;
  double value;
} ParamValueEvent;
/* The list is reached through its own functions, which take the list itself as their argument. An
   event is read by its index, from 0 to size - 1. */
typedef struct InputEvents {
  void* ctx;
  uint32_t (*size)(const struct InputEvents*);
  const EventHeader* (*get)(const struct InputEvents*, uint32_t);
} InputEvents;
typedef struct OutputEvents {
  void* ctx;
  bool (*try_push)(const struct OutputEvents*, const EventHeader*);
} OutputEvents;
typedef struct {
  /* One pointer per channel, then one float per frame: data32[c][i]. The effects here read and
     write this 32-bit form. */
  float** data32;
  double** data64;
  uint32_t channel_count, latency;
  uint64_t constant_mask;
} AudioBuffer;
typedef struct {
  int64_t steady_time;
  uint32_t frames_count;
  const void* transport;
  const AudioBuffer* audio_inputs;
  AudioBuffer* audio_outputs;
  uint32_t audio_inputs_count, audio_outputs_count;
  const InputEvents* in_events;
  const OutputEvents* out_events;
} Process;
typedef struct Host {
  Version version;
  void* host_data;
  const char *name, *vendor, *url, *ver;
  const void* (*get_extension)(const struct Host*, const char*);
  void (*request_restart)(const struct Host*);
  void (*request_process)(const struct Host*);
  void (*request_callback)(const struct Host*);
} Host;
/* The table a host calls through. It is embedded in Qx, and plugin_data points back to that Qx,
   which is how Self finds the instance from any callback. */
typedef struct Plugin {
  const Descriptor* desc;
  void* plugin_data;
  bool (*init)(const struct Plugin*);
  void (*destroy)(const struct Plugin*);
  bool (*activate)(const struct Plugin*, double, uint32_t, uint32_t);
  void (*deactivate)(const struct Plugin*);
  bool (*start_processing)(const struct Plugin*);
  void (*stop_processing)(const struct Plugin*);
  void (*reset)(const struct Plugin*);
  int32_t (*process)(const struct Plugin*, const Process*);
  const void* (*get_extension)(const struct Plugin*, const char*);
  void (*on_main_thread)(const struct Plugin*);
} Plugin;
typedef struct Factory {
  uint32_t (*count)(const struct Factory*);
  const Descriptor* (*descriptor)(const struct Factory*, uint32_t);
  const Plugin* (*create)(const struct Factory*, const Host*, const char*);
} Factory;
typedef struct {
  Version version;
  bool (*init)(const char*);
  void (*deinit)(void);
  const void* (*get_factory)(const char*);
} Entry;
typedef struct {
  uint32_t id;
  char name[256];
  uint32_t flags, channel_count;
  const char* port_type;
  /* Names the port of the other direction that may share its buffers; PortGet fills it with
     UINT32_MAX, the interface's invalid id, for no such pair. */
  uint32_t in_place_pair;
} AudioPortInfo;
typedef struct {
  uint32_t (*count)(const Plugin*, bool);
  bool (*get)(const Plugin*, uint32_t, bool, AudioPortInfo*);
} AudioPorts;
typedef struct {
  uint32_t id, flags;
  void* cookie;
  char name[256];
  char module[1024];
  double min_value, max_value, default_value;
} ParamInfo;
typedef struct {
  uint32_t (*count)(const Plugin*);
  bool (*get_info)(const Plugin*, uint32_t, ParamInfo*);
  bool (*get_value)(const Plugin*, uint32_t, double*);
  bool (*value_to_text)(const Plugin*, uint32_t, double, char*, uint32_t);
  bool (*text_to_value)(const Plugin*, uint32_t, const char*, double*);
  void (*flush)(const Plugin*, const InputEvents*, const OutputEvents*);
} Params;
typedef struct {
  void (*rescan)(const Host*, uint32_t);
  void (*clear)(const Host*, uint32_t, uint32_t);
  void (*request_flush)(const Host*);
} HostParams;
typedef struct {
  uint32_t (*get)(const Plugin*);
} Latency;
/* read returns the number of bytes it delivered, which may be fewer than asked for; zero or less
   ends the loop in StateLoad. */
typedef struct IStream {
  void* ctx;
  int64_t (*read)(const struct IStream*, void*, uint64_t);
} IStream;
typedef struct OStream {
  void* ctx;
  int64_t (*write)(const struct OStream*, const void*, uint64_t);
} OStream;
typedef struct {
  bool (*save)(const Plugin*, const OStream*);
  bool (*load)(const Plugin*, const IStream*);
} State;
typedef struct {
  bool (*is_main_thread)(const Host*);
  bool (*is_audio_thread)(const Host*);
} ThreadCheck;
typedef struct {
  void (*on_timer)(const Plugin*, uint32_t);
} TimerSupport;
typedef struct {
  bool (*register_timer)(const Host*, uint32_t, uint32_t*);
  bool (*unregister_timer)(const Host*, uint32_t);
} HostTimerSupport;
typedef struct {
  void (*on_fd)(const Plugin*, int, uint32_t);
} FdSupport;
typedef struct {
  bool (*register_fd)(const Host*, int, uint32_t);
  bool (*modify_fd)(const Host*, int, uint32_t);
  bool (*unregister_fd)(const Host*, int);
} HostFdSupport;
typedef struct {
  const char* api;
  union {
    void* cocoa;
    unsigned long x11;
    void* win32;
    void* ptr;
  };
} Window_;
typedef struct {
  bool (*is_api_supported)(const Plugin*, const char*, bool);
  bool (*get_preferred_api)(const Plugin*, const char**, bool*);
  bool (*create)(const Plugin*, const char*, bool);
  void (*destroy)(const Plugin*);
  bool (*set_scale)(const Plugin*, double);
  bool (*get_size)(const Plugin*, uint32_t*, uint32_t*);
  bool (*can_resize)(const Plugin*);
  bool (*get_resize_hints)(const Plugin*, void*);
  bool (*adjust_size)(const Plugin*, uint32_t*, uint32_t*);
  bool (*set_size)(const Plugin*, uint32_t, uint32_t);
  bool (*set_parent)(const Plugin*, const Window_*);
  bool (*set_transient)(const Plugin*, const Window_*);
  void (*suggest_title)(const Plugin*, const char*);
  bool (*show)(const Plugin*);
  bool (*hide)(const Plugin*);
} Gui;

/* These values belong to the interface and are seen by the host, so they can't be renumbered. The
   enums of kinds, faults and parameter ids that follow are this plug-in's own. */
enum { PARAM_VALUE = 5, PROCESS_ERROR = 0, PROCESS_CONTINUE = 1, PORT_IS_MAIN = 1, PARAM_STEPPED = 1, PARAM_READONLY = 8,
       PARAM_AUTOMATABLE = 32, PARAM_ENUM = 1 << 16, FD_READ = 1 };

/* ---- the plug-ins ---- */
enum { KIND_GAIN, KIND_MONO, KIND_GUI, KIND_TIMERS, KIND_SYNTH, KIND_BIQUAD, KIND_DELAY, KIND_SHAPER, KIND_COMP, KIND_ECHO };
#define ECHO_FRAMES 2205
enum { FAULT_NONE, FAULT_CRASH_OPEN, FAULT_CRASH_PROCESS, FAULT_HANG_PROCESS, FAULT_HANG_DISPATCH, FAULT_NAN,
       FAULT_REFUSE, FAULT_WRONG_THREAD };
/* Ids start at 1 while the host enumerates parameters by an index from 0, so an id is never an
   index into kParams: P_GAIN is 1 but sits at index 0. */
enum { P_GAIN = 1, P_MODE = 2, P_PEAK = 3, P_TICKS = 4, P_READS = 5 };
/* Frames of delay in the gain effect. It sizes the ring in Qx and is also what LatencyGet reports,
   so the two can't drift apart. */
#define DELAY 64
#define MAX_CH 2

static const char* const kEffectFeatures[] = {"audio-effect", "utility", "stereo", NULL};
static const char* const kMonoFeatures[] = {"audio-effect", "utility", "mono", NULL};
static const char* const kSynthFeatures[] = {"instrument", "synthesizer", NULL};
/* Position matters: entry k describes the plug-in of kind k. Insert or reorder entries together
   with the KIND_ enum, or a host asking for one id gets the behaviour of another. */
static const Descriptor kDescriptors[] = {
    {{1, 2, 0}, "org.quillmox.test.gain", "QxClap Gain", "Quillmox Tests", "", "", "", "1.0", "gain", kEffectFeatures},
    {{1, 2, 0}, "org.quillmox.test.mono", "QxClap Mono", "Quillmox Tests", "", "", "", "1.0", "mono gain", kMonoFeatures},
    {{1, 2, 0}, "org.quillmox.test.gui", "QxClap Gui", "Quillmox Tests", "", "", "", "1.0", "gain with an editor",
     kEffectFeatures},
    {{1, 2, 0}, "org.quillmox.test.timers", "QxClap Timers", "Quillmox Tests", "", "", "", "1.0", "timers and descriptors",
     kEffectFeatures},
    {{1, 2, 0}, "org.quillmox.test.synth", "QxClap Synth", "Quillmox Tests", "", "", "", "1.0", "an instrument",
     kSynthFeatures},
    {{1, 2, 0}, "org.quillmox.test.biquad", "QxClap Biquad", "Quillmox Tests", "", "", "", "1.0", "a known filter",
     kEffectFeatures},
    {{1, 2, 0}, "org.quillmox.test.delay", "QxClap Delay", "Quillmox Tests", "", "", "", "1.0", "a known delay",
     kEffectFeatures},
    {{1, 2, 0}, "org.quillmox.test.shaper", "QxClap Shaper", "Quillmox Tests", "", "", "", "1.0", "tanh(3x)/3",
     kEffectFeatures},
    {{1, 2, 0}, "org.quillmox.test.comp", "QxClap Comp", "Quillmox Tests", "", "", "", "1.0", "a known compressor",
     kEffectFeatures},
    {{1, 2, 0}, "org.quillmox.test.echo", "QxClap Echo", "Quillmox Tests", "", "", "", "1.0", "a feedback echo",
     kEffectFeatures},
};
#define COUNT (sizeof kDescriptors / sizeof kDescriptors[0])

/* One instance, allocated zeroed by FactoryCreate and freed by Destroy. The host holds a pointer
   to the plugin member, so the struct must stay where it is for its whole life. */
typedef struct {
  Plugin plugin;
  const Host* host;
  /* Set in Init from the host. While it is NULL, OnMain and OnAudio answer true, so a host without
     the extension runs with its thread rules unchecked. */
  const ThreadCheck* threads;
  /* The blocks field counts process calls over the whole life of the instance. Activate doesn't
     reset it, so the wait before a fault spans activations. */
  int kind, fault, faultAfter, blocks;
  /* The life-cycle state: processing implies active, and active implies initialised. Each
     life-cycle call checks these before it changes them. */
  bool initialised, active, processing;
  double gain, mode, peak, ticks, reads;
  /* A ring of already gained samples for each channel, with delayAt as the next slot to read and
     then overwrite, shared by both channels. */
  float delay[MAX_CH][DELAY];
  unsigned delayAt;
  /* the editor */
  Display* display;
  Window window;
  uint32_t timer;
  /* Record which registrations the host accepted, so that GuiDestroy undoes those and no others. */
  bool timerOn, fdOn;
  /* The title last sent to the X server. ShowName compares against it, so a timer tick with an
     unchanged gain sends nothing. */
  char shownName[64];
  /* the timers effect */
  int pipeFds[2];
  uint32_t tickTimer;
  /* the known effects: filter coefficients (b0 b1 b2 a1 a2, normalised) and states, the delay
   * line, the compressor's detector and gain */
  double coef[2][5], state[MAX_CH][2][4];
  /* The ring of the delay and echo effects, interleaved by channel: frame f of channel c is at f *
     MAX_CH + c. It is NULL when lineLength is 0. */
  float* line;
  unsigned lineLength, lineAt;
  /* ms is the running mean square and gainDb the smoothed gain (0 or below) of each channel, so
     the channels are compressed independently. The other three are the per-sample smoothing steps
     that Activate derives from the rate. */
  double ms[MAX_CH], gainDb[MAX_CH], detect, attack, release;
} Qx;

/* Used both for the length of the line and for the default latency report, so that the two agree
   unless QXTEST_DELAY_REPORT asks for another figure. */
static unsigned DelayFrames(void) {
  const char* d = getenv("QXTEST_DELAY");
  return d ? (unsigned)atoi(d) : 100;
}

/* The audio EQ cookbook's peaking and high-pass filters at `rate`. */
static void KnownFilters(Qx* q, double rate) {
  const double pi = 3.14159265358979323846;
  const char* peakDb = getenv("QXTEST_PEAK_DB");
  /* The division is by 40, not 20, because the gain at the centre is A squared: 6 dB gives A =
     1.4125 and a peak of 1.995. The general alpha is sin(w) / (2Q), and Q is 1 here. */
  double w = 2 * pi * 1000 / rate, A = pow(10, (peakDb ? atof(peakDb) : 6.0) / 40), alpha = sin(w) / 2;
  /* Every coefficient is divided by a0, so KnownSample can leave a0 out of its recurrence. */
  double a0 = 1 + alpha / A;
  q->coef[0][0] = (1 + alpha * A) / a0;
  q->coef[0][1] = -2 * cos(w) / a0;
  q->coef[0][2] = (1 - alpha * A) / a0;
  q->coef[0][3] = -2 * cos(w) / a0;
  q->coef[0][4] = (1 - alpha / A) / a0;
  /* From here w, alpha and a0 are reused for the high-pass, so the peaking coefficients must all
     be stored before this line. */
  w = 2 * pi * 40 / rate;
  alpha = sin(w) / (2 * 0.70710678118654752);
  a0 = 1 + alpha;
  q->coef[1][0] = (1 + cos(w)) / 2 / a0;
  /* The three b coefficients add up to zero, which makes the gain at 0 Hz exactly zero. */
  q->coef[1][1] = -(1 + cos(w)) / a0;
  q->coef[1][2] = (1 + cos(w)) / 2 / a0;
  q->coef[1][3] = -2 * cos(w) / a0;
  q->coef[1][4] = (1 - alpha) / a0;
}

/* The compressor's static curve: the gain (dB) for a level (dB). */
static double CompGain(double level) {
  const double t = -20, r = 4, knee = 6, over = level - t;
  if (2 * over < -knee) return 0;
  if (2 * fabs(over) <= knee) return (1 / r - 1) * (over + knee / 2) * (over + knee / 2) / (2 * knee);
  return (1 / r - 1) * over;
}

/* Advances the state of channel c by one sample, so it must be called exactly once per channel and
   frame, in order. Delay and echo fall to the default and get their input back; ProcessBlock
   applies the line to them afterwards. */
static float KnownSample(Qx* q, unsigned c, float in) {
  switch (q->kind) {
    case KIND_BIQUAD: {
      double x = in;
      /* The two filters run in series: the output of the peaking filter becomes the input of the
         high-pass. */
      for (int f = 0; f < 2; ++f) {
        double* z = q->state[c][f];
        const double* k = q->coef[f];
        const double y = k[0] * x + k[1] * z[0] + k[2] * z[1] - k[3] * z[2] - k[4] * z[3];
        /* The older value is moved before the newer one replaces it; the other way round both
           slots would hold the same sample. */
        z[1] = z[0];
        z[0] = x;
        z[3] = z[2];
        z[2] = y;
        x = y;
      }
      return (float)x;
    }
    case KIND_SHAPER: return (float)(tanh(3.0 * in) / 3.0);
    case KIND_COMP: {
      q->ms[c] += q->detect * ((double)in * in - q->ms[c]);
      /* A sine's mean square is half its peak squared, hence the factor 2: a sine of amplitude 1
         has a mean square of 0.5 and reads 0 dB. The tiny addend keeps log10 finite on silence,
         which reads -300 dB. */
      const double level = 10 * log10(2 * q->ms[c] + 1e-30), want = CompGain(level);
      /* A wanted gain below the current one means more reduction, so it is approached at the
         attack rate; otherwise the release rate applies. The smoothing works on decibels, not on
         the linear factor. */
      q->gainDb[c] += (want < q->gainDb[c] ? q->attack : q->release) * (want - q->gainDb[c]);
      return (float)(in * pow(10, q->gainDb[c] / 20));
    }
    default: return in;
  }
}

/* Values both threads touch (the audio thread sets them from events and gives out the peak;
 * the main thread reads them for the host and the state): read and written whole. */
static double Get(const double* p) {
  double v;
  __atomic_load(p, &v, __ATOMIC_RELAXED);
  return v;
}
static void Put(double* p, double v) { __atomic_store(p, &v, __ATOMIC_RELAXED); }

/* Raises the signal directly, so the crash doesn't depend on what the compiler makes of an invalid
   memory access. */
static void Crash(void) { raise(SIGSEGV); }
static void Hang(void) {
  /* pause returns once a signal has been handled, so the loop is needed to stay hung. */
  for (;;) pause();
}

/* Never returns. Callers rely on that and go on after it as if the rule had been kept. The message
   goes to stderr before abort ends the process. */
static void Broken(const Qx* q, const char* call, const char* rule) {
  fprintf(stderr, "qxtest_clap %s: %s %s\n", q->plugin.desc->id, call, rule);
  abort();
}

static bool OnMain(const Qx* q) { return !q->threads || q->threads->is_main_thread(q->host); }
static bool OnAudio(const Qx* q) { return !q->threads || q->threads->is_audio_thread(q->host); }
static void NeedMain(const Qx* q, const char* call) {
  if (!OnMain(q)) Broken(q, call, "was called outside the main thread");
}

static Qx* Self(const Plugin* p) { return (Qx*)p->plugin_data; }

/* Also fills in the number of blocks to wait, whether or not a fault is asked for. An unknown
   fault name counts as no fault. */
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
  if (!strcmp(f, "refuse-process")) return FAULT_REFUSE;
  if (!strcmp(f, "wrong-thread")) return FAULT_WRONG_THREAD;
  return FAULT_NONE;
}

/* ---- parameters ---- */
typedef struct {
  uint32_t id, flags;
  const char* name;
  double min, max, def;
} ParamDef;
/* The first three entries are shared by all kinds and the last two belong to the timers effect.
   ParamCount exposes a prefix of this table, so a parameter for all kinds must go before P_TICKS. */
static const ParamDef kParams[] = {
    {P_GAIN, PARAM_AUTOMATABLE, "Gain", 0, 2, 1},
    {P_MODE, PARAM_AUTOMATABLE | PARAM_STEPPED | PARAM_ENUM, "Mode", 0, 1, 0},
    {P_PEAK, PARAM_READONLY, "Peak", 0, 4, 0},
    {P_TICKS, PARAM_READONLY, "Ticks", 0, 1e9, 0},
    {P_READS, PARAM_READONLY, "Reads", 0, 1e9, 0},
};
static uint32_t ParamCount(const Plugin* p) { return Self(p)->kind == KIND_TIMERS ? 5 : 3; }

/* Returns NULL for an id this kind doesn't have, which ParamGetValue turns into a refusal. The
   pointer leads to a value that may be shared between threads, so it is to be read through Get. */
static double* ValueOf(Qx* q, uint32_t id) {
  switch (id) {
    case P_GAIN: return &q->gain;
    case P_MODE: return &q->mode;
    case P_PEAK: return &q->peak;
    case P_TICKS: return q->kind == KIND_TIMERS ? &q->ticks : NULL;
    case P_READS: return q->kind == KIND_TIMERS ? &q->reads : NULL;
    default: return NULL;
  }
}

static bool ParamGetInfo(const Plugin* p, uint32_t index, ParamInfo* info) {
  NeedMain(Self(p), "params.get_info");
  if (index >= ParamCount(p)) return false;
  /* Clears the record first, which leaves the cookie NULL and the module path empty. */
  memset(info, 0, sizeof *info);
  info->id = kParams[index].id;
  info->flags = kParams[index].flags;
  snprintf(info->name, sizeof info->name, "%s", kParams[index].name);
  info->min_value = kParams[index].min;
  info->max_value = kParams[index].max;
  info->default_value = kParams[index].def;
  return true;
}

static bool ParamGetValue(const Plugin* p, uint32_t id, double* value) {
  Qx* q = Self(p);
  NeedMain(q, "params.get_value");
  double* v = ValueOf(q, id);
  if (!v) return false;
  *value = Get(v);
  return true;
}

static bool ParamToText(const Plugin* p, uint32_t id, double value, char* out, uint32_t capacity) {
  NeedMain(Self(p), "params.value_to_text");
  if (id == P_MODE) {
    /* The same 0.5 threshold decides the sign in ProcessBlock, so the text shown agrees with what
       is heard. */
    snprintf(out, capacity, "%s", value >= 0.5 ? "Invert" : "Normal");
  } else if (id == P_GAIN || id == P_PEAK) {
    snprintf(out, capacity, "%.3f", value);
  } else if (id == P_TICKS || id == P_READS) {
    snprintf(out, capacity, "%.0f", value);
  } else {
    return false;
  }
  return true;
}

static bool ParamFromText(const Plugin* p, uint32_t id, const char* text, double* value) {
  NeedMain(Self(p), "params.text_to_value");
  if (id == P_MODE) {
    if (!strcasecmp(text, "normal")) *value = 0;
    else if (!strcasecmp(text, "invert")) *value = 1;
    else return false;
    return true;
  }
  if (id != P_GAIN) return false;
  char* end;
  const double v = strtod(text, &end);
  /* Refuses text without a number, text with anything after the number, and values out of range:
     "1.5" is taken, "1.5 dB" and "3" are not. The range test is written as a negation so that
     "nan", which strtod accepts, fails it too. */
  if (end == text || *end || !(v >= 0 && v <= 2)) return false;
  *value = v;
  return true;
}

/* Called by ProcessBlock and ParamFlush. The event's time is not used: a change applies to the
   whole block, and of several changes to one parameter the last in the list wins. */
static void TakeEvents(Qx* q, const InputEvents* in) {
  const uint32_t n = in ? in->size(in) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const EventHeader* h = in->get(in, i);
    /* The space is checked along with the type, because type numbers have a meaning only within
       their space. Past this line the cast to ParamValueEvent is justified. */
    if (!h || h->space_id != 0 || h->type != PARAM_VALUE) continue;
    const ParamValueEvent* e = (const ParamValueEvent*)h;
    if (e->param_id == P_GAIN) Put(&q->gain, e->value);
    if (e->param_id == P_MODE) Put(&q->mode, e->value);
  }
}

static void ParamFlush(const Plugin* p, const InputEvents* in, const OutputEvents* out) {
  Qx* q = Self(p);
  (void)out;
  if (q->processing) Broken(q, "params.flush", "was called while processing");
  /* The right thread depends on the state: the audio thread while the plug-in is active, the main
     thread while it is not. */
  if (q->active ? !OnAudio(q) : !OnMain(q)) Broken(q, "params.flush", "was called on the wrong thread");
  TakeEvents(q, in);
}

static const Params kParamsExt = {ParamCount, ParamGetInfo, ParamGetValue, ParamToText, ParamFromText, ParamFlush};

/* ---- ports, latency, state ---- */
static uint32_t PortCount(const Plugin* p, bool input) {
  (void)input;
  NeedMain(Self(p), "audio-ports.count");
  return 1;
}
static bool PortGet(const Plugin* p, uint32_t index, bool input, AudioPortInfo* info) {
  Qx* q = Self(p);
  NeedMain(q, "audio-ports.get");
  if (index != 0) return false;
  memset(info, 0, sizeof *info);
  /* The input port has id 0 and the output port id 1, though both have index 0 in their own
     direction. */
  info->id = input ? 0 : 1;
  snprintf(info->name, sizeof info->name, "%s", input ? "In" : "Out");
  info->flags = PORT_IS_MAIN;
  info->channel_count = q->kind == KIND_MONO ? 1 : 2;
  info->port_type = q->kind == KIND_MONO ? "mono" : "stereo";
  info->in_place_pair = UINT32_MAX;
  return true;
}
static const AudioPorts kPortsExt = {PortCount, PortGet};

static uint32_t LatencyGet(const Plugin* p) {
  NeedMain(Self(p), "latency.get");
  /* The delay effect can be made to report a latency other than its true one, so a test can tell a
     host that measures from one that believes the report. */
  if (Self(p)->kind == KIND_DELAY) {
    const char* said = getenv("QXTEST_DELAY_REPORT");
    return said ? (uint32_t)atoi(said) : DelayFrames();
  }
  return Self(p)->kind == KIND_GAIN ? DELAY : 0;
}
static const Latency kLatencyExt = {LatencyGet};

static double Feedback(void) {
  const char* f = getenv("QXTEST_FEEDBACK");
  return f ? atof(f) : 0.5;
}
static uint32_t TailGet(const Plugin* p) {
  (void)p;
  const char* t = getenv("QXTEST_TAIL");
  /* Unset gives 0 and "inf" gives the largest value, which stands for a tail that never ends;
     anything else is read as a number of frames. */
  return !t ? 0 : !strcmp(t, "inf") ? UINT32_MAX : (uint32_t)atol(t);
}
static const Latency kTailExt = {TailGet}; /* the same shape: one getter */

static bool StateSave(const Plugin* p, const OStream* s) {
  Qx* q = Self(p);
  NeedMain(q, "state.save");
  char text[64];
  /* 17 significant digits bring a double back exactly when the text is read again. A gain of 0.5
     with the mode at Invert is saved as "gain=0.5 mode=1". */
  const int n = snprintf(text, sizeof text, "gain=%.17g mode=%.0f", Get(&q->gain), Get(&q->mode));
  /* The whole text must go in one write: a stream that takes fewer bytes makes the save fail. */
  return s->write(s, text, (uint64_t)n) == n;
}
static bool StateLoad(const Plugin* p, const IStream* s) {
  Qx* q = Self(p);
  NeedMain(q, "state.load");
  char text[128] = {0};
  size_t at = 0;
  /* The host may deliver the state in pieces, so reading goes on until the stream gives nothing
     more or the buffer is full but for one byte. That last byte stays zero and ends the string for
     sscanf. */
  for (int64_t got; at < sizeof text - 1 && (got = s->read(s, text + at, sizeof text - 1 - at)) > 0;) at += (size_t)got;
  double gain, mode;
  /* Both values are parsed into locals and the gain is checked before either is stored, so a
     refused state leaves the current one untouched. */
  if (sscanf(text, "gain=%lf mode=%lf", &gain, &mode) != 2 || !(gain >= 0 && gain <= 2)) return false;
  Put(&q->gain, gain);
  Put(&q->mode, mode);
  return true;
}
static const State kStateExt = {StateSave, StateLoad};

/* ---- the editor ---- */
static void ShowName(Qx* q) {
  /* Does nothing without a window, so it may be called at any point of the editor's life. */
  if (!q->display || !q->window) return;
  char name[64];
  snprintf(name, sizeof name, "qxclap gain=%.3f", Get(&q->gain));
  if (!strcmp(name, q->shownName)) return;
  snprintf(q->shownName, sizeof q->shownName, "%s", name);
  XStoreName(q->display, q->window, name);
  /* Xlib buffers requests; without the flush the new name could stay in this process until some
     later call sends it. */
  XFlush(q->display);
}

/* Each kind compares the id with that of its own timer, so a tick meant for another timer has no
   effect here. */
static void OnTimer(const Plugin* p, uint32_t id) {
  Qx* q = Self(p);
  NeedMain(q, "timer-support.on_timer");
  if (q->kind == KIND_TIMERS && id == q->tickTimer) {
    /* A plain addition is enough, since ticks changes nowhere but here and NeedMain has just
       confirmed the main thread. */
    q->ticks += 1;
    (void)!write(q->pipeFds[1], "x", 1);
  }
  if (q->kind == KIND_GUI && id == q->timer) ShowName(q);
}
static const TimerSupport kTimerExt = {OnTimer};

/* Serves two kinds: the reading end of the pipe for the timers effect, and the X connection for
   the editor. */
static void OnFd(const Plugin* p, int fd, uint32_t flags) {
  Qx* q = Self(p);
  NeedMain(q, "posix-fd-support.on_fd");
  if (q->kind == KIND_TIMERS && fd == q->pipeFds[0] && (flags & FD_READ)) {
    /* Reads until the pipe is empty. This ends because the pipe was opened non-blocking: on an
       empty pipe read returns -1 at once instead of holding up the main thread. */
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) q->reads += (double)n;
  }
  if (q->display && fd == ConnectionNumber(q->display)) {
    /* Takes every pending event. Events Xlib has already read sit in its own queue, where the
       descriptor no longer signals them, so a single XNextEvent per call could leave some behind. */
    while (XPending(q->display)) {
      XEvent e;
      XNextEvent(q->display, &e);
    }
  }
}
static const FdSupport kFdExt = {OnFd};

/* Looks the extension up at each use; the answer may be NULL, and callers test for that. */
static const HostTimerSupport* HostTimers(const Qx* q) {
  return (const HostTimerSupport*)q->host->get_extension(q->host, "clap.timer-support");
}
static const HostFdSupport* HostFds(const Qx* q) {
  return (const HostFdSupport*)q->host->get_extension(q->host, "clap.posix-fd-support");
}

static bool GuiSupported(const Plugin* p, const char* api, bool floating) {
  NeedMain(Self(p), "gui.is_api_supported");
  return !strcmp(api, "x11") && !floating;
}
static bool GuiPreferred(const Plugin* p, const char** api, bool* floating) {
  NeedMain(Self(p), "gui.get_preferred_api");
  *api = "x11";
  *floating = false;
  return true;
}
static bool GuiCreate(const Plugin* p, const char* api, bool floating) {
  Qx* q = Self(p);
  NeedMain(q, "gui.create");
  /* An open display is the sign that an editor exists: GuiDestroy and Destroy go by the same
     pointer. If XOpenDisplay fails it stays NULL and the host may try again. */
  if (q->display) Broken(q, "gui.create", "was called twice");
  if (strcmp(api, "x11") || floating) return false;
  q->display = XOpenDisplay(NULL);
  return q->display != NULL;
}
static void GuiDestroy(const Plugin* p) {
  Qx* q = Self(p);
  NeedMain(q, "gui.destroy");
  if (!q->display) Broken(q, "gui.destroy", "was called without a gui");
  const HostTimerSupport* t = HostTimers(q);
  const HostFdSupport* f = HostFds(q);
  if (q->timerOn && t) t->unregister_timer(q->host, q->timer);
  /* The descriptor is given back before the display is closed: ConnectionNumber needs the open
     display, and the host would otherwise be watching a closed descriptor. */
  if (q->fdOn && f) f->unregister_fd(q->host, ConnectionNumber(q->display));
  q->timerOn = q->fdOn = false;
  if (q->window) XDestroyWindow(q->display, q->window);
  XCloseDisplay(q->display);
  q->display = NULL;
  q->window = 0;
  /* Without this, a reopened editor with the same gain would look already named, and its new
     window would never get a title. */
  q->shownName[0] = '\0';
}
static bool GuiScale(const Plugin* p, double s) {
  (void)p;
  (void)s;
  return false;
}
static bool GuiSize(const Plugin* p, uint32_t* w, uint32_t* h) {
  NeedMain(Self(p), "gui.get_size");
  *w = 320;
  *h = 120;
  return true;
}
/* QXTEST_GUI_RESIZE set: the editor may be resized, to 200 x 100 at least. */
static bool GuiCanResize(const Plugin* p) {
  (void)p;
  return getenv("QXTEST_GUI_RESIZE") != NULL;
}
static bool GuiHints(const Plugin* p, void* h) {
  (void)p;
  (void)h;
  return false;
}
static bool GuiAdjust(const Plugin* p, uint32_t* w, uint32_t* h) {
  (void)p;
  /* Brings a proposed size up to the minimum, each side by itself: 150 x 300 becomes 200 x 300.
     There is no upper limit. */
  if (!getenv("QXTEST_GUI_RESIZE")) return false;
  if (*w < 200) *w = 200;
  if (*h < 100) *h = 100;
  return true;
}
static bool GuiSetSize(const Plugin* p, uint32_t w, uint32_t h) {
  Qx* q = Self(p);
  /* An editor of fixed size still accepts the size it already has, 320 x 120, and refuses any
     other. */
  if (!getenv("QXTEST_GUI_RESIZE")) return w == 320 && h == 120;
  if (w < 200 || h < 100) return false;
  if (q->display && q->window) {
    XResizeWindow(q->display, q->window, w, h);
    XFlush(q->display);
  }
  return true;
}
static bool GuiSetParent(const Plugin* p, const Window_* w) {
  Qx* q = Self(p);
  NeedMain(q, "gui.set_parent");
  if (!q->display || !w || strcmp(w->api, "x11")) return false;
  /* The window is made a child of the host's through this plug-in's own X connection, which works
     because window ids are valid across all clients of one X server. */
  q->window = XCreateSimpleWindow(q->display, (Window)w->x11, 0, 0, 320, 120, 0, 0, 0x303030);
  XMapWindow(q->display, q->window);
  /* Names the window at once, so a test can find it before the first timer tick. */
  ShowName(q);
  const HostTimerSupport* t = HostTimers(q);
  const HostFdSupport* f = HostFds(q);
  q->timerOn = t && t->register_timer(q->host, 20, &q->timer);
  q->fdOn = f && f->register_fd(q->host, ConnectionNumber(q->display), FD_READ);
  /* The timer decides success, because without it the name would not follow the gain. Descriptor
     support is optional: its absence doesn't fail the call. */
  return q->timerOn;
}
static bool GuiTransient(const Plugin* p, const Window_* w) {
  (void)p;
  (void)w;
  return false;
}
static void GuiTitle(const Plugin* p, const char* t) {
  (void)p;
  (void)t;
}
static bool GuiShow(const Plugin* p) {
  NeedMain(Self(p), "gui.show");
  return true;
}
static bool GuiHide(const Plugin* p) {
  NeedMain(Self(p), "gui.hide");
  return true;
}
static const Gui kGuiExt = {GuiSupported, GuiPreferred, GuiCreate, GuiDestroy, GuiScale, GuiSize, GuiCanResize, GuiHints,
                            GuiAdjust, GuiSetSize, GuiSetParent, GuiTransient, GuiTitle, GuiShow, GuiHide};

/* An extension a kind doesn't have is answered with NULL. The tables are static, so the pointers
   stay valid beyond the life of the instance. */
static const void* GetExtension(const Plugin* p, const char* id) {
  const Qx* q = Self(p);
  if (!strcmp(id, "clap.params")) return &kParamsExt;
  if (!strcmp(id, "clap.audio-ports")) return &kPortsExt;
  if (!strcmp(id, "clap.latency")) return &kLatencyExt;
  /* With QXTEST_TAIL unset the extension itself is missing, which is a different case for a host
     than a reported tail of 0. */
  if (!strcmp(id, "clap.tail") && q->kind == KIND_ECHO && getenv("QXTEST_TAIL")) return &kTailExt;
  if (!strcmp(id, "clap.state")) return &kStateExt;
  if (!strcmp(id, "clap.gui") && q->kind == KIND_GUI) return &kGuiExt;
  if (!strcmp(id, "clap.timer-support") && (q->kind == KIND_GUI || q->kind == KIND_TIMERS)) return &kTimerExt;
  if (!strcmp(id, "clap.posix-fd-support") && (q->kind == KIND_GUI || q->kind == KIND_TIMERS)) return &kFdExt;
  return NULL;
}

/* ---- the life cycle ---- */
static bool Init(const Plugin* p) {
  Qx* q = Self(p);
  /* Fetched before the first check, since NeedMain passes everything while threads is NULL. */
  q->threads = (const ThreadCheck*)q->host->get_extension(q->host, "clap.thread-check");
  NeedMain(q, "init");
  if (q->initialised) Broken(q, "init", "was called twice");
  q->initialised = true;
  if (q->kind == KIND_TIMERS) {
    const HostTimerSupport* t = HostTimers(q);
    const HostFdSupport* f = HostFds(q);
    /* Non-blocking at both ends: OnFd can drain the pipe to its end, and a tick that meets a full
       pipe loses its byte instead of blocking the main thread. */
    if (pipe2(q->pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    if (!t || !t->register_timer(q->host, 10, &q->tickTimer)) return false;
    /* Timer and descriptor support are both required by this effect, so init fails if either is
       missing or refuses. */
    if (!f || !f->register_fd(q->host, q->pipeFds[0], FD_READ)) return false;
  }
  return true;
}

static void Destroy(const Plugin* p) {
  Qx* q = Self(p);
  NeedMain(q, "destroy");
  if (q->active) Broken(q, "destroy", "was called while active");
  /* The editor must be taken down by gui.destroy first; its timer and descriptor would otherwise
     stay registered for an instance that is gone. */
  if (q->display) Broken(q, "destroy", "was called with the gui still there");
  if (q->kind == KIND_TIMERS && q->initialised) {
    const HostTimerSupport* t = HostTimers(q);
    const HostFdSupport* f = HostFds(q);
    /* Unregistered before the pipe is closed, so that the host never watches a descriptor number
       the system may already have given to something else. */
    if (t) t->unregister_timer(q->host, q->tickTimer);
    if (f) f->unregister_fd(q->host, q->pipeFds[0]);
    close(q->pipeFds[0]);
    close(q->pipeFds[1]);
  }
  free(q->line);
  free(q);
}

static bool Activate(const Plugin* p, double rate, uint32_t minFrames, uint32_t maxFrames) {
  Qx* q = Self(p);
  NeedMain(q, "activate");
  if (!q->initialised || q->active) Broken(q, "activate", "was called out of order");
  if (!(rate > 0) || minFrames < 1 || maxFrames < minFrames) Broken(q, "activate", "was given a bad rate or block size");
  /* Hangs before active is set and before any buffer is touched, so the host's call to activate
     simply never returns. */
  if (q->fault == FAULT_HANG_DISPATCH) Hang();
  q->active = true;
  /* Each activation starts from silence: all delay, filter and detector states are cleared, so
     nothing carries over from an earlier run. */
  memset(q->delay, 0, sizeof q->delay);
  q->delayAt = 0;
  memset(q->state, 0, sizeof q->state);
  KnownFilters(q, rate);
  /* Deactivate keeps the line, so a repeated activation has to free the old one here before making
     another. */
  free(q->line);
  /* A QXTEST_DELAY of 0 gives no line at all, and ProcessBlock then passes the input straight
     through. */
  q->lineLength = q->kind == KIND_DELAY ? DelayFrames() : q->kind == KIND_ECHO ? ECHO_FRAMES : 0;
  q->line = q->lineLength ? (float*)calloc((size_t)q->lineLength * MAX_CH, sizeof(float)) : NULL;
  q->lineAt = 0;
  for (unsigned c = 0; c < MAX_CH; ++c) q->ms[c] = q->gainDb[c] = 0;
  /* The step of a one-pole smoother that covers 63 % of a change in the given time. At 48000 Hz,
     10 ms is 480 samples and the step 1 - exp(-1/480), about 0.0021. Attack and release follow the
     same form. */
  q->detect = 1 - exp(-1 / (0.010 * rate));
  q->attack = 1 - exp(-1 / (0.005 * rate));
  q->release = 1 - exp(-1 / (0.050 * rate));
  return true;
}

static void Deactivate(const Plugin* p) {
  Qx* q = Self(p);
  NeedMain(q, "deactivate");
  /* Processing must be stopped first, by stop_processing on the audio thread. */
  if (!q->active || q->processing) Broken(q, "deactivate", "was called out of order");
  q->active = false;
}

static bool StartProcessing(const Plugin* p) {
  Qx* q = Self(p);
  if (!OnAudio(q)) Broken(q, "start_processing", "was called outside the audio thread");
  if (!q->active || q->processing) Broken(q, "start_processing", "was called out of order");
  q->processing = true;
  return true;
}

static void StopProcessing(const Plugin* p) {
  Qx* q = Self(p);
  if (!OnAudio(q)) Broken(q, "stop_processing", "was called outside the audio thread");
  if (!q->processing) Broken(q, "stop_processing", "was called out of order");
  q->processing = false;
}

static void Reset(const Plugin* p) {
  Qx* q = Self(p);
  memset(q->delay, 0, sizeof q->delay);
}

static int32_t ProcessBlock(const Plugin* p, const Process* pr) {
  Qx* q = Self(p);
  /* Logged before any check or fault, so a block that ends the process has already been handed to
     the log. */
  LogBlock((long)pr->frames_count);
  if (!OnAudio(q)) Broken(q, "process", "was called outside the audio thread");
  if (!q->processing) Broken(q, "process", "was called while not processing");
  if (pr->audio_inputs_count != 1 || pr->audio_outputs_count != 1) Broken(q, "process", "was given other ports than its own");
  const unsigned channels = q->kind == KIND_MONO ? 1 : 2;
  if (pr->audio_inputs[0].channel_count != channels || pr->audio_outputs[0].channel_count != channels) {
    Broken(q, "process", "was given other channels than its ports have");
  }
  /* Events are taken before the fault branch, so even a refused block has its parameter changes
     applied. */
  TakeEvents(q, pr->in_events);
  /* Counts first and then compares, so with the default of 20 the first 20 blocks are processed
     normally and the fault starts at block 21. */
  if (++q->blocks > q->faultAfter) {
    switch (q->fault) {
      case FAULT_CRASH_PROCESS: Crash(); break;
      case FAULT_HANG_PROCESS: Hang(); break;
      case FAULT_REFUSE: return PROCESS_ERROR;
      case FAULT_WRONG_THREAD: {
        const HostParams* hp = (const HostParams*)q->host->get_extension(q->host, "clap.params");
        const HostTimerSupport* t = HostTimers(q);
        uint32_t id;
        if (hp) hp->rescan(q->host, 1 << 3);
        /* The registration returns an answer, so success proves that the host did it on this
           thread. The rescan above returns nothing, and its effect can't be judged here. */
        if (t && t->register_timer(q->host, 100, &id)) Broken(q, "register_timer", "was done outside the main thread");
        break;
      }
      default: break;
    }
  }
  /* Gain and mode play no part in these effects, and no peak is measured or sent for them. */
  if (q->kind >= KIND_BIQUAD) {
    for (uint32_t i = 0; i < pr->frames_count; ++i) {
      for (unsigned c = 0; c < channels; ++c) {
        /* The input is read before the output is written, so the loop also works when the host
           passes the same buffer for both. */
        const float x = pr->audio_inputs[0].data32[c][i];
        float y = KnownSample(q, c, x);
        if (q->kind == KIND_DELAY && q->lineLength) {
          /* The slot holds the sample of lineLength frames ago, read before the new one replaces
             it. With a delay of 3, frames 0 to 2 fill slots 0 to 2, and frame 3 comes back to slot
             0 and puts out frame 0. */
          float* slot = &q->line[q->lineAt * MAX_CH + c];
          y = *slot;
          *slot = x;
        } else if (q->kind == KIND_ECHO) {
          float* slot = &q->line[q->lineAt * MAX_CH + c];
          /* The output, not the input, goes back into the line, so the echo repeats: with a
             feedback of 0.5 an impulse of 1 returns as 0.5 after 2205 frames and 0.25 after 4410. */
          y = x + (float)Feedback() * *slot;
          *slot = y;
        }
        pr->audio_outputs[0].data32[c][i] = y;
      }
      /* Moves on once per frame, after all channels have used the same position. The test also
         avoids a remainder by zero when there is no line. */
      if (q->lineLength) q->lineAt = (q->lineAt + 1) % q->lineLength;
    }
    return PROCESS_CONTINUE;
  }
  /* Read once per block, so every sample of the block gets the same factor. A gain of 0.5 with the
     mode at Invert gives -0.5. */
  const float g = (float)(Get(&q->gain) * (Get(&q->mode) >= 0.5 ? -1.0 : 1.0));
  float peak = 0;
  for (unsigned c = 0; c < channels; ++c) {
    const float* in = pr->audio_inputs[0].data32[c];
    float* out = pr->audio_outputs[0].data32[c];
    /* Every channel starts from the same position and advances its own copy. */
    unsigned at = q->delayAt;
    for (uint32_t i = 0; i < pr->frames_count; ++i) {
      float x = in[i] * g;
      /* Measured after the gain but before the delay, so in the gain effect the peak belongs to
         the input of this block, 64 frames ahead of what is put out. */
      if (fabsf(x) > peak) peak = fabsf(x);
      if (q->kind == KIND_GAIN) {
        const float y = q->delay[c][at];
        q->delay[c][at] = x;
        at = (at + 1) % DELAY;
        x = y;
      }
      out[i] = q->fault == FAULT_NAN && q->blocks > q->faultAfter ? NAN : x;
    }
    /* The shared position is stored after the last channel. Stored earlier, the next channel would
       start at the wrong slot: a block of 100 frames moves it from 0 to 36. */
    if (c + 1 == channels) q->delayAt = at;
  }
  Put(&q->peak, peak);
  /* The peak is also sent to the host as an output event each block, so a host can follow it
     without asking on the main thread. The cleared record puts the event at time 0. */
  if (pr->out_events) {
    ParamValueEvent e;
    memset(&e, 0, sizeof e);
    e.header.size = sizeof e;
    e.header.type = PARAM_VALUE;
    e.param_id = P_PEAK;
    /* The value is for the plug-in as a whole: -1 in these fields singles out no note, port,
       channel or key. */
    e.note_id = -1;
    e.port_index = e.channel = e.key = -1;
    e.value = peak;
    pr->out_events->try_push(pr->out_events, &e.header);
  }
  return PROCESS_CONTINUE;
}

static void OnMainThread(const Plugin* p) { NeedMain(Self(p), "on_main_thread"); }

/* ---- the factory and the entry ---- */
static uint32_t FactoryCount(const Factory* f) {
  (void)f;
  return COUNT;
}
static const Descriptor* FactoryDescriptor(const Factory* f, uint32_t i) {
  (void)f;
  return i < COUNT ? &kDescriptors[i] : NULL;
}
/* Creates without touching the host: extensions are first asked for in Init. An unknown id gives
   NULL. The instance is owned by the host until it calls destroy. */
static const Plugin* FactoryCreate(const Factory* f, const Host* host, const char* id) {
  (void)f;
  for (unsigned k = 0; k < COUNT; ++k) {
    if (strcmp(id, kDescriptors[k].id)) continue;
    Qx* q = (Qx*)calloc(1, sizeof(Qx));
    /* The index becomes the kind, which is why kDescriptors and the KIND_ enum must keep the same
       order. */
    q->kind = (int)k;
    /* The pointer is kept, not the contents, so the host's record must outlive the instance. */
    q->host = host;
    q->fault = ReadFault(&q->faultAfter);
    if (q->fault == FAULT_CRASH_OPEN) Crash();
    /* calloc has made everything else zero, which is right for the mode (Normal), the flags and
       the counters; the gain's default is 1. */
    q->gain = 1;
    /* 0 is a valid descriptor, so -1 marks the pipe as not yet open. */
    q->pipeFds[0] = q->pipeFds[1] = -1;
    q->plugin.desc = &kDescriptors[k];
    q->plugin.plugin_data = q;
    q->plugin.init = Init;
    q->plugin.destroy = Destroy;
    q->plugin.activate = Activate;
    q->plugin.deactivate = Deactivate;
    q->plugin.start_processing = StartProcessing;
    q->plugin.stop_processing = StopProcessing;
    q->plugin.reset = Reset;
    q->plugin.process = ProcessBlock;
    q->plugin.get_extension = GetExtension;
    q->plugin.on_main_thread = OnMainThread;
    return &q->plugin;
  }
  return NULL;
}
static const Factory kFactory = {FactoryCount, FactoryDescriptor, FactoryCreate};

/* Init calls not yet matched by a deinit. Repeated inits are allowed as long as each deinit has
   its own. */
static int gInits;
static bool EntryInit(const char* path) {
  (void)path;
  ++gInits;
  return true;
}
static void EntryDeinit(void) {
  if (--gInits < 0) {
    fprintf(stderr, "qxtest_clap: deinit without init\n");
    abort();
  }
}
/* Plug-ins are reached through this one factory; any other id is answered with NULL. */
static const void* EntryFactory(const char* id) { return !strcmp(id, "clap.plugin-factory") ? &kFactory : NULL; }

/* The symbol a host looks up by this exact name after loading the file. Everything else here is
   static and reached through the pointers that start from it. */
QX_EXPORT const Entry clap_entry = {{1, 2, 0}, EntryInit, EntryDeinit, EntryFactory};
