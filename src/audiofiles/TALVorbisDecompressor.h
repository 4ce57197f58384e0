#pragma once

#include <chrono>
#include <vorbis/codec.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ConvertBuffers.h"
#include "TALAudioFormat.h"
#include "TALOggPacketReassembler.h"
#include "TALVorbisRunDecoder.h"
#include "TOWPin.h"
#include "TSLClockGenerator.h"
#include "TSLThreadedFilter.h"

namespace qx {

struct TLPDefaultEnabledMasterPumping {
  bool Enabled = true;
  uint32_t Priority = 10;
  bool operator==(const TLPDefaultEnabledMasterPumping&) const = default;
};

// Vorbis decoder: packet records in (binary pin), fixed-size audio blocks in AudioFormat
// out. It claims the pump role when the player starts, and paces playback with a clock:
// each tick pulls packets from the player, one at a time on its pump thread, until a block
// has gone out. Downstream may also pull (a master-pump operation from below), which is
// how render mode runs it as fast as the sink takes.
//
// With DecodeThreads above 0 (render mode) the packets are decoded on that many worker
// threads, runs of pages at a time, and the samples go out in order: the same samples, sooner.
//
// A stream whose header packets the library refuses is reported through OnError (on the UI
// thread) and never decoded. At the stream's end the partly filled last block is sent as a
// shorter block, so playback keeps the file's last samples.
class TALVorbisDecompressor : public TSLThreadedFilter {
 public:
  // Paced by its own clock, how far the stream runs ahead of real time: what the device path
  // holds once it plays (its ring and the server's buffer, about 0.65 s with the usual 200 ms
  // prefill) and a little more, yet less than that plus the mixer's queue.
  static constexpr std::chrono::milliseconds kPacingLead{800};
  explicit TALVorbisDecompressor(std::string name = "VorbisDecompressor");
  ~TALVorbisDecompressor() override;

  TOWSinkPin& InputPin() { return FInputPin; }
  TOWSourcePin& OutputPin() { return FOutputPin; }

  // [ui-thread] The output format and block size; set before the stream starts.
  TALAudioFormat& AudioFormat() { return FAudioFormat; }
  TLPDefaultEnabledMasterPumping MasterPumping() const { return GetProperty(FMasterPumping); }
  void SetMasterPumping(const TLPDefaultEnabledMasterPumping& m) { SetProperty(FMasterPumping, m); }

  // [ui-thread] Worker threads that decode (0: decode on the delivering thread); set before
  // the stream starts.
  unsigned DecodeThreads() const { return GetProperty(FDecodeThreads); }
  void SetDecodeThreads(unsigned n) { SetProperty(FDecodeThreads, n); }

  int64_t CurrentTime() const;
  uint16_t ChannelCount() const;
  uint32_t SampleRate() const;
  std::string Vendor() const;
  int CommentCount() const;
  std::string Comments(int index) const;
  int64_t FrameDelay() const { return GetProperty(FFrameDelay); }  // ms
  bool IsPump() const { return FIsPump; }

 protected:
  bool SinkDispatch(TOWOperation& op);
  bool SourceDispatch(TOWOperation& op);
  void AudioStreamStart();
  void StreamStop() override;
  bool RenderData(ISLDataBuffer& block) override;

 private:
  void ProcessHeader(ogg_packet& packet);
  void ProcessSample(ogg_packet& packet);
  void EmitPcm(const int16_t* pcm, size_t frames);
  // Frames into the output blocks: converted ones from `src`, or (src null) the stream's
  // own 16-bit samples from `pcm`.
  void EmitFrames(const IALAudioBuffer* src, const int16_t* pcm, size_t frames);
  void DrainRuns(bool wait);
  void SendData(size_t frames);
  void CreateTimer();
  void ClearVorbis();
  void QueuePump();
  void PumpThread();
  void IntPump();

  TOWSinkPin FInputPin;
  TOWSourcePin FOutputPin;
  TALAudioFormat FAudioFormat;
  TLPDefaultEnabledMasterPumping FMasterPumping;
  unsigned FDecodeThreads = 0;

  vorbis_info FInfo = {};
  vorbis_comment Fvc = {};
  vorbis_dsp_state FDSPState = {};
  vorbis_block FBlock = {};
  bool FVorbisInit = false;      // FInfo/Fvc initialised
  bool FSynthesisReady = false;  // FDSPState/FBlock initialised
  std::atomic<bool> FBadStream{false};
  TALOggPacketReassembler FReassembler;
  int64_t FNumSamplesProcessed = 0;
  TALWaveFormatExtensible FVorbisWaveFormat;
  bool FFormatKnown = false;

  TALAudioBufferRef FFinalBuffer;
  size_t FFinalBufferFilledSize = 0;
  TALAudioBufferRef FDecoded, FConverted;
  TALBufferConverter FConverter;
  std::vector<int16_t> FPcm;  // decoded samples on their way out
  std::unique_ptr<TALVorbisRunDecoder> FRuns;
  bool FLastPacketSentBlock = false;
  int64_t FBlocksSent = 0;  // since the stream's start
  std::chrono::steady_clock::time_point FFirstBlockTime;
  // [pump-thread] The stream has sent less than real time since its first block plus the lead.
  bool Behind() const;

  int64_t FFrameDelay = 0;
  std::unique_ptr<TSLClockGenerator> FClockGen;
  std::atomic<bool> FIsPump{false};
  std::atomic<bool> FDataPumped{false};
  std::atomic<bool> FOpened{false};
  std::atomic<uint64_t> FPacketsReceived{0};
  int64_t FCurrentTime = 0;

  std::mutex pumpMutex_;
  std::condition_variable pumpCv_;
  uint64_t pumpsPending_ = 0;
  bool pumpQuit_ = false;
  std::thread FPumpNotifyThread;
};

}  // namespace qx
