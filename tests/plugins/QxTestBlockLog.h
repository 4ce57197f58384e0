/* With QXTEST_BLOCK_LOG set to a file, every processing call of a test effect appends its
 * frame count there, one per line: how long the blocks a host gives really are. */
#ifndef QX_TEST_BLOCK_LOG_H
#define QX_TEST_BLOCK_LOG_H

#include <stdio.h>
#include <stdlib.h>

static void LogBlock(long frames) {
  const char* path = getenv("QXTEST_BLOCK_LOG");
  FILE* f;
  if (!path || !*path) return;
  f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%ld\n", frames);
  fclose(f);
}

#endif
