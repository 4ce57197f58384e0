/*
 * Reads an Ogg file and sends its packets downstream as binary records, at most one per pump. Open
 * scans the whole file to count packets and rewinds; after that a clock tick, a master pump or an
 * external Pump call reaches IntPump, which takes the next packet from GenerateSoundFrame. Sample
 * positions here count packets, not audio frames. Stops that arise while pumping are only recorded
 * and handed to the UI thread, where MainIntStop tears everything down. FComponentLock guards the
 * shared state and is taken again by nested calls (TryStart, IntStart, Open), so it has to be
 * re-entrant.
 */
#include "TALOggPlayer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "MainThreadExecute.h"
#include "TALOggPacketReassembler.h"

namespace qx {

// Returns an empty string on success, otherwise a phrase that says what is wrong with the file.
// rate and channels are meaningful only on success.
std::string ReadVorbisHeader(const std::string& path, uint32_t& rate, uint16_t& channels) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::strerror(errno);
  // A page header (27 bytes), its segment table, and the 30-byte identification packet.
  uint8_t page[27 + 255 + 30];
  const size_t got = std::fread(page, 1, sizeof page, f);
  std::fclose(f);
  if (got < 27 || std::memcmp(page, "OggS", 4) != 0) return "it is not an Ogg file";
  // Byte 26 counts the segment table entries, so a page with one segment has a 28-byte header and
  // 58 bytes must have been read. Even with 255 entries the packet still ends inside the buffer.
  const size_t header = 27 + size_t{page[26]};
  if (got < header + 30) return "it is too short to hold a Vorbis stream";
  const uint8_t* id = page + header;
  if (id[0] != 1 || std::memcmp(id + 1, "vorbis", 6) != 0) return "it does not hold a Vorbis stream";
  channels = id[11];
  rate = uint32_t{id[12]} | uint32_t{id[13]} << 8 | uint32_t{id[14]} << 16 | uint32_t{id[15]} << 24;
  if (channels == 0 || rate == 0) return "its Vorbis header is damaged";
  return {};
}

namespace {
constexpr size_t kScanReadSize = 64 * 1024;
}  // namespace

// Moving one end of the segment past the other drags the other along, so start never exceeds stop:
// with a stop of 10, a start of 20 gives 20 to 20. Negative values become 0.
void TALAudioPlayerSegment::SetStartSample(int64_t v) {
  StartSample = v < 0 ? 0 : v;
  if (StopSample < StartSample) StopSample = StartSample;
}

void TALAudioPlayerSegment::SetStopSample(int64_t v) {
  StopSample = v < 0 ? 0 : v;
  if (StartSample > StopSample) StartSample = StopSample;
}

TALOggPlayer::TALOggPlayer(std::string name)
    : TSLComponent(std::move(name)),
      FOutputPin(this, "Output", TOWPinDataType::Binary,
                 [this](TOWPin&, TOWOperation& op) { return SourceDispatch(op); }) {}

// The clock goes before the lock is taken, because a tick in progress needs that lock to finish.
TALOggPlayer::~TALOggPlayer() {
  DisconnectPins();
  DropClock();
  TSLWriteSection w(FComponentLock);
  FreeOgg();
}

bool TALOggPlayer::Opened() const { return GetProperty(FOpened); }
int64_t TALOggPlayer::Length() const { return GetProperty(FLength); }
int64_t TALOggPlayer::StartSample() const { return GetProperty(FStartSample); }
int64_t TALOggPlayer::StopSample() const { return GetProperty(FStopSample); }
int64_t TALOggPlayer::CurrentSample() const { return GetProperty(FSample); }
int64_t TALOggPlayer::FrameDelay() const { return GetProperty(FFrameDelay); }

// Open copies and clamps the segment, so a change made while a file is open waits for the next
// opening.
void TALOggPlayer::SetPlaySegment(const TALAudioPlayerSegment& s) {
  TSLWriteSection w(FComponentLock);
  FPlaySegment = s;
}

// Call with the component lock held. Each part is checked separately, so this also cleans up after
// an Open that failed halfway, and a second call does nothing more.
void TALOggPlayer::FreeOgg() {
  if (FFileStream) {
    std::fclose(FFileStream);
    FFileStream = nullptr;
  }
  if (FStreamState) {
    ogg_stream_clear(FStreamState.get());
    FStreamState.reset();
  }
  if (FSyncState) {
    ogg_sync_clear(FSyncState.get());
    FSyncState.reset();
  }
  FOpened = false;
  FRunning = false;
}

// Reads the next piece of the file into libogg's own buffer. The result is -1 both at the end of
// the file and on a read error, never 0.
long TALOggPlayer::GetData(size_t size) {
  if (!FFileStream || !FSyncState) return -1;
  char* buffer = ogg_sync_buffer(FSyncState.get(), static_cast<long>(size));
  const size_t n = std::fread(buffer, 1, size, FFileStream);
  ogg_sync_wrote(FSyncState.get(), static_cast<long>(n));
  return n > 0 ? static_cast<long>(n) : -1;
}

bool TALOggPlayer::Open() {
  std::string name;
  {
    TSLWriteSection w(FComponentLock);
    if (FOpened) return true;
    FFirstRequest = true;
    name = FFileName;
    if (name.empty()) return false;
    FFileStream = std::fopen(name.c_str(), "rbe");
  }
  if (!FFileStream) {
    Error("Can't open file : " + name + " .", 0);
    return false;
  }
  std::string failure;
  {
    TSLWriteSection w(FComponentLock);
    FSyncState = std::make_unique<ogg_sync_state>();
    ogg_sync_init(FSyncState.get());
    FStreamState = std::make_unique<ogg_stream_state>();
    ogg_stream_init(FStreamState.get(), -1);
    FLength = 0;
    FSerialNo = -1;
    bool first = true;
    for (;;) {
      const int r = ogg_sync_pageout(FSyncState.get(), &FOggPage);
      if (r < 0) continue;  // bytes skipped to the next page boundary
      if (r == 0) {
        // The scan reads the whole file once: large reads, whatever the play-time size.
        if (GetData(kScanReadSize) > 0) continue;
        break;
      }
      if (first) {
        FSerialNo = ogg_page_serialno(&FOggPage);
        ogg_stream_reset_serialno(FStreamState.get(), FSerialNo);
        first = false;
      }
      // libogg refuses a page whose serial number differs from the first page's, so a file with a
      // second logical stream fails to open here.
      if (ogg_stream_pagein(FStreamState.get(), &FOggPage) == -1) {
        failure = "ogg_stream_pagein failed.";
        break;
      }
      int p;
      // A result of -1 marks a gap: it is not counted, but packets may follow it, so only 0 ends
      // the loop.
      while ((p = ogg_stream_packetout(FStreamState.get(), &FOggPacket)) != 0) {
        if (p == 1) ++FLength;
      }
    }
    // Without a single page this is no Ogg file; playing it would send empty blocks forever.
    if (failure.empty() && first) failure = "Not an Ogg file : " + name + " .";
    if (!failure.empty()) {
      FreeOgg();
    } else {
      // The scan left the file at its end and libogg full of old data. Seeking also clears the
      // end-of-file mark, and the stream reset keeps the serial number.
      std::fseek(FFileStream, 0, SEEK_SET);
      ogg_sync_reset(FSyncState.get());
      ogg_stream_reset(FStreamState.get());
      if (FPlaySegment.Enabled) {
        FStartSample = std::min(FPlaySegment.StartSample, FLength - 1);
        FStopSample = std::min(FPlaySegment.StopSample, FLength - 1);
      } else {
        FStartSample = 0;
        // -1 means no end position; IntPump then skips its end check.
        FStopSample = FStreaming ? -1 : FLength - 1;
      }
      ResetPosition();
      const double perSecond = double(FRate) / double(std::max(FBufferSize, 1));
      // The time one buffer of FBufferSize samples lasts at FRate: 48000 over 4800 is 10 per
      // second and gives 1000000. A rate of 0 gives 0, which IntStart replaces.
      FFrameDelay = perSecond > 0 ? static_cast<int64_t>(std::nearbyint(9999999.0 / perSecond)) : 0;
      FSample = FStartSample;
      FIsEndStop = false;
      FOpened = true;
    }
  }
  if (!failure.empty()) {
    Error(failure, 0);
    return false;
  }
  return true;
}

// Goes back to the start of the file and drops the packets and whole pages still queued, which
// would otherwise be sent before the rewound data.
void TALOggPlayer::ResetPosition() {
  if (!FFileStream) return;
  std::fseek(FFileStream, 0, SEEK_SET);
  while (ogg_stream_packetout(FStreamState.get(), &FOggPacket) != 0) {
  }
  while (ogg_sync_pageout(FSyncState.get(), &FOggPage) != 0) {
  }
}

void TALOggPlayer::Close() {
  Stop();
  DropClock();
  TSLWriteSection w(FComponentLock);
  FreeOgg();
}

void TALOggPlayer::SetEnabled(bool value) {
  SetProperty(FEnabled, value, [this, value] {
    if (value) {
      TryStart(false);
    } else {
      MainIntStop(true, true, false);
    }
  });
}

void TALOggPlayer::SetFileName(const std::string& name) {
  SetProperty(FFileName, name, [this] {
    if (!Enabled()) return;
    if (RestartOnNewFile()) {
      SetEnabled(false);
      SetEnabled(true);
    } else {
      IntStop(false, false, false);
      TryStart(false);
    }
  });
}

void TALOggPlayer::SetPaused(bool value) {
  if (value) {
    Pause();
  } else {
    Resume();
  }
}

void TALOggPlayer::Pause() {
  {
    TSLWriteSection w(FComponentLock);
    if (FPaused) return;
    FPaused = true;
    if (FEnabled) {
      TOWSLPauseOperation pause;
      FOutputPin.Notify(pause);
    }
  }
  DropClock();
}

void TALOggPlayer::Resume() {
  TSLWriteSection w(FComponentLock);
  if (!FPaused) return;
  FPaused = false;
  if (!FEnabled) return;
  TOWSLResumeOperation resume;
  FOutputPin.Notify(resume);
  if (FIsPump && FClockSource != TSLClockSource::csExternal) CreateClock();
  // Makes up for pumps that came during a start while paused; IntPump counted two packets for
  // each.
  for (; FPumpCounter > 0; --FPumpCounter) IntPump();
}

void TALOggPlayer::Pump() {
  TSLWriteSection w(FComponentLock);
  if (FClockSource == TSLClockSource::csExternal || FPaused) IntPump();
}

// Handles operations that come in at the output pin. Start, stop and stream queries are acted on
// and passed along; a master pump ends here.
bool TALOggPlayer::SourceDispatch(TOWOperation& op) {
  switch (op.Kind()) {
    case TOWOperationKind::StartSampleRate: {
      {
        TSLWriteSection w(FComponentLock);
        IntStart(false);
      }
      return FOutputPin.Notify(op);
    }
    case TOWOperationKind::Stop:
      IntStop(true, true, false);
      return FOutputPin.Notify(op);
    case TOWOperationKind::MasterPump: {
      auto* pump = op.As<TOWMasterPumpOperation>();
      MasterPump(pump->Pump, pump->ID);
      return false;
    }
    case TOWOperationKind::QueryStream:
      if (!Enabled() || FileName().empty()) {
        TOWIgnoreStreamOperation ignore;
        FOutputPin.Notify(ignore);
      }
      return FOutputPin.Notify(op);
    default:
      return FOutputPin.Notify(op);
  }
}

void TALOggPlayer::TryStart(bool optionalRestart) {
  TSLWriteSection w(FComponentLock);
  if (FClockSource == TSLClockSource::csExternal) {
    FIsPump = true;
    IntStart(optionalRestart);
    return;
  }
  // The request names this player as the pump. If another component has put itself in its place on
  // return, this player follows that one and needs no clock.
  TOWPumpRequestOperation request(this, FPumpPriority, TOWPumpType::ptSlave);
  FOutputPin.Notify(request);
  if (request.Pump == this) {
    FIsPump = true;
    IntStart(optionalRestart);
  } else {
    FIsPump = false;
    FMasterPump = request.Pump;
    // Lets IntPump count pumps that arrive during the start of a paused player.
    FInStartPump = true;
    IntStart(optionalRestart);
    FInStartPump = false;
  }
}

void TALOggPlayer::IntStart(bool optionalRestart) {
  if (Open() && (optionalRestart || !FRunning)) {
    TOWStartSampleRateOperation start(static_cast<uint32_t>(FRate));
    FOutputPin.Notify(start);
    if (FClockSource != TSLClockSource::csExternal && !FIsPump) {
      TOWStartPumpOperation startPump(FMasterPump);
      FOutputPin.Notify(startPump);
    }
  }
  if (FFrameDelay == 0) FFrameDelay = 10;
  if (FOpened && !FPaused && FIsPump && FClockSource != TSLClockSource::csExternal) CreateClock();
  FRunning = true;
}

void TALOggPlayer::CreateClock() {
  // A running clock is kept, so starting twice never leaves two clocks pumping.
  if (FClockGen) return;
  FClockGen = std::make_unique<TSLClockGenerator>();
  FClockGen->SetPeriod(FFrameDelay);
  FClockGen->OnTick = [this](uint64_t) {
    TSLWriteSection w(FComponentLock);
    if (!FPaused && FOpened) IntPump();
  };
  FClockGen->Start();
}

void TALOggPlayer::DropClock() {
  // Never called with the component lock held: a tick waiting for it would never end.
  std::unique_ptr<TSLClockGenerator> clock;
  {
    TSLWriteSection w(FComponentLock);
    clock = std::move(FClockGen);
  }
  if (clock) clock->Stop();
}

// Pumps once per operation: after a fresh open, IDs 7, 7, 8 send two packets. FFirstRequest lets
// the first one through even if its ID equals the last one seen.
void TALOggPlayer::MasterPump(TSLComponent* sender, uint64_t id) {
  TSLWriteSection w(FComponentLock);
  if (!FIsPump && sender == FMasterPump && (id != FLastOperationID || FFirstRequest)) IntPump();
  FLastOperationID = id;
  FFirstRequest = false;
}

void TALOggPlayer::IntPump() {
  TSLWriteSection w(FComponentLock);
  // After an end stop has been handed to the UI thread nothing more is sent, so a segment
  // never leaks packets past its end while the stop is on its way.
  if (!FEnabled || FIsEndStop) return;
  if (FPaused) {
    if (FInStartPump) FPumpCounter += 2;
    return;
  }
  TSLDataBufferRef block;
  if (FOpened && GenerateSoundFrame(block)) FOutputPin.SubmitBuffer(block);
  // FSample already points past the packet just sent, so the stop packet itself is still played:
  // with a segment of 0 to 4, the fifth packet makes it 5 and ends the pass.
  if (FStopSample != -1 && FSample > FStopSample) {
    if (FLoop) {
      FSample = FStartSample;
      ResetPosition();
    } else {
      FSample = FStopSample;
      IntStop(FRestartOnNewFile, true, true);
    }
  }
}

bool TALOggPlayer::GenerateSoundFrame(TSLDataBufferRef& block) {
  TSLWriteSection w(FComponentLock);
  // Without a connection nothing is read, so the position in the file stays put.
  if (!FOutputPin.IsConnected()) return false;
  if (!FEnabled) {
    block = ISLDataBuffer::Create(0);
    return true;
  }
  for (;;) {
    const int r = ogg_stream_packetout(FStreamState.get(), &FOggPacket);
    if (r == 1) {
      if (FOggPacket.e_o_s) {
        if (FLoop) {
          ResetPosition();
        } else {
          MainThreadExecute(this, true, [this] { DoStop(); });
        }
      }
      // The record takes a copy, since the packet's bytes lie in libogg's buffer, which later
      // pages may overwrite.
      block = MakeOggPacketRecord(FOggPacket);
      ++FSample;
      PublishProgress();
      return true;
    }
    if (r < 0) continue;  // a gap in the data
    int p;
    while ((p = ogg_sync_pageout(FSyncState.get(), &FOggPage)) != 1) {
      // 0 means libogg needs more bytes, while a negative result only skipped some. At the end of
      // the file an empty block goes out and FSample does not advance.
      if (p == 0 && GetData(static_cast<size_t>(std::max(FBufferSize, 1))) < 1) {
        block = ISLDataBuffer::Create(0);
        return true;
      }
    }
    if (ogg_stream_pagein(FStreamState.get(), &FOggPage) != 0) {
      block = ISLDataBuffer::Create(0);
      return true;
    }
  }
}

void TALOggPlayer::PublishProgress() {
  if (!OnProgress) return;
  // The positions are captured now because playback goes on before the handler runs; OnProgress is
  // tested again since it may have been cleared by then.
  MainThreadExecute(this, true, [this, s = FStartSample, e = FStopSample, c = FSample] {
    if (OnProgress) OnProgress(this, s, e, c);
  });
}

// Only records what kind of stop is wanted. IntPump calls this under the lock, possibly from a
// clock tick, where stopping the clock would wait for that very tick.
void TALOggPlayer::IntStop(bool sendStop, bool destroyClock, bool endStop) {
  TSLWriteSection w(FComponentLock);
  if (!FOpened) return;
  FRequestSendStop = sendStop;
  FRequestDestroyTimer = destroyClock;
  FIsEndStop = endStop;
  MainThreadExecute(this, true, [this] { DoStop(); });
}

void TALOggPlayer::DoStop() {
  bool send, destroy, end;
  {
    TSLReadSection r(FComponentLock);
    send = FRequestSendStop;
    destroy = FRequestDestroyTimer;
    end = FIsEndStop;
  }
  // Called with the component lock released, because MainIntStop may have to stop the clock.
  MainIntStop(send, destroy, end);
  if (end) {
    TSLWriteSection w(FComponentLock);
    FEnabled = false;  // without the change action: the stop has been done
    FIsEndStop = false;
  }
}

// Runs the stop in a fixed order: handler, clock, downstream, then the file. The component lock is
// not held during the first three.
void TALOggPlayer::MainIntStop(bool sendStop, bool destroyClock, bool endStop) {
  TSLWriteSection s(FStopLock);
  {
    TSLWriteSection w(FComponentLock);
    // An OnStop handler that closes the player comes back here: one stop is enough.
    if (!FOpened || FStopping) return;
    FFirstRequest = true;
    FStopping = true;
  }
  if (OnStop) OnStop(this);
  // A clock that is kept goes on ticking, but its ticks do nothing until a file is open again.
  if (destroyClock) DropClock();
  if (sendStop) {
    if (endStop) {
      FOutputPin.EndStop();
    } else {
      FOutputPin.Stop();
    }
  }
  TSLWriteSection w(FComponentLock);
  FreeOgg();
  FStopping = false;
}

}  // namespace qx
