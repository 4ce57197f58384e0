#include "TALVorbisDecompressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "MainThreadExecute.h"
#include "TSLRealtime.h"

namespace qx {

TALVorbisDecompressor::TALVorbisDecompressor(std::string name)
    : TSLThreadedFilter(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Binary,
                [this](TOWPin&, TOWOperation& op) { return SinkDispatch(op); }),
      FOutputPin(this, "Output", TOWPinDataType::Audio,
                 [this](TOWPin&, TOWOperation& op) { return SourceDispatch(op); }) {
  FPumpNotifyThread = std::thread([this] { PumpThread(); });
}

TALVorbisDecompressor::~TALVorbisDecompressor() {
  BeforeDestruction();
  {
    std::lock_guard l(pumpMutex_);
    pumpQuit_ = true;
  }
  pumpCv_.notify_all();
  FPumpNotifyThread.join();
  if (FClockGen) FClockGen->Stop();
  TSLWriteSection w(FComponentLock);
  ClearVorbis();
}

int64_t TALVorbisDecompressor::CurrentTime() const { return GetProperty(FCurrentTime); }

uint16_t TALVorbisDecompressor::ChannelCount() const {
  TSLReadSection r(FComponentLock);
  return FFormatKnown ? FVorbisWaveFormat.Channels() : 0;
}

uint32_t TALVorbisDecompressor::SampleRate() const {
  TSLReadSection r(FComponentLock);
  return FFormatKnown ? FVorbisWaveFormat.SampleRate() : 0;
}

std::string TALVorbisDecompressor::Vendor() const {
  TSLReadSection r(FComponentLock);
  return FVorbisInit && Fvc.vendor ? std::string(Fvc.vendor) : std::string();
}

int TALVorbisDecompressor::CommentCount() const {
  TSLReadSection r(FComponentLock);
  return FVorbisInit ? Fvc.comments : 0;
}

std::string TALVorbisDecompressor::Comments(int index) const {
  TSLReadSection r(FComponentLock);
  if (!FVorbisInit || index < 0 || index >= Fvc.comments) return {};
  return std::string(Fvc.user_comments[index], static_cast<size_t>(Fvc.comment_lengths[index]));
}

// ---- the pump thread ----

void TALVorbisDecompressor::QueuePump() {
  // Only the pump pumps: waking the thread for nothing costs a context switch per packet
  // when something else (a render-mode sink) pulls.
  if (!FIsPump) return;
  {
    std::lock_guard l(pumpMutex_);
    ++pumpsPending_;
  }
  pumpCv_.notify_one();
}

void TALVorbisDecompressor::PumpThread() {
  TRealtimeThread scheduling(TRealtimeThread::TRole::Feeder, "qx-vorbis-pump");
  scheduling.Live(true);
  for (;;) {
    {
      std::unique_lock l(pumpMutex_);
      pumpCv_.wait(l, [&] { return pumpQuit_ || pumpsPending_ > 0; });
      if (pumpQuit_) return;
      --pumpsPending_;
    }
    try {
      if (FIsPump) IntPump();
    } catch (...) {
      auto e = std::current_exception();
      MainThreadExecute(this, true, [e] { std::rethrow_exception(e); });
    }
  }
}

void TALVorbisDecompressor::IntPump() {
  if (!FIsPump || !MasterPumping().Enabled || !FOpened) return;
  FInputPin.MasterPump(this);
}

void TALVorbisDecompressor::CreateTimer() {
  if (!FIsPump || FClockGen) return;
  FClockGen = std::make_unique<TSLClockGenerator>();
  FClockGen->SetPeriod(FFrameDelay * 10000);
  FClockGen->OnTick = [this](uint64_t) { QueuePump(); };
  FClockGen->Start();
}

// ---- operations ----

bool TALVorbisDecompressor::SinkDispatch(TOWOperation& op) {
  switch (op.Kind()) {
    case TOWOperationKind::PumpRequest: {
      auto* req = op.As<TOWPumpRequestOperation>();
      const auto mp = MasterPumping();
      if (!mp.Enabled) {
        FIsPump = false;
        return FOutputPin.Notify(op);
      }
      if (req->PumpType == TOWPumpType::ptHardware ||
          (req->PumpType == TOWPumpType::ptMaster && req->Priority >= mp.Priority)) {
        FIsPump = false;
        return false;
      }
      req->Pump = this;
      req->Priority = mp.Priority;
      req->PumpType = TOWPumpType::ptHardware;
      FIsPump = true;
      return FOutputPin.Notify(op);
    }
    case TOWOperationKind::StartPump:
      if (FIsPump && MasterPumping().Enabled) FInputPin.MasterPump(this);
      return FOutputPin.Notify(op);
    case TOWOperationKind::StartSampleRate: {
      AudioStreamStart();
      TOWStartWaveOperation start(FAudioFormat.Format());
      return FOutputPin.Notify(start);
    }
    case TOWOperationKind::Stop: {
      {
        // The last, partly filled block still carries the end of the file.
        TSLWriteSection out(FOutputLock);
        if (FOpened && FRuns) {
          FRuns->Flush();
          DrainRuns(true);
        }
        // The resampler still holds the last moments of the stream.
        if (FOpened && FConverted) {
          FConverter.Drain(*FConverted);
          EmitFrames(FConverted.get(), nullptr, FConverted->Frames());
        }
        if (FOpened && FFinalBufferFilledSize > 0) SendData(FFinalBufferFilledSize);
      }
      StreamStop();
      return FOutputPin.Notify(op);
    }
    case TOWOperationKind::SuppliedBuffer:
      return BufferOperation(op);
    default:
      return FOutputPin.Notify(op);
  }
}

bool TALVorbisDecompressor::SourceDispatch(TOWOperation& op) {
  if (!FInputPin.IsConnected()) {
    if (op.Kind() == TOWOperationKind::QueryStream) {
      TOWIgnoreStreamOperation ignore;
      return FOutputPin.Notify(ignore);
    }
    return SinkDispatch(op);
  }
  auto* pump = op.As<TOWMasterPumpOperation>();
  if (!pump) return FInputPin.Notify(op);
  // Paced by its own clock, this decoder is the player's only pump: a pull from downstream
  // (the mixer's, when its queue runs low) would only wait for the player while the pump
  // thread holds it, perhaps waiting itself for room in that mixer's queue.
  if (FIsPump && MasterPumping().Enabled && pump->Pump != this) return false;
  // Pull packets until a block has gone out; stop when the player has nothing more to
  // give (it stopped, or a pull brought no packet).
  FDataPumped = false;
  uint64_t before = FPacketsReceived;
  FInputPin.Notify(op);
  while (!FDataPumped && FOpened && !FBadStream && FPacketsReceived != before) {
    before = FPacketsReceived;
    TOWMasterPumpOperation again(pump->Pump);
    FInputPin.Notify(again);
  }
  return false;
}

void TALVorbisDecompressor::ClearVorbis() {
  if (FRuns) FRuns->Stop();  // no worker may use FInfo past this point
  if (FSynthesisReady) {
    vorbis_block_clear(&FBlock);
    vorbis_dsp_clear(&FDSPState);
    FSynthesisReady = false;
  }
  if (FVorbisInit) {
    vorbis_comment_clear(&Fvc);
    vorbis_info_clear(&FInfo);
    FVorbisInit = false;
  }
  FFormatKnown = false;
}

void TALVorbisDecompressor::AudioStreamStart() {
  TSLWriteSection out(FOutputLock);
  TSLWriteSection w(FComponentLock);
  TSLThreadedFilter::StreamStart();
  ClearVorbis();
  FNumSamplesProcessed = 0;
  FBlocksSent = 0;
  FReassembler.Reset();
  FCurrentTime = 0;
  FBadStream = false;
  vorbis_info_init(&FInfo);
  vorbis_comment_init(&Fvc);
  FVorbisInit = true;
  FFinalBuffer = IALAudioBuffer::Create(FAudioFormat.Format(), FAudioFormat.BufferSize());
  FFinalBufferFilledSize = 0;
  FConverter.Reset();
  FOpened = true;
}

void TALVorbisDecompressor::StreamStop() {
  TSLThreadedFilter::StreamStop();
  std::unique_ptr<TSLClockGenerator> clock;
  {
    TSLWriteSection out(FOutputLock);
    TSLWriteSection w(FComponentLock);
    clock = std::move(FClockGen);
    FOpened = false;
    ClearVorbis();
    FCurrentTime = 0;
    FFinalBufferFilledSize = 0;
  }
  if (clock) clock->Stop();
}

bool TALVorbisDecompressor::RenderData(ISLDataBuffer& block) {
  if (!FOpened) return true;
  if (block.Size() > 0) ++FPacketsReceived;
  const bool ok = FReassembler.Feed(block, [this](ogg_packet& p) {
    FLastPacketSentBlock = false;
    if (FNumSamplesProcessed > 2) {
      ProcessSample(p);
    } else {
      ProcessHeader(p);
    }
    ++FNumSamplesProcessed;
  });
  if (!ok && !FBadStream) {
    FBadStream = true;
    MainThreadExecute(this, false, [this] { Error("Malformed Ogg packet record.", 0); });
  }
  // Paced by its clock, the pump keeps the stream a little ahead of real time: the mixer's
  // queue and the device's buffer take that much without making the pump wait (which it
  // must not while it holds the player), and a device filling its buffer at the start is
  // never left without audio (heard as gaps).
  if (!FBadStream && (FNumSamplesProcessed < 3 || !FLastPacketSentBlock || Behind())) QueuePump();
  return true;
}

void TALVorbisDecompressor::ProcessHeader(ogg_packet& packet) {
  if (FBadStream) return;
  const int rc = vorbis_synthesis_headerin(&FInfo, &Fvc, &packet);
  if (rc != 0 || FInfo.channels > static_cast<int>(IALAudioBuffer::kMaxChannels)) {
    // Not a Vorbis stream (or one we cannot carry): never hand its packets to the decoder.
    FBadStream = true;
    MainThreadExecute(this, false, [this, rc] {
      Error("The Ogg file does not hold a playable Vorbis stream.", static_cast<uint32_t>(rc));
    });
    return;
  }
  if (FInfo.rate > 0 && !FFormatKnown) {
    TSLWriteSection w(FComponentLock);
    const auto ch = static_cast<uint16_t>(FInfo.channels);
    FVorbisWaveFormat = TALWaveFormatExtensible(static_cast<uint32_t>(FInfo.rate), ch, 16,
                                                ch == 1 ? 1u : 3u);
    FFormatKnown = true;
    const double perSecond = double(FAudioFormat.SampleRate()) / FAudioFormat.BufferSize();
    FFrameDelay = static_cast<int64_t>(std::nearbyint(999.0 / perSecond));
    FDecoded = IALAudioBuffer::Create(FVorbisWaveFormat, 0);
    FConverted = IALAudioBuffer::Create(FAudioFormat.Format(), 0);
  }
  if (FNumSamplesProcessed == 2) {
    vorbis_synthesis_init(&FDSPState, &FInfo);
    vorbis_block_init(&FDSPState, &FBlock);
    FSynthesisReady = true;
    // The state just made has built the code books the workers' states share.
    const unsigned threads = DecodeThreads();
    if (threads == 0) {
      FRuns.reset();
    } else {
      if (!FRuns || FRuns->Threads() != threads) FRuns = std::make_unique<TALVorbisRunDecoder>(threads);
      FRuns->Start(&FInfo);
    }
    CreateTimer();
  }
}

void TALVorbisDecompressor::ProcessSample(ogg_packet& packet) {
  if (!FSynthesisReady) return;
  if (FRuns) {
    FRuns->Add(packet);
    DrainRuns(false);
    return;
  }
  if (vorbis_synthesis(&FBlock, &packet) == 0) vorbis_synthesis_blockin(&FDSPState, &FBlock);
  const unsigned ch = FVorbisWaveFormat.Channels();
  float** pcm;
  int got;
  while ((got = vorbis_synthesis_pcmout(&FDSPState, &pcm)) >= 1) {
    const auto n = static_cast<size_t>(got);
    FPcm.resize(n * ch);
    VorbisStoreInt16(pcm, n, ch, FPcm.data());
    vorbis_synthesis_read(&FDSPState, got);
    EmitPcm(FPcm.data(), n);
  }
}

void TALVorbisDecompressor::DrainRuns(bool wait) {
  while (FRuns->Take(FPcm, wait || FRuns->Full())) {
    EmitPcm(FPcm.data(), FPcm.size() / FVorbisWaveFormat.Channels());
  }
}

void TALVorbisDecompressor::EmitPcm(const int16_t* pcm, size_t n) {
  const unsigned ch = FVorbisWaveFormat.Channels();
  const TALWaveFormatExtensible& out = FFinalBuffer->Format();
  // When the stream already has the output's rate, channels and width the samples go
  // straight into the output block.
  const bool direct = out.SampleRate() == FVorbisWaveFormat.SampleRate() &&
                      out.Channels() == ch && out.BitsPerSample() == 16;
  const IALAudioBuffer* src = nullptr;
  if (!direct) {
    FDecoded->SetFrames(n);
    std::memcpy(FDecoded->Write(), pcm, n * ch * sizeof(int16_t));
    FConverter.Convert(*FDecoded, *FConverted);
    src = FConverted.get();
  }
  EmitFrames(src, pcm, direct ? n : src->Frames());
}

void TALVorbisDecompressor::EmitFrames(const IALAudioBuffer* src, const int16_t* pcm,
                                       size_t frames) {
  const unsigned ch = FVorbisWaveFormat.Channels();
  const bool direct = src == nullptr;
  const size_t size = FFinalBuffer->Frames();
  for (size_t pos = 0; pos < frames;) {
    const size_t take = std::min(frames - pos, size - FFinalBufferFilledSize);
    if (direct) {
      std::memcpy(FFinalBuffer->Write() + FFinalBufferFilledSize * ch * sizeof(int16_t), pcm + pos * ch,
                  take * ch * sizeof(int16_t));
    } else {
      src->CopyFramesTo(pos, take, *FFinalBuffer, FFinalBufferFilledSize);
    }
    pos += take;
    FFinalBufferFilledSize += take;
    if (FFinalBufferFilledSize == size) {
      SendData(size);
      FFinalBufferFilledSize = 0;
      FLastPacketSentBlock = true;
      if (FBlocksSent++ == 0) FFirstBlockTime = std::chrono::steady_clock::now();
    }
  }
}

bool TALVorbisDecompressor::Behind() const {
  if (FBlocksSent == 0) return false;
  const auto elapsed = std::chrono::steady_clock::now() - FFirstBlockTime;
  return std::chrono::nanoseconds(FCurrentTime * 100) < elapsed + kPacingLead;
}

void TALVorbisDecompressor::SendData(size_t frames) {
  const size_t size = FFinalBuffer->Frames();
  FFinalBuffer->SetFrames(frames);
  FDataPumped = true;
  FOutputPin.SubmitBuffer(FFinalBuffer);
  {
    TSLWriteSection w(FComponentLock);
    FCurrentTime += static_cast<int64_t>(frames) * 10'000'000 / FAudioFormat.SampleRate();
  }
  // A receiver that kept the block keeps it unchanged: fill a fresh one.
  if (FFinalBuffer.use_count() > 1) {
    FFinalBuffer = IALAudioBuffer::Create(FFinalBuffer->Format(), size);
  } else {
    FFinalBuffer->SetFrames(size);
  }
}

}  // namespace qx
