#pragma once

#include <vorbis/codec.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TOWSyncQueue.h"
#include "TOWPin.h"
#include "TSLThreadedFilter.h"

namespace qx {

struct TALOggCommentItem {
  std::string Name;
  std::string Text;  // may hold %R %C %B %Q %% placeholders
  bool operator==(const TALOggCommentItem&) const = default;
};

// Vorbis encoder: PCM buffers in, one packet record per Vorbis packet out (binary pin).
//
// Every operation passes through one FIFO so order is kept even while work is handed to
// the UI thread (a restart requested from the capture thread runs there). When its stream
// ends (stop, restart, or a downstream writer closing its file) the encoder signals end of
// stream to the library and sends every packet the library still holds, the last one
// marked end-of-stream, so the file ends cleanly with every sample recorded.
class TALVorbisCompressor : public TSLThreadedFilter {
 public:
  explicit TALVorbisCompressor(std::string name = "VorbisCompressor");
  ~TALVorbisCompressor() override;

  TOWSinkPin& InputPin() { return FInputPin; }
  TOWSourcePin& OutputPin() { return FOutputPin; }

  double Quality() const { return GetProperty(FQuality); }
  // Takes effect at the next stream start.
  void SetQuality(double q) { SetProperty(FQuality, q); }
  std::vector<TALOggCommentItem> Comments() const { return GetProperty(FComments); }
  void SetComments(const std::vector<TALOggCommentItem>& items) { SetProperty(FComments, items); }

  // Expands the placeholders of a comment text for a stream of `format`.
  static std::string PopulateComment(const std::string& text, const TALWaveFormatExtensible& format,
                                     double quality);
  bool SetUp() const;

 protected:
  bool SinkDispatch(TOWOperation& op);
  bool SourceDispatch(TOWOperation& op);
  bool IntAudioDispatch(TOWOperation& op, bool inSync);
  void AudioStreamStart(const std::optional<TALWaveFormatExtensible>& format);
  void StreamStop() override;
  bool RenderAudio(IALAudioBuffer& buffer) override;

 private:
  void SendPackets();
  void Release();

  TOWSinkPin FInputPin;
  TOWSourcePin FOutputPin;
  double FQuality = 0.1;
  std::vector<TALOggCommentItem> FComments;
  TALWaveFormatExtensible FFormat;
  std::unique_ptr<vorbis_info> FInfo;
  std::unique_ptr<vorbis_dsp_state> FDSPState;
  std::unique_ptr<vorbis_block> FBlock;
  TOWSyncQueue FAudioSyncQueue;
  bool FStarted = false;
};

}  // namespace qx
