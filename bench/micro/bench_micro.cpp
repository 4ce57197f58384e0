// Micro-benchmarks of the per-block work every component does.
#include <benchmark/benchmark.h>

#include "ConvertBuffers.h"
#include "IALAudioBuffer.h"

using namespace qx;

static void BM_CopyFramesSameFormat(benchmark::State& state) {
  auto src = IALAudioBuffer::Create(44100, 3, 4096, 2, 16);
  auto dst = IALAudioBuffer::Create(44100, 3, 4096, 2, 16);
  for (auto _ : state) benchmark::DoNotOptimize(src->CopyFramesTo(0, 4096, *dst, 0));
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CopyFramesSameFormat);

static void BM_CopyFrames16To24Mono(benchmark::State& state) {
  auto src = IALAudioBuffer::Create(44100, 3, 4096, 2, 16);
  auto dst = IALAudioBuffer::Create(44100, 1, 4096, 1, 24);
  for (auto _ : state) benchmark::DoNotOptimize(src->CopyFramesTo(0, 4096, *dst, 0));
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CopyFrames16To24Mono);

static void BM_Convert48To44(benchmark::State& state) {
  TALBufferConverter conv;
  auto src = IALAudioBuffer::Create(48000, 3, 4096, 2, 16);
  auto dst = IALAudioBuffer::Create(44100, 3, 0, 2, 16);
  for (auto _ : state) conv.Convert(*src, *dst);
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Convert48To44);
