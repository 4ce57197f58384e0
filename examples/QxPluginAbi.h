/* The VST 2 plug-in record as our own C effects declare it, on their own: shared by the test
 * effects and the example echo, never by the host (whose C++ declarations it checks). */
#ifndef QX_PLUGIN_ABI_H
#define QX_PLUGIN_ABI_H

#include <stdint.h>

typedef struct Effect Effect;
typedef intptr_t (*HostCb)(Effect*, int32_t, int32_t, intptr_t, void*, float);

struct Effect {
  int32_t magic;
  intptr_t (*dispatcher)(Effect*, int32_t, int32_t, intptr_t, void*, float);
  void (*process)(Effect*, float**, float**, int32_t);
  void (*setParameter)(Effect*, int32_t, float);
  float (*getParameter)(Effect*, int32_t);
  int32_t numPrograms, numParams, numInputs, numOutputs, flags;
  intptr_t reserved1, reserved2;
  int32_t initialDelay, realQualities, offQualities;
  float ioRatio;
  void* object;
  void* user;
  int32_t uniqueID, version;
  void (*processReplacing)(Effect*, float**, float**, int32_t);
  void (*processDoubleReplacing)(Effect*, double**, double**, int32_t);
  char future[56];
};

#endif
