#include "TALOggLogger.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <random>

#include "MainThreadExecute.h"

namespace qx {

namespace {

int NewSerial() {
  static std::mt19937 rng(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  static std::mutex m;
  std::lock_guard l(m);
  return static_cast<int>(rng() % 1'000'000);
}

}  // namespace

TALOggLogger::TALOggLogger(std::string name)
    : TSLComponent(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Binary,
                [this](TOWPin&, TOWOperation& op) { return SinkDispatch(op); }),
      FAudioSyncQueue(this, FComponentLock,
                      [this](TOWOperation& op, bool inSync) { return IntAudioDispatch(op, inSync); }) {}

TALOggLogger::~TALOggLogger() {
  DisconnectPins();
  TSLWriteSection w(FComponentLock);
  IntEndAudio();
}

bool TALOggLogger::Started() const {
  TSLReadSection r(FComponentLock);
  return FAudioStarted;
}

bool TALOggLogger::SinkDispatch(TOWOperation& op) {
  TSLWriteSection w(FComponentLock);
  if (FAudioStarted && !FRestartRequested && FCurrentFileName != FFileName) {
    // A new name mid-recording: the encoder finishes this stream and starts the next,
    // whose first packet switches the file.
    FRestartRequested = true;
    TALOggRestartOperation restart;
    FInputPin.Notify(restart);
  }
  FAudioSyncQueue.Deliver(op);
  return false;
}

bool TALOggLogger::IntAudioDispatch(TOWOperation& op, bool inSync) {
  switch (op.Kind()) {
    case TOWOperationKind::StartSampleRate:
      IntBeginAudio();
      return true;
    case TOWOperationKind::InternalStop:
    case TOWOperationKind::Stop:
      IntEndAudio();
      return true;
    case TOWOperationKind::SuppliedBuffer: {
      if (!FEnabled) return true;
      auto* data = op.As<TOWSuppliedBufferOperation>()->Data.get();
      if (!data) return true;
      if (!FAudioStarted) {
        if (inSync) {
          IntBeginAudio();
        } else {
          // Created on the UI thread; this block waits behind the start, not dropped.
          const TOWStartSampleRateOperation start(0);
          FAudioSyncQueue.Defer({&start, &op});
          return true;
        }
      }
      RenderData(*data);
      return true;
    }
    default:
      return true;
  }
}

void TALOggLogger::IntBeginAudio() {
  FAudioStarted = true;
  BeginAudio();
}

void TALOggLogger::IntEndAudio() {
  if (!FAudioStarted) return;
  FAudioStarted = false;
  EndAudio();
}

void TALOggLogger::BeginAudio() {
  if (FStreamState) EndAudio();
  FCurrentFileName = FFileName;
  FRestartRequested = false;
  FReassembler.Reset();
  FNumSamplesProcessed = 0;
  if (!FCurrentFileName.empty()) {
    FFileStream = std::fopen(FCurrentFileName.c_str(), "wbe");
    if (!FFileStream) {
      const int err = errno;
      Error("Cannot create " + FCurrentFileName + ".", static_cast<uint32_t>(err));
      return;
    }
    // Pages go to the system as they are made (a few a second), so a refused write is seen
    // at the page it hits and the file can end after the last whole page.
    std::setvbuf(FFileStream, nullptr, _IONBF, 0);
    FPagesEnd = 0;
  }
  FStreamState = std::make_unique<ogg_stream_state>();
  ogg_stream_init(FStreamState.get(), NewSerial());
}

void TALOggLogger::EndAudio() {
  if (!FStreamState) return;
  ogg_page page;
  while (ogg_stream_flush(FStreamState.get(), &page)) WritePage(page);
  if (FFileStream) {
    std::fclose(FFileStream);
    FFileStream = nullptr;
  }
  ogg_stream_clear(FStreamState.get());
  FStreamState.reset();
  FAudioStarted = false;
}

void TALOggLogger::RenderData(const ISLDataBuffer& block) {
  if (!FStreamState) return;
  const bool ok = FReassembler.Feed(block, [this](ogg_packet& p) { WritePacket(p); });
  if (!ok) {
    IntEndAudio();
    Error("Malformed Ogg packet record for " + FCurrentFileName + ".", 0);
  }
}

void TALOggLogger::WritePacket(ogg_packet& record) {
  // A copy: beginning a file resets the reassembler that owns `record` (not its data).
  ogg_packet packet = record;
  if (packet.b_o_s && FNumSamplesProcessed > 0) {
    // The encoder began a new stream: it belongs in a file of its own.
    EndAudio();
    IntBeginAudio();
    if (!FStreamState) return;
  }
  if (!FStreamState) return;
  // The identification header (the first packet) tells the stream's sample rate.
  if (FNumSamplesProcessed == 0 && packet.bytes >= 16) {
    const unsigned char* b = packet.packet;
    FRate = uint32_t{b[12]} | uint32_t{b[13]} << 8 | uint32_t{b[14]} << 16 | uint32_t{b[15]} << 24;
    FFlushedGranule = 0;
  }
  ogg_stream_packetin(FStreamState.get(), &packet);
  ogg_page page;
  // A page ends at least once a second of audio and goes to the system at once: a process
  // killed mid-recording loses no more than that (libogg alone may hold a quiet stream's
  // packets for many seconds).
  const bool due = FRate > 0 && packet.granulepos > 0 && packet.granulepos - FFlushedGranule >= FRate;
  if (due) {
    while (ogg_stream_flush(FStreamState.get(), &page)) WritePage(page);
    FFlushedGranule = packet.granulepos;
  }
  while (ogg_stream_pageout(FStreamState.get(), &page)) {
    WritePage(page);
    if (ogg_page_eos(&page)) break;
  }
  // Vorbis requires the headers to end their page before the first audio packet; decoders
  // misplace the stream's start (and lose samples) when audio shares the header page.
  if (FNumSamplesProcessed == 2) {
    while (ogg_stream_flush(FStreamState.get(), &page)) WritePage(page);
  }
  ++FNumSamplesProcessed;
}

void TALOggLogger::WritePage(const ogg_page& page) {
  if (!FFileStream) return;
  if (std::fwrite(page.header, 1, static_cast<size_t>(page.header_len), FFileStream) !=
          static_cast<size_t>(page.header_len) ||
      std::fwrite(page.body, 1, static_cast<size_t>(page.body_len), FFileStream) !=
          static_cast<size_t>(page.body_len)) {
    const int err = errno;
    std::fclose(FFileStream);
    FFileStream = nullptr;
    // The part of a page that reached the disk goes: the file ends after its last whole page.
    [[maybe_unused]] const int rc = ::truncate(FCurrentFileName.c_str(), static_cast<off_t>(FPagesEnd));
    Error("Can't write file : " + FCurrentFileName + " .\n" + std::strerror(err), static_cast<uint32_t>(err));
    return;
  }
  FPagesEnd += static_cast<uint64_t>(page.header_len) + static_cast<uint64_t>(page.body_len);
}

void TALOggLogger::Close() {
  {
    TSLReadSection r(FComponentLock);
    if (!FAudioStarted) return;
  }
  // The encoder upstream finishes its stream into this file first.
  TSLInternalStopOperation finish;
  FInputPin.Notify(finish);
  TSLWriteSection w(FComponentLock);
  IntEndAudio();
}

void TALOggLogger::Flush() {
  TSLWriteSection w(FComponentLock);
  if (FFileStream) std::fflush(FFileStream);
}

}  // namespace qx
