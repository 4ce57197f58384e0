// The CLAP host's processing: the stream's start (activation is the UI thread's), the blocks
// (the twin of a mono effect given the very same events), and the stream's end.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "MainThreadExecute.h"
#include "PluginSampleIO.h"
#include "TALCLAPHost.h"
#include "TCLAPInstance.h"
#include "TFloatGuard.h"

namespace qx {

// Carries a stream through the effect: the start checks whether the instances are activated for
// its rate and channels, each block feeds queued parameter changes and audio to the main instance
// and then the twin, and the end stops both. Activation is posted to the UI thread, and blocks go
// on unprocessed until it is done. The start, the posted activation and the end hold FOutputLock
// while they touch the instances. FEvents is filled once a block and cleared only after both
// instances have run.
void TALCLAPHost::StreamStarted() {
  QX_AUDIO_THREAD();
  FAB.Restart(RunningFormat(), GetOutputBufferSize());
  FAudioBuffer = IALAudioBuffer::Create(RunningFormat(), GetOutputBufferSize());
  FTransport.Start(RunningFormat().SampleRate(), TPluginTransport::kDefaultTempo);
  if (!Opened()) return;
  // The instances' state is the UI thread's too (activation), under the output lock.
  TSLWriteSection out(FOutputLock);
  const auto format = RunningFormat();
  const bool twinWanted = MonoEffect() && format.Channels() >= 2;
  // The twin's presence must match the need exactly: a mono effect last set up for a mono stream
  // has no twin, so a stereo stream at the same rate still needs a new set-up.
  if (FMain && FMain->active && FRate == format.SampleRate() && (FTwin != nullptr) == twinWanted) return;
  // Not activated for this stream: the plug-in is activated on the UI thread (never here), and
  // the blocks pass unprocessed until it is.
  ++FSetUpOnStreamThread;
  FPreparedOnUi = false;
  if (FSetUpPosted.exchange(true)) return;
  const double rate = format.SampleRate();
  const unsigned channels = format.Channels();
  MainThreadExecute(this, true, [this, rate, channels] {
    // Cleared before the early returns, so a later stream start can post again even when this task
    // changes nothing.
    FSetUpPosted = false;
    if (!Opened()) return;
    TSLWriteSection out(FOutputLock);
    // CLAP forbids deactivating a plug-in that is still processing, and only the stream's thread
    // may stop it.
    if (FMain->processing || (FTwin && FTwin->processing)) return;
    if (!SetUp(rate, channels)) ProcessRefused("it could not be activated for the stream");
  });
}

void TALCLAPHost::TakeChanges() {
  FEvents.clear();
  TChange record;
  // Only whole records are read; what exceeds kMaxEvents stays in the ring for the next block.
  while (FEvents.size() < kMaxEvents && FChanges.Available() >= sizeof record) {
    FChanges.Read(reinterpret_cast<uint8_t*>(&record), sizeof record);
    if (record.index >= FParams.size()) continue;
    clap::EventParamValue e{};
    // Time 0 puts each change at the block's first frame, so the list is in the time order CLAP
    // demands.
    e.header = {sizeof e, 0, clap::kCoreEventSpace, clap::kEventParamValue, 0};
    e.param_id = FParams[record.index].id;
    e.cookie = FParams[record.index].cookie;
    // In CLAP -1 is a wildcard: the value holds for the whole parameter, not for one note, port,
    // channel or key.
    e.note_id = -1;
    e.port_index = e.channel = e.key = -1;
    e.value = record.value;
    FEvents.push_back(e);
  }
}

// Needs mainIn to be a real port index, since -1 would become a huge one in the cast.
void TALCLAPHost::RunInstance(TCLAPInstance& in, unsigned channel, uint32_t frames, bool twin) {
  // The main input from the stream's channels (the twin: its one channel), any other input
  // silent; a channel the stream lacks is silence.
  const unsigned streamChannels = FAudioBuffer->Channels();
  const auto& main = in.inBuffers[static_cast<size_t>(in.mainIn)];
  for (uint32_t c = 0; c < main.channel_count; ++c) {
    const unsigned from = twin ? channel : c;
    // A stereo effect on a mono stream reads channel 0 and gets zeros for channel 1.
    if (from < streamChannels) {
      plugin_io::ReadChannel(*FAudioBuffer, from, main.data32[c]);
    } else {
      std::fill_n(main.data32[c], frames, 0.0f);
    }
  }
  for (auto& b : in.inBuffers) b.constant_mask = 0;
  // The plug-in may set these masks itself, so last block's claim of a constant channel must not
  // linger.
  for (auto& b : in.outBuffers) b.constant_mask = 0;

  clap::EventTransport transport{};
  transport.header = {sizeof transport, 0, clap::kCoreEventSpace, clap::kEventTransport, 0};
  transport.flags = clap::kTransportHasTempo | clap::kTransportHasBeatsTimeline | clap::kTransportHasSecondsTimeline |
                    clap::kTransportHasTimeSignature | (FTransport.Playing() ? clap::kTransportIsPlaying : 0u);
  // CLAP takes positions as fixed-point integers, so beats and seconds are scaled by their factors
  // and rounded.
  transport.song_pos_beats = std::llround(FTransport.QuarterNotes() * double(clap::kBeatTimeFactor));
  transport.song_pos_seconds = std::llround(FTransport.Seconds() * double(clap::kSecTimeFactor));
  transport.tempo = FTransport.Tempo();
  transport.bar_start = std::llround(FTransport.BarStart() * double(clap::kBeatTimeFactor));
  transport.bar_number = static_cast<int32_t>(FTransport.BarStart() / TPluginTransport::kBeatsPerBar);
  transport.tsig_num = 4;
  transport.tsig_denom = 4;

  clap::Process p{};
  // Both instances see the same time, because it advances only after both have run.
  p.steady_time = FSteadyTime;
  p.frames_count = frames;
  p.transport = &transport;
  p.audio_inputs = in.inBuffers.data();
  p.audio_inputs_count = static_cast<uint32_t>(in.inBuffers.size());
  p.audio_outputs = in.outBuffers.data();
  p.audio_outputs_count = static_cast<uint32_t>(in.outBuffers.size());
  p.in_events = &FInEvents;
  p.out_events = twin ? &FDropEvents : &FOutEvents;
  if (in.plugin->process(in.plugin, &p) == clap::kProcessError) {
    ProcessRefused("it refused to process (CLAP_PROCESS_ERROR)");
  }
}

// Each path returns false; the block travels on through SendProcessed, and a fault returns before
// that, so nothing is sent.
bool TALCLAPHost::CalculateSendOutput() {
  QX_AUDIO_THREAD();
  if (!FAudioBuffer) return false;
  const TCLAPThreads::TAudioCall audio;
  FAudioBuffer->SetFrames(StepLength());
  unsigned channel = 0;
  // Pins are laid side by side: each starts at the channel where the previous ones ended.
  for (size_t i = 0; i < InputPinCount(); ++i) channel += LoadInputChannels(i, *FAudioBuffer, channel);
  if (Faulting()) return false;
  const auto frames = static_cast<uint32_t>(FAudioBuffer->Frames());
  const bool twin = FTwin && FAudioBuffer->Channels() >= 2;
  const bool ready = Enabled() && Opened() && FMain && FMain->active && FRate == RunningFormat().SampleRate() &&
                     (FTwin != nullptr) == (MonoEffect() && FAudioBuffer->Channels() >= 2) &&
                     frames <= GetOutputBufferSize();
  if (ready) {
    {
      TFloatGuard fp;
      const TProcessCall call(*this);
      try {
        // Both instances start before TakeChanges, so a refused start leaves the queued changes in
        // the ring.
        for (TCLAPInstance* in : {FMain.get(), twin ? FTwin.get() : nullptr}) {
          if (in && !in->processing && !in->StartProcessing()) {
            ProcessRefused("it refused to start processing");
            return false;
          }
        }
        TakeChanges();
        // The dry signal is kept before the outputs overwrite the buffer; Mix needs it afterwards.
        FAB.KeepDry(*FAudioBuffer);
        RunInstance(*FMain, 0, frames, false);
        if (twin && !Faulting()) RunInstance(*FTwin, 1, frames, true);
      } catch (...) {
        ProcessRefused("it threw an exception while processing");
        return false;
      }
      // Counted only once the instances have run, and before the clear that would make the size 0.
      FDelivered += FEvents.size();
      FEvents.clear();
      FTransport.Advance(frames);
      FSteadyTime += frames;
    }
    if (Faulting()) return false;
    // Output c becomes channel c (the twin's the right channel); channels beyond pass through.
    const auto& out = FMain->outBuffers[static_cast<size_t>(FMain->mainOut)];
    // A stereo output on a mono stream gives min(2, 1) = 1, so only its first channel is written.
    const unsigned outputs = std::min<unsigned>(out.channel_count, FAudioBuffer->Channels());
    for (unsigned c = 0; c < outputs; ++c) plugin_io::WriteChannel(*FAudioBuffer, c, out.data32[c]);
    if (twin) plugin_io::WriteChannel(*FAudioBuffer, 1, FTwin->outBuffers[static_cast<size_t>(FTwin->mainOut)].data32[0]);
    NoteBlock(*FAudioBuffer);
    FAB.Mix(*FAudioBuffer, frames);
  }
  SendProcessed(FAudioBuffer);
  return false;
}

void TALCLAPHost::IntStop() {
  QX_AUDIO_THREAD();
  if (Faulting()) MainThreadExecute(this, true, [this] { DeliverFault(); });
  {
    TSLWriteSection out(FOutputLock);
    const TCLAPThreads::TAudioCall audio;
    TFloatGuard fp;
    // Stopping happens here because CLAP wants stop_processing on the audio thread, which
    // TAudioCall marks this one as.
    for (TCLAPInstance* in : {FMain.get(), FTwin.get()}) {
      if (in && in->processing) in->StopProcessing();
    }
  }
  FTransport.Stop();
  TALVSTBasicHost::IntStop();
  // Posted last, when the instances no longer process and can be deactivated.
  if (FRestartWanted) MainThreadExecute(this, true, [this] { RestartWhenIdle(); });
}

}  // namespace qx
