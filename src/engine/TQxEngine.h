#pragma once

#include <memory>
#include <string>

#include "TALAudioIn.h"
#include "TALAudioMixer.h"
#include "TALAudioOut.h"
#include "TALCommonLogger.h"
#include "TALDSAudioPlayer.h"
#include "TALGraphicEqualizer.h"
#include "TALOggLogger.h"
#include "TALOggPlayer.h"
#include "TALPPMMeter.h"
#include "TALSpectrumTap.h"
#include "TALSwitch.h"
#include "TALMultiInputComponent.h"
#include "TALVorbisCompressor.h"
#include "TALVorbisDecompressor.h"
#include "TALWaveLogger.h"

namespace qx {

// The program's two audio graphs, built once:
//
//   playback:  file player -> switch -> mixer input 0
//              Ogg player -> Vorbis decoder -> switch -> mixer input 1
//              mixer -> [effect host] -> equaliser -> playback meter, device output
//   recording: capture input -> recording mixer -> recording meter, WAV writer,
//              Vorbis encoder -> Ogg writer
//
// The one change at run time is the effect host put in between the mixer and the equaliser
// and taken out again. In render mode the device output is left out and the playback
// mixer pulls every source as fast as the sinks connected to the equaliser take it.
class TQxEngine {
 public:
  explicit TQxEngine(bool renderMode = false);
  ~TQxEngine();

  // playback
  TALDSAudioPlayer ALDSAudioPlayer{"ALDSAudioPlayer"};
  TALSwitch ALAudioSwitch{"ALAudioSwitch"};
  TALOggPlayer ALOggPlayer{"ALOggPlayer"};
  TALVorbisDecompressor ALVorbisDecompressor{"ALVorbisDecompressor"};
  TALSwitch ALOggSwitch{"ALOggSwitch"};
  TALAudioMixer ALAudioMixer{"ALAudioMixer", 2};
  TALGraphicEqualizer ALGraphicEQ{"ALGraphicEQ"};
  TALPPMMeter ALPPMPlayMeter{"ALPPMPlayMeter"};
  // What goes into the effect and what comes out of it (after the equaliser), for the spectrum.
  TALSpectrumTap ALSpectrumIn{"ALSpectrumIn"}, ALSpectrumOut{"ALSpectrumOut"};
  TALAudioOut ALAudioOut{"ALAudioOut"};
  // recording
  TALAudioIn ALAudioIn{"ALAudioIn"};
  TALAudioMixer ALAudioRecMixer{"ALAudioRecMixer", 1};
  TALPPMMeter ALPPMRecMeter{"ALPPMRecMeter"};
  TALWaveLogger ALWaveLogger{"ALWaveLogger"};
  TALVorbisCompressor ALVorbisCompressor{"ALVorbisCompressor"};
  TALOggLogger ALOggLogger{"ALOggLogger"};

  bool RenderMode() const { return renderMode_; }
  // [ui-thread] Puts `host` between the playback mixer and the equaliser (its input pin 0 and
  // output pin 0), or joins the mixer straight to the equaliser (nullptr). Safe while audio
  // runs: the links change between two blocks and the components after the change hear a
  // start of stream.
  void SetEffect(TALMultiInputComponent* host);
  // [ui-thread] Takes the effect out and leaves the mixer and the equaliser apart, so that
  // nothing dry is heard while another effect is about to take its place; SetEffect joins
  // them again.
  void TakeOutEffect();
  TALMultiInputComponent* Effect() const { return effect_; }
  // [ui-thread] The effect host's plug-in never came back from processing, with the mixer's
  // thread inside it: the mixer gets a fresh thread and feeds the equaliser directly; the host
  // is cut out without being called (it stays as it is, for good).
  void AbandonEffect();

 private:
  void Unlink(bool flush = true);
  bool renderMode_;
  TALMultiInputComponent* effect_ = nullptr;
  bool joined_ = true;  // the mixer feeds the equaliser directly
};

}  // namespace qx
