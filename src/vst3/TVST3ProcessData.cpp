/*
 * Takes a plug-in's processor through its stages and lays out the audio memory handed to it.
 * SetUpProcessor stops and deactivates what is running, applies the setup, reads the buses with
 * ReadBus and activates again, while the stage's two flags decide which calls may go through. The
 * channel counts it collects are in the form TVST3BusBuffers::Build takes, and SetAudio puts the
 * built buffers into a ProcessData.
 */
#include "TVST3ProcessData.h"

#include <algorithm>

#include "MainThreadExecute.h"
#include "Vst3Call.h"

namespace qx::vst3 {

// The order kept is active on, processing on, processing off, active off; a call that breaks it
// gets kResultFalse and does not reach the plug-in.
tresult TVST3Stage::SetActive(IComponent* comp, bool on) {
  if (!CheckStage(on != FActive, "setActive", on ? "the component is active already" : "the component is not active") ||
      !CheckStage(!FProcessing, "setActive", "the processor is processing")) {
    return kResultFalse;
  }
  const tresult r = PlugCall([&] { return comp->setActive(on ? 1 : 0); });
  // Switched off, it is off whatever it answered; switched on, only when it agreed.
  FActive = on && r == kResultOk;
  return r;
}

tresult TVST3Stage::SetProcessing(IAudioProcessor* proc, bool on) {
  if (!CheckStage(on != FProcessing, "setProcessing",
                  on ? "the processor is processing already" : "the processor is not processing") ||
      !CheckStage(!on || FActive, "setProcessing", "the component is not active")) {
    return kResultFalse;
  }
  const tresult r = PlugCall([&] { return proc->setProcessing(on ? 1 : 0); });
  // Unlike in SetActive, kNotImplemented counts as on, so the later switch off is still passed to
  // the plug-in.
  FProcessing = on && (r == kResultOk || r == kNotImplemented);
  return r;
}

// Non-main buses that start active are switched off; the answers to activateBus do not affect the
// result.
bool ReadBus(IComponent* c, BusDirection dir, int32_t index, BusInfo& info) {
  if (PlugCall([&] { return c->getBusInfo(kAudio, dir, index, info); }) != kResultOk) return false;
  if (info.busType == kMain) {
    PlugCall([&] { return c->activateBus(kAudio, dir, index, 1); });
  } else if (info.flags & kDefaultActive) {
    PlugCall([&] { return c->activateBus(kAudio, dir, index, 0); });
  }
  return true;
}

const char* SetUpProcessor(IComponent* comp, IAudioProcessor* proc, TVST3Stage& stage,
                           const ProcessSetup& setup, std::vector<int32_t> (&channels)[2], tresult& result) {
  // Processing is set up, and buses switched, only while the component is inactive: plug-ins
  // fix their rate and buffers on activation.
  if (stage.Processing()) stage.SetProcessing(proc, false);
  if (stage.Active()) stage.SetActive(comp, false);
  ProcessSetup s = setup;
  if ((result = PlugCall([&] { return proc->setupProcessing(s); })) != kResultOk) return "Can't setup processing.";
  for (BusDirection dir : {kInput, kOutput}) {
    auto& counts = channels[dir == kInput ? 0 : 1];
    counts.clear();
    const int32_t n = std::max(PlugCall([&] { return comp->getBusCount(kAudio, dir); }, 0), 0);
    for (int32_t i = 0; i < n; ++i) {
      BusInfo info{};
      // A bus that cannot be read still gets an entry, 0, so positions in counts stay equal to bus
      // indexes.
      counts.push_back(ReadBus(comp, dir, i, info) ? std::clamp(info.channelCount, 0, 64) : 0);
    }
  }
  if ((result = stage.SetActive(comp, true)) != kResultOk) return "Can't activate VST3 audio processor (effect).";
  return nullptr;
}

void TVST3BusBuffers::Build(const std::vector<int32_t>& channels, uint32_t frames, size_t silentFrom) {
  Clear();
  const size_t n = channels.size();
  FBuses.assign(n, AudioBusBuffers{});
  FBlocks.resize(n);
  FPointers.resize(n);
  for (size_t b = 0; b < n; ++b) {
    const auto count = static_cast<size_t>(std::max(channels[b], 0));
    FBlocks[b].assign(count * frames, 0.0);
    // Channels lie end to end in one block: with 512 frames, channel 1 starts at sample 512.
    for (size_t c = 0; c < count; ++c) FPointers[b].push_back(FBlocks[b].data() + c * frames);
    FBuses[b].numChannels = static_cast<int32_t>(count);
    FBuses[b].channelBuffers64 = reinterpret_cast<double**>(FPointers[b].data());
    // One bit for each channel: 2 channels give (1 << 2) - 1 = 3. A count of 64 is handled apart,
    // because shifting a 64-bit value by 64 is undefined.
    if (b >= silentFrom) FBuses[b].silenceFlags = count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  }
}

void TVST3BusBuffers::Clear() {
  FBuses.clear();
  FBlocks.clear();
  FPointers.clear();
}

// No samples are copied, so this has to be called again once the buffers are rebuilt.
void SetAudio(ProcessData& data, bool doubles, uint32_t frames, TVST3BusBuffers& inputs, TVST3BusBuffers& outputs) {
  data.processMode = kRealtime;
  data.symbolicSampleSize = doubles ? kSample64 : kSample32;
  data.numSamples = static_cast<int32_t>(frames);
  data.numInputs = inputs.Count();
  data.numOutputs = outputs.Count();
  data.inputs = inputs.Data();
  data.outputs = outputs.Data();
}

}  // namespace qx::vst3
