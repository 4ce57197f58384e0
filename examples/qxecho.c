/* Quillmox's example effect: a stereo echo (feedback delay with a little cross-feed), in
 * plain C against its own declaration of the VST 2 record. Parameters: Time (0..1 -> 50..800
 * ms), Feedback, Mix. Used by the demo render of the README's main job. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QxPluginAbi.h"

#define MAX_DELAY 96000 * 1
enum { TIME, FEEDBACK, MIX, NPARAMS };

typedef struct {
  Effect e;
  float params[NPARAMS];
  float rate;
  float* line[2];
  int size, pos;
} Echo;

static int DelayFrames(Echo* p) {
  int d = (int)((0.05f + 0.75f * p->params[TIME]) * p->rate);
  return d < 1 ? 1 : (d >= p->size ? p->size - 1 : d);
}

static void Process(Effect* e, float** in, float** out, int32_t n) {
  Echo* p = (Echo*)e;
  int d = DelayFrames(p), i;
  float fb = 0.85f * p->params[FEEDBACK], mix = p->params[MIX];
  for (i = 0; i < n; ++i) {
    int r = (p->pos - d + p->size) % p->size;
    float l = in[0][i], rr = in[1][i];
    float dl = p->line[0][r], dr = p->line[1][r];
    p->line[0][p->pos] = l + fb * (0.7f * dl + 0.3f * dr);
    p->line[1][p->pos] = rr + fb * (0.7f * dr + 0.3f * dl);
    out[0][i] = (1 - mix) * l + mix * dl;
    out[1][i] = (1 - mix) * rr + mix * dr;
    p->pos = (p->pos + 1) % p->size;
  }
}

static void SetParameter(Effect* e, int32_t i, float v) {
  if (i >= 0 && i < NPARAMS) ((Echo*)e)->params[i] = v < 0 ? 0 : (v > 1 ? 1 : v);
}
static float GetParameter(Effect* e, int32_t i) {
  return i >= 0 && i < NPARAMS ? ((Echo*)e)->params[i] : 0.0f;
}

static void Text(void* dst, const char* s, size_t max) {
  strncpy((char*)dst, s, max - 1);
  ((char*)dst)[max - 1] = 0;
}

static intptr_t Dispatcher(Effect* e, int32_t op, int32_t index, intptr_t value, void* ptr, float opt) {
  Echo* p = (Echo*)e;
  static const char* names[NPARAMS] = {"Time", "Feedback", "Mix"};
  (void)value;
  switch (op) {
    case 1:
      free(p->line[0]);
      free(p->line[1]);
      free(p);
      return 0;
    case 6: Text(ptr, index == TIME ? "ms" : "%", 8); return 0;
    case 7:
      if (index == TIME) sprintf((char*)ptr, "%d", (int)(50 + 750 * p->params[TIME]));
      else sprintf((char*)ptr, "%d", (int)(100 * GetParameter(e, index)));
      return 0;
    case 8: if (index >= 0 && index < NPARAMS) Text(ptr, names[index], 8); return 0;
    case 10:
      p->rate = opt > 1000 ? opt : 44100;
      return 0;
    case 12:
      if (value) {
        memset(p->line[0], 0, sizeof(float) * (size_t)p->size);
        memset(p->line[1], 0, sizeof(float) * (size_t)p->size);
      }
      return 0;
    case 26: return index >= 0 && index < NPARAMS;
    case 35: return 1;
    case 45: Text(ptr, "Quillmox Echo", 64); return 1;
    case 47: Text(ptr, "Quillmox", 64); return 1;
    case 48: Text(ptr, "QX Echo", 64); return 1;
    case 58: return 2400;
    default: return 0;
  }
}

__attribute__((visibility("default"))) Effect* VSTPluginMain(HostCb host) {
  Echo* p = (Echo*)calloc(1, sizeof(Echo));
  (void)host;
  p->e.magic = 0x56737450;
  p->e.dispatcher = Dispatcher;
  p->e.process = Process;
  p->e.processReplacing = Process;
  p->e.setParameter = SetParameter;
  p->e.getParameter = GetParameter;
  p->e.numParams = NPARAMS;
  p->e.numInputs = p->e.numOutputs = 2;
  p->e.flags = 1 << 4;
  p->e.uniqueID = 0x51784563; /* "QxEc" */
  p->e.version = 1;
  p->params[TIME] = 0.4f;
  p->params[FEEDBACK] = 0.45f;
  p->params[MIX] = 0.35f;
  p->rate = 44100;
  p->size = MAX_DELAY;
  p->line[0] = (float*)calloc((size_t)p->size, sizeof(float));
  p->line[1] = (float*)calloc((size_t)p->size, sizeof(float));
  return &p->e;
}
