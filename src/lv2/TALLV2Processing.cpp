// The LV2 host's processing: set-up for a stream, the blocks (the twin of a mono effect given
// the very same values), and the stream's end.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <cstring>

#include "MainThreadExecute.h"
#include "PluginSampleIO.h"
#include "TALLV2Host.h"
#include "TFloatGuard.h"
#include "TLV2Instance.h"
#include "TLV2World.h"

namespace qx {

void TALLV2Host::StreamStarted() {
  QX_AUDIO_THREAD();
  FAB.Restart(RunningFormat(), GetOutputBufferSize());
  if (!Opened()) return;
  TSLWriteSection out(FOutputLock);
  const auto format = RunningFormat();
  // Prepared on the UI thread for this very stream, nothing is made here; otherwise (a host
  // nobody prepared) the instances are set up now.
  const bool twinWanted = MonoEffect() && format.Channels() >= 2;
  if (!(FMain && FRate == format.SampleRate() && (FTwin != nullptr) == twinWanted && FActive == Enabled())) {
    ++FSetUpOnStreamThread;
    FPreparedOnUi = false;
    if (!SetUp(format.SampleRate(), format.Channels())) {
      ProcessRefused("it could not be set up for the stream");
    }
  }
  FAudioBuffer = IALAudioBuffer::Create(format, GetOutputBufferSize());
  FTransport.Start(format.SampleRate(), TPluginTransport::kDefaultTempo);
  FTransportSent = false;
}

// The transport as an atom object at the block's start: where the stream is, at the tempo
// every host of ours tells.
void TALLV2Host::WriteTransport(TInstance&, std::vector<uint64_t>& atoms) {
  const TLV2BlockUrids& u = *FUrids;
  LV2_Atom_Forge forge;
  std::memset(&forge, 0, sizeof forge);
  forge.Long = u.longType;
  forge.Float = u.floatType;
  forge.Double = u.doubleType;
  forge.Int = u.intType;
  forge.Object = u.object;
  forge.Sequence = u.sequence;
  forge.Chunk = u.chunk;
  lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(atoms.data()), atoms.size() * sizeof(uint64_t));
  LV2_Atom_Forge_Frame seq, obj;
  lv2_atom_forge_sequence_head(&forge, &seq, 0);
  lv2_atom_forge_frame_time(&forge, 0);
  lv2_atom_forge_object(&forge, &obj, 0, u.position);
  const double beats = FTransport.QuarterNotes();
  lv2_atom_forge_key(&forge, u.frame);
  lv2_atom_forge_long(&forge, FTransport.Samples());
  lv2_atom_forge_key(&forge, u.speed);
  lv2_atom_forge_float(&forge, FTransport.Playing() ? 1.0f : 0.0f);
  lv2_atom_forge_key(&forge, u.bpm);
  lv2_atom_forge_float(&forge, static_cast<float>(FTransport.Tempo()));
  lv2_atom_forge_key(&forge, u.bar);
  lv2_atom_forge_long(&forge, static_cast<int64_t>(FTransport.BarStart() / TPluginTransport::kBeatsPerBar));
  lv2_atom_forge_key(&forge, u.barBeat);
  lv2_atom_forge_float(&forge, static_cast<float>(beats - FTransport.BarStart()));
  lv2_atom_forge_key(&forge, u.beat);
  lv2_atom_forge_double(&forge, beats);
  lv2_atom_forge_key(&forge, u.beatUnit);
  lv2_atom_forge_int(&forge, 4);
  lv2_atom_forge_key(&forge, u.beatsPerBar);
  lv2_atom_forge_float(&forge, static_cast<float>(TPluginTransport::kBeatsPerBar));
  lv2_atom_forge_pop(&forge, &obj);
  lv2_atom_forge_pop(&forge, &seq);
}

void TALLV2Host::RunInstance(TInstance& in, unsigned channel, size_t frames, bool twin) {
  const TLV2BlockUrids& u = *FUrids;
  // Audio in: the main inputs from the stream's channels (the twin: the right one), side-chain
  // inputs silent (their buffers are never written).
  for (size_t k = 0; k < FMainIns.size(); ++k) {
    plugin_io::ReadChannel(*FAudioBuffer, twin ? channel : static_cast<unsigned>(k), in.audio[FMainIns[k]].data());
  }
  for (const auto& p : FPorts) {
    switch (p.kind) {
      case TPortKind::ControlIn:
        in.controls[p.index] = FValues[p.index].load(std::memory_order_relaxed);
        if (p.cv) std::fill_n(in.audio[p.index].data(), frames, in.controls[p.index]);
        break;
      case TPortKind::AtomIn: {
        auto& buffer = in.atoms[p.index];
        if (p.timePosition && !FTransportSent) {
          WriteTransport(in, buffer);
        } else {
          auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
          seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
          seq->atom.type = u.sequence;
          seq->body.unit = 0;
          seq->body.pad = 0;
        }
        AppendMessages(buffer, p.index, p.capacity);
        break;
      }
      case TPortKind::AtomOut: {
        // The room the plug-in may fill, as a chunk.
        auto* atom = reinterpret_cast<LV2_Atom*>(in.atoms[p.index].data());
        atom->size = static_cast<uint32_t>(in.atoms[p.index].size() * sizeof(uint64_t) - sizeof(LV2_Atom));
        atom->type = u.chunk;
        break;
      }
      default:
        break;
    }
  }
  if (in.worker) in.worker->DeliverResponses();
  in.inRun.store(true, std::memory_order_relaxed);
  lilv_instance_run(in.lilv, static_cast<uint32_t>(frames));
  in.inRun.store(false, std::memory_order_relaxed);
  for (const auto& p : FPorts) {
    if (p.cv && p.kind == TPortKind::ControlOut && frames > 0) in.controls[p.index] = in.audio[p.index][frames - 1];
  }
  if (in.worker) in.worker->EndRun();
  if (!twin) PassOutputsToUi(in);
}

// The UI's messages for atom input `port`, as events at the block's first frame after what the
// sequence holds (the transport).
void TALLV2Host::AppendMessages(std::vector<uint64_t>& buffer, uint32_t port, uint32_t capacity) {
  auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
  for (size_t at = 0; at + 8 <= FBlockMessageBytes;) {
    uint32_t to, bytes;
    std::memcpy(&to, &FBlockMessages[at], 4);
    std::memcpy(&bytes, &FBlockMessages[at + 4], 4);
    const uint8_t* atom = &FBlockMessages[at + 8];
    at += 8 + bytes;
    if (to != port) continue;
    const uint32_t used = sizeof(LV2_Atom) + seq->atom.size;
    const uint32_t need = static_cast<uint32_t>(sizeof(LV2_Atom_Event)) + ((bytes - sizeof(LV2_Atom) + 7) & ~7u);
    if (used + need > capacity) break;  // no room in this block: dropped
    auto* event = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<uint8_t*>(seq) + used);
    event->time.frames = 0;
    std::memcpy(&event->body, atom, bytes);
    seq->atom.size += need;
  }
}

// What the plug-in gave out on its atom outputs, for the UI (while one listens).
void TALLV2Host::PassOutputsToUi(TInstance& in) {
  if (!FUiListening.load(std::memory_order_relaxed)) return;
  for (const auto& p : FPorts) {
    if (p.kind != TPortKind::AtomOut) continue;
    const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(in.atoms[p.index].data());
    // A plug-in that wrote nothing leaves the chunk we gave it: not a sequence.
    if (seq->atom.type != FUrids->sequence || seq->atom.size > p.capacity - sizeof(LV2_Atom)) continue;
    LV2_ATOM_SEQUENCE_FOREACH(seq, ev) {
      const uint32_t bytes = static_cast<uint32_t>(sizeof(LV2_Atom)) + ev->body.size;
      if (FToUi.Space() < 8 + bytes) return;
      const uint32_t header[2] = {p.index, bytes};
      FToUi.Write(reinterpret_cast<const uint8_t*>(header), sizeof header);
      FToUi.Write(reinterpret_cast<const uint8_t*>(&ev->body), bytes);
    }
  }
}

bool TALLV2Host::CalculateSendOutput() {
  QX_AUDIO_THREAD();
  if (!FAudioBuffer) return false;
  FAudioBuffer->SetFrames(StepLength());
  unsigned channel = 0;
  for (size_t i = 0; i < InputPinCount(); ++i) channel += LoadInputChannels(i, *FAudioBuffer, channel);
  if (Faulting()) return false;
  if (Enabled() && FMain && FActive.load()) {
    // The UI's messages since the last block, for this block's atom inputs.
    FBlockMessageBytes = FToPlugin.Read(FBlockMessages.data(), FBlockMessages.size());
    FAB.KeepDry(*FAudioBuffer);
    const size_t frames = FAudioBuffer->Frames();
    {
      TFloatGuard fp;
      const TProcessCall call(*this);
      try {
        RunInstance(*FMain, 0, frames, false);
        if (FTwin && FAudioBuffer->Channels() >= 2) RunInstance(*FTwin, 1, frames, true);
      } catch (...) {
        ProcessRefused("it threw an exception while processing");
        return false;
      }
      FTransportSent = true;
      FTransport.Advance(static_cast<int64_t>(frames));
    }
    if (Faulting()) return false;
    // Output c becomes channel c (the twin's the right channel); channels beyond pass through.
    for (size_t k = 0; k < FMainOuts.size(); ++k) {
      plugin_io::WriteChannel(*FAudioBuffer, static_cast<unsigned>(k), FMain->audio[FMainOuts[k]].data());
    }
    if (FTwin && FAudioBuffer->Channels() >= 2) plugin_io::WriteChannel(*FAudioBuffer, 1, FTwin->audio[FMainOuts[0]].data());
    for (const auto& p : FPorts) {
      if (p.kind == TPortKind::ControlOut) FValues[p.index].store(FMain->controls[p.index], std::memory_order_relaxed);
    }
    NoteBlock(*FAudioBuffer);
    FAB.Mix(*FAudioBuffer, frames);
  }
  SendProcessed(FAudioBuffer);
  return false;
}

void TALLV2Host::IntStop() {
  QX_AUDIO_THREAD();
  if (Faulting()) MainThreadExecute(this, true, [this] { DeliverFault(); });
  // Set up by the stream, the instances are switched off with it; set up on the UI thread they
  // stay so for the next stream.
  if (!FPreparedOnUi) {
    for (TInstance* in : {FMain.get(), FTwin.get()}) {
      if (in) in->Deactivate();
    }
    FActive = false;
  }
  FTransport.Stop();
  TALVSTBasicHost::IntStop();
}

}  // namespace qx
