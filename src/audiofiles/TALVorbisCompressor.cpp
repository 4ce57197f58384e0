/*
 * Encodes incoming audio buffers with libvorbis and sends the resulting packets downstream as
 * binary records. Operations from the input pin, and the restart and internal stop requests from
 * the output pin, go through FAudioSyncQueue to IntAudioDispatch, which starts, feeds or ends the
 * stream. A start sends the three header packets before any audio packet, and a stop drains the
 * encoder before freeing it. A non-null FInfo means that an encoder exists, and FInfo, FDSPState
 * and FBlock are set and reset together.
 */
#include "TALVorbisCompressor.h"

#include <vorbis/vorbisenc.h>

#include <cfenv>
#include <cmath>
#include <charconv>
#include <clocale>
#include <cstring>

#include "SampleCodec.h"
#include "TALOggPacketReassembler.h"

namespace qx {

TALVorbisCompressor::TALVorbisCompressor(std::string name)
    : TSLThreadedFilter(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Audio,
                [this](TOWPin&, TOWOperation& op) { return SinkDispatch(op); }),
      FOutputPin(this, "Output", TOWPinDataType::Binary,
                 [this](TOWPin&, TOWOperation& op) { return SourceDispatch(op); }),
      FAudioSyncQueue(this, FInputLock,
                      [this](TOWOperation& op, bool inSync) { return IntAudioDispatch(op, inSync); }) {}

TALVorbisCompressor::~TALVorbisCompressor() {
  BeforeDestruction();
  TSLWriteSection w(FInputLock);
  // Release only frees the encoder state; draining the remaining packets is the work of
  // StreamStop.
  Release();
}

bool TALVorbisCompressor::SetUp() const {
  TSLReadSection r(FComponentLock);
  return FInfo != nullptr;
}

// Copies the text and expands each percent code, in either letter case. At 44100 Hz and quality
// 0.1, "%R Hz, q%Q" gives "44100 Hz, q0.1".
std::string TALVorbisCompressor::PopulateComment(const std::string& text,
                                                 const TALWaveFormatExtensible& format,
                                                 double quality) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A lone percent sign at the end of the text is dropped.
    if (++i >= text.size()) break;
    switch (text[i]) {
      case '%':
        out += '%';
        break;
      case 'b':
      case 'B':
        out += std::to_string(format.ValidBitsPerSample());
        break;
      case 'c':
      case 'C':
        out += std::to_string(format.Channels());
        break;
      case 'r':
      case 'R':
        out += std::to_string(format.SampleRate());
        break;
      case 'q':
      case 'Q': {
        char buf[32];
        // to_chars ignores the locale and writes the shortest form that reads back as the same
        // double, so the dot is swapped for the locale's separator below: 0.1 becomes "0,1" where
        // that is a comma.
        auto res = std::to_chars(buf, buf + sizeof buf, quality);
        std::string q(buf, res.ptr);
        const char* sep = std::localeconv()->decimal_point;
        if (sep && *sep && std::strcmp(sep, ".") != 0) {
          if (auto dot = q.find('.'); dot != std::string::npos) q.replace(dot, 1, sep);
        }
        out += q;
        break;
      }
      // An unknown code vanishes together with its percent sign.
      default:
        break;
    }
  }
  return out;
}

bool TALVorbisCompressor::SinkDispatch(TOWOperation& op) {
  FAudioSyncQueue.Deliver(op);
  return false;
}

bool TALVorbisCompressor::SourceDispatch(TOWOperation& op) {
  switch (op.Kind()) {
    // These two change the encoder's state, so they join the same queue as the audio instead of
    // travelling upstream.
    case TOWOperationKind::OggRestart:
    case TOWOperationKind::InternalStop:
      return SinkDispatch(op);
    case TOWOperationKind::QueryStream:
      if (!FInputPin.IsConnected()) {
        TOWIgnoreStreamOperation ignore;
        return FOutputPin.Notify(ignore);
      }
      return FInputPin.Notify(op);
    default:
      return FInputPin.Notify(op);
  }
}

bool TALVorbisCompressor::IntAudioDispatch(TOWOperation& op, bool inSync) {
  TSLWriteSection w(FInputLock);
  switch (op.Kind()) {
    case TOWOperationKind::StartWave: {
      // Must go out before AudioStreamStart, which already submits the header packets.
      TOWStartSampleRateOperation start(0);
      FOutputPin.Notify(start);
      FStarted = true;
      AudioStreamStart(op.As<TOWStartWaveOperation>()->Format);
      return true;
    }
    case TOWOperationKind::Stop:
      StreamStop();
      FOutputPin.Stop();
      return true;
    case TOWOperationKind::SuppliedBuffer:
      if (FStarted) BufferOperation(op);
      return true;
    case TOWOperationKind::InternalStop:
      // The file writer is closing its file: finish the stream into it.
      StreamStop();
      return true;
    case TOWOperationKind::VorbisRestart:
      StreamStop();
      // Without a format, the one stored by the last start is used again.
      AudioStreamStart(std::nullopt);
      return true;
    case TOWOperationKind::OggRestart:
      if (inSync) {
        StreamStop();
        AudioStreamStart(std::nullopt);
      } else {
        // Out of sync, the restart is not done here: a VorbisRestart is deferred through the queue
        // and does the same stop and start when it is delivered.
        const TALVorbisRestartOperation restart;
        FAudioSyncQueue.Defer({&restart});
      }
      return true;
    default:
      return true;
  }
}

void TALVorbisCompressor::AudioStreamStart(const std::optional<TALWaveFormatExtensible>& format) {
  TSLThreadedFilter::StreamStart();
  TALWaveFormatExtensible f;
  double quality;
  std::vector<TALOggCommentItem> comments;
  {
    // Takes one consistent snapshot, so a property changed during the set-up cannot mix old and
    // new values.
    TSLWriteSection w(FComponentLock);
    if (format) FFormat = *format;
    f = FFormat;
    quality = FQuality;
    comments = FComments;
  }
  // The format is stored even when disabled, so a later restart can use it. An encoder that
  // already exists is left running.
  if (!Enabled() || FInfo) return;

  auto info = std::make_unique<vorbis_info>();
  vorbis_info_init(info.get());
  const int rc = vorbis_encode_init_vbr(info.get(), f.Channels(), static_cast<long>(f.SampleRate()),
                                        static_cast<float>(quality));
  // FInfo stays null on failure, so RenderAudio discards the buffers that follow.
  if (rc != 0) {
    vorbis_info_clear(info.get());
    char text[160];
    std::snprintf(text, sizeof text,
                  "The Vorbis encoder refuses %u Hz, %u channels at quality %g.", f.SampleRate(),
                  f.Channels(), quality);
    Error(text, static_cast<uint32_t>(rc));
    return;
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  for (const auto& item : comments) {
    const std::string value = PopulateComment(item.Text, f, quality);
    vorbis_comment_add_tag(&vc, item.Name.c_str(), value.c_str());
  }
  auto dsp = std::make_unique<vorbis_dsp_state>();
  auto block = std::make_unique<vorbis_block>();
  if (vorbis_analysis_init(dsp.get(), info.get()) != 0) {
    vorbis_comment_clear(&vc);
    vorbis_info_clear(info.get());
    Error("The Vorbis encoder could not be set up.", 0);
    return;
  }
  vorbis_block_init(dsp.get(), block.get());
  ogg_packet id, comment, setup;
  vorbis_analysis_headerout(dsp.get(), &vc, &id, &comment, &setup);
  {
    // Published only once every step has succeeded, so the members never hold a half-built
    // encoder.
    TSLWriteSection w(FComponentLock);
    FInfo = std::move(info);
    FDSPState = std::move(dsp);
    FBlock = std::move(block);
  }
  // The records are copies: the library may reuse the header buffers once vc is cleared.
  auto r1 = MakeOggPacketRecord(id), r2 = MakeOggPacketRecord(comment),
       r3 = MakeOggPacketRecord(setup);
  vorbis_comment_clear(&vc);
  // A Vorbis decoder needs the headers in this order: identification, comment, setup.
  FOutputPin.SubmitBuffer(r1);
  FOutputPin.SubmitBuffer(r2);
  FOutputPin.SubmitBuffer(r3);
}

void TALVorbisCompressor::StreamStop() {
  TSLThreadedFilter::StreamStop();
  // Held until the last packets are out and the encoder is released.
  TSLWriteSection out(FOutputLock);
  if (FInfo) {
    // End of stream: the library hands out what it still holds, the last packet marked.
    vorbis_analysis_wrote(FDSPState.get(), 0);
    SendPackets();
  }
  Release();
}

void TALVorbisCompressor::Release() {
  TSLWriteSection w(FComponentLock);
  // Makes a repeated call harmless, for example a stop followed by destruction.
  if (!FInfo) return;
  // Cleared in reverse order of set-up, because the block refers to the DSP state and that refers
  // to the info.
  vorbis_block_clear(FBlock.get());
  vorbis_dsp_clear(FDSPState.get());
  vorbis_info_clear(FInfo.get());
  FBlock.reset();
  FDSPState.reset();
  FInfo.reset();
}

void TALVorbisCompressor::SendPackets() {
  // One write may complete no block or several, so both loops run until the library has nothing
  // more to give.
  while (vorbis_analysis_blockout(FDSPState.get(), FBlock.get()) == 1) {
    // No packet is taken here, since the block goes through the bitrate manager, which hands the
    // packets out below.
    vorbis_analysis(FBlock.get(), nullptr);
    vorbis_bitrate_addblock(FBlock.get());
    ogg_packet packet;
    while (vorbis_bitrate_flushpacket(FDSPState.get(), &packet)) {
      FOutputPin.SubmitBuffer(MakeOggPacketRecord(packet));
    }
  }
}

bool TALVorbisCompressor::RenderAudio(IALAudioBuffer& buffer) {
  if (!FInfo || !FOutputPin.IsConnected()) return true;
  try {
    const unsigned align = FFormat.BlockAlign(), bytes = FFormat.BytesPerSample(), layout = FFormat.SampleLayout();
    const size_t frames = align ? buffer.ByteSize() / align : 0;
    if (frames == 0) return true;  // an empty buffer is not the end of the stream here
    float** channels = vorbis_analysis_buffer(FDSPState.get(), static_cast<int>(frames));
    const unsigned nch = FFormat.Channels();
    constexpr float kScale = 1.0f / 2147483648.0f;
    for (unsigned c = 0; c < nch; ++c) {
      // Splits interleaved frames into one array per channel. For 16-bit stereo, channel 1 starts
      // at byte 2 and advances 4 bytes a frame.
      const uint8_t* p = buffer.Read() + c * bytes;
      float* dst = channels[c];
      if (layout == sample::kFloat32) {
        // Taken unclipped: Vorbis carries levels above full scale.
        for (size_t f = 0; f < frames; ++f, p += align) {
          std::memcpy(&dst[f], p, 4);
          // A NaN or infinity becomes silence before it can reach the encoder's analysis.
          if (!std::isfinite(dst[f])) dst[f] = 0;
        }
      } else {
        for (size_t f = 0; f < frames; ++f, p += align) {
          // Scales by 2^-31, so -2147483648 becomes -1.0.
          dst[f] = static_cast<float>(sample::DecodeNormalized(p, bytes)) * kScale;
        }
      }
    }
    vorbis_analysis_wrote(FDSPState.get(), static_cast<int>(frames));
    SendPackets();
  } catch (...) {
    // The encoder is dropped without draining, and later buffers are ignored until a new start
    // builds another.
    Release();
    throw;
  }
  return true;
}

}  // namespace qx
