#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Vst3Interface.h"

namespace qx::vst3 {

// Where one processor instance stands in its life cycle. Every activation and processing step
// goes through here and is checked as a validator checks it: activation only while not
// processing and never twice, processing only while active and never twice. A broken rule ends
// a test build with its message; a release build does not take the step.
class TVST3Stage {
 public:
  bool Active() const { return FActive; }
  bool Processing() const { return FProcessing; }
  tresult SetActive(IComponent* comp, bool on);
  // Processing counts as started when the processor accepts it or does not implement it.
  tresult SetProcessing(IAudioProcessor* proc, bool on);
  void Reset() { FActive = FProcessing = false; }

 private:
  bool FActive = false, FProcessing = false;
};

// Reads an audio bus's information and sets its activation: main buses on, auxiliary buses
// that switch themselves on by default off (the host feeds them nothing). Takes no lock.
bool ReadBus(IComponent* c, BusDirection dir, int32_t index, BusInfo& info);

// The steps that set an instance up for a stream, the same for the instance on the stream and
// for a mono effect's second one, so that both are in the same state: deactivated when active,
// setupProcessing, every bus read (main ones on, auxiliary ones off), activated. `channels`
// receives each input and output bus's channel count. Answers null, or the text of the step
// that failed with its result in `result`.
const char* SetUpProcessor(IComponent* comp, IAudioProcessor* proc, TVST3Stage& stage,
                           const ProcessSetup& setup, std::vector<int32_t> (&channels)[2], tresult& result);

// The audio buffers of one side of process calls (every input or every output bus): a block of
// `frames` for each channel, in doubles so that either sample size fits. Built once, used for
// every block.
class TVST3BusBuffers {
 public:
  // Buses from `silentFrom` on are flagged silent (inputs the host does not feed).
  void Build(const std::vector<int32_t>& channels, uint32_t frames, size_t silentFrom = SIZE_MAX);
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(FBuses.size()); }
  AudioBusBuffers* Data() { return FBuses.empty() ? nullptr : FBuses.data(); }
  const AudioBusBuffers& Bus(size_t i) const { return FBuses[i]; }

 private:
  std::vector<AudioBusBuffers> FBuses;
  std::vector<std::vector<double>> FBlocks;  // one per bus, its channels one after another
  std::vector<std::vector<void*>> FPointers;
};

// The audio part of a process call's record: mode, sample size, frames and the buses.
void SetAudio(ProcessData& data, bool doubles, uint32_t frames, TVST3BusBuffers& inputs, TVST3BusBuffers& outputs);

}  // namespace qx::vst3
