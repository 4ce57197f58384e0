#pragma once

#include <ogg/ogg.h>

#include <cstdio>
#include <memory>
#include <string>

#include "TALOggPacketReassembler.h"
#include "TOWSyncQueue.h"
#include "TOWPin.h"
#include "TSLComponent.h"

namespace qx {

// Ogg file writer: packet records in (binary pin), one Ogg logical stream per file out.
//
// A file holds exactly one Vorbis stream. When FileName changes during a recording the
// writer asks the encoder upstream to restart: the encoder finishes the old stream (its
// remaining packets and the end-of-stream packet go into the old file) and begins a new
// one, whose first packet (beginning of stream) makes the writer close the old file and
// create the new. Close() likewise lets the encoder finish the stream into the file first.
class TALOggLogger : public TSLComponent {
 public:
  explicit TALOggLogger(std::string name = "OggLogger");
  ~TALOggLogger() override;

  TOWSinkPin& InputPin() { return FInputPin; }
  std::string FileName() const { return GetProperty(FFileName); }
  void SetFileName(const std::string& name) { SetProperty(FFileName, name); }
  bool Enabled() const { return GetProperty(FEnabled); }
  void SetEnabled(bool value) { SetProperty(FEnabled, value); }

  // [ui-thread] Ends the file being written (the encoder finishes its stream into it).
  void Close();
  // Pushes written pages to the operating system.
  void Flush();
  bool Started() const;

 protected:
  bool SinkDispatch(TOWOperation& op);
  bool IntAudioDispatch(TOWOperation& op, bool inSync);
  void BeginAudio();
  void EndAudio();
  void RenderData(const ISLDataBuffer& block);

 private:
  void IntBeginAudio();
  void IntEndAudio();
  void WritePacket(ogg_packet& packet);
  void WritePage(const ogg_page& page);

  TOWSinkPin FInputPin;
  std::string FFileName;
  bool FEnabled = true;
  std::string FCurrentFileName;
  std::FILE* FFileStream = nullptr;
  std::unique_ptr<ogg_stream_state> FStreamState;
  TALOggPacketReassembler FReassembler;
  uint32_t FNumSamplesProcessed = 0;
  uint32_t FRate = 0;              // the stream's sample rate, from its first packet
  int64_t FFlushedGranule = 0;
  uint64_t FPagesEnd = 0;  // bytes of whole pages in the file     // where the last page ended that was handed over
  TOWSyncQueue FAudioSyncQueue;
  bool FAudioStarted = false;
  bool FRestartRequested = false;
};

}  // namespace qx
