#include "TQxEngine.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace qx {

namespace {

// The processors this process may run on (a CPU set or taskset narrows them), not all the
// machine has: more decoding workers than that only take turns.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

TQxEngine::TQxEngine(bool renderMode) : renderMode_(renderMode) {
  // playback
  Connect(ALDSAudioPlayer.OutputPin(), ALAudioSwitch.InputPin());
  Connect(ALAudioSwitch.OutputPin(), ALAudioMixer.InputPin(0));
  ALOggPlayer.SetEnabled(false);
  ALOggPlayer.SetBufferSize(2048);
  ALVorbisDecompressor.AudioFormat().SetSampleRate(44100);
  ALVorbisDecompressor.AudioFormat().SetBufferSize(4096);
  Connect(ALOggPlayer.OutputPin(), ALVorbisDecompressor.InputPin());
  Connect(ALVorbisDecompressor.OutputPin(), ALOggSwitch.InputPin());
  Connect(ALOggSwitch.OutputPin(), ALAudioMixer.InputPin(1));
  ALAudioMixer.AudioFormat().SetSampleRate(44100);
  ALAudioMixer.AudioFormat().SetBufferSize(2048);
  // Float from the mixer on: an effect's output above full scale is kept until the device
  // output or the file stores it.
  ALAudioMixer.AudioFormat().SetFloat(true);
  Connect(ALAudioMixer.OutputPin(), ALGraphicEQ.InputPin());
  Connect(ALGraphicEQ.OutputPin(), ALPPMPlayMeter.InputPin());
  ALAudioOut.SetPrefillMs(200);
  if (renderMode) {
    ALAudioMixer.SetRenderMode(true);
    ALAudioMixer.SetLive(false);
    ALVorbisDecompressor.SetMasterPumping({false, 10});
    // Rendering, Vorbis decoding is the slow step: it gets every core it may use.
    ALVorbisDecompressor.SetDecodeThreads(std::max(2u, UsableCores()));
  } else {
    Connect(ALGraphicEQ.OutputPin(), ALAudioOut.InputPin());
    // Heard in real time, the sound is also shown (rendering has nobody watching).
    Connect(ALAudioMixer.OutputPin(), ALSpectrumIn.InputPin());
    Connect(ALGraphicEQ.OutputPin(), ALSpectrumOut.InputPin());
  }
  // recording
  ALAudioIn.SetSampleRate(44100);
  Connect(ALAudioIn.OutputPin(), ALAudioRecMixer.InputPin(0));
  ALAudioRecMixer.AudioFormat().SetSampleRate(44100);
  // The capture paces the recording: the mixer waits for its data and ends with it.
  ALAudioRecMixer.SetRenderMode(true);
  Connect(ALAudioRecMixer.OutputPin(), ALPPMRecMeter.InputPin());
  Connect(ALAudioRecMixer.OutputPin(), ALWaveLogger.InputPin());
  Connect(ALAudioRecMixer.OutputPin(), ALVorbisCompressor.InputPin());
  Connect(ALVorbisCompressor.OutputPin(), ALOggLogger.InputPin());
  ALWaveLogger.SetEnabled(false);
  ALVorbisCompressor.SetEnabled(false);
  ALOggLogger.SetEnabled(false);
}

TQxEngine::~TQxEngine() {
  // Sources first, so nothing is in flight while the rest goes.
  ALAudioIn.SetEnabled(false);
  ALDSAudioPlayer.Stop();
  ALOggPlayer.SetEnabled(false);
  ALAudioMixer.Stop();
  ALAudioRecMixer.Stop();
  SetEffect(nullptr);
}

void TQxEngine::SetEffect(TALMultiInputComponent* host) {
  if (host == effect_ && (host || joined_)) return;
  // One change between two blocks, made on the mixer's thread: no block goes to both paths
  // or to neither, and the old host's last frames are processed on the stream's thread.
  ALAudioMixer.BetweenBlocks([&] {
    TOWWiringBatch batch;
    Unlink();
    effect_ = host;
    if (host) {
      Connect(host->OutputPin(0), ALGraphicEQ.InputPin());  // the equaliser leaves the mixer
      Connect(ALAudioMixer.OutputPin(), host->InputPin(0));
    } else {
      Connect(ALAudioMixer.OutputPin(), ALGraphicEQ.InputPin());
      joined_ = true;
    }
  });
  if (ALAudioMixer.Running()) ALAudioMixer.AnnounceFormat();
}

void TQxEngine::TakeOutEffect() {
  ALAudioMixer.BetweenBlocks([&] {
    TOWWiringBatch batch;
    Unlink();
  });
}

void TQxEngine::AbandonEffect() {
  ALAudioMixer.AbandonThread();
  TOWWiringBatch batch;
  Unlink(false);
  Connect(ALAudioMixer.OutputPin(), ALGraphicEQ.InputPin());
  joined_ = true;
}

void TQxEngine::Unlink(bool flush) {
  if (effect_) {
    // What the old host holds short of a block goes out before it is taken out, and its
    // stream ends there.
    if (flush) effect_->LeaveStream();
    effect_->InputPin(0).DisconnectAll();
    effect_->OutputPin(0).DisconnectAll();
    effect_ = nullptr;
  } else if (joined_) {
    ALAudioMixer.OutputPin().Disconnect(ALGraphicEQ.InputPin());
  }
  joined_ = false;
}

}  // namespace qx
