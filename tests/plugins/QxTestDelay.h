/* The delay line of the test effects' "delay" variants: a queue of samples whose length is set
 * by the host's calls, as a sloppy look-ahead effect's is. Starting (VST 2: mains on; VST 3:
 * setProcessing(1)) adds one host block of silence without clearing what is queued; stopping
 * the effect altogether (mains off; setActive) empties it. Two instances that get the same calls
 * delay by the same amount; a host that starts one of them twice delays that one a block more. */
#ifndef QX_TEST_DELAY_H
#define QX_TEST_DELAY_H

#include <stdlib.h>

#define QX_DELAY_CAP (1 << 18)

typedef struct {
  float* line;
  long head, fill;
} QxDelay;

static void DelayClear(QxDelay* d) { d->head = d->fill = 0; }

static void DelayPrime(QxDelay* d, long frames) {
  long i;
  if (!d->line) d->line = (float*)calloc(QX_DELAY_CAP, sizeof(float));
  for (i = 0; i < frames && d->fill < QX_DELAY_CAP; ++i) d->line[(d->head + d->fill++) % QX_DELAY_CAP] = 0.0f;
}

/* One sample in, the one queued longest out. */
static float DelayStep(QxDelay* d, float in) {
  float out;
  if (!d->line) d->line = (float*)calloc(QX_DELAY_CAP, sizeof(float));
  d->line[(d->head + d->fill) % QX_DELAY_CAP] = in;
  out = d->line[d->head];
  d->head = (d->head + 1) % QX_DELAY_CAP;
  return out;
}

static void DelayFree(QxDelay* d) {
  free(d->line);
  d->line = NULL;
}

#endif
