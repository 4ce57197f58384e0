#include "IALFileDecoder.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace qx {
namespace {

// FFmpeg's log: its lines must not reach the terminal ("[mp3float @ 0x55...] ..."); the
// first error (else warning) logged while a file is opened becomes part of the one message
// that says why it could not be. What it logs while decoding is dropped: a damaged frame is
// skipped and playback goes on.
//
// No thread_local here: this module is loaded with dlopen, and its dynamic TLS block upsets
// LeakSanitizer's scan at exit. One open at a time captures, named by its thread.
struct TLogCapture {
  std::string error, warning;
};
std::mutex gOpenMutex;     // one open capturing at a time
std::mutex gCaptureMutex;  // guards the two below against the callback
TLogCapture* gCapture = nullptr;
std::thread::id gCaptureThread;

void LogLine(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  std::lock_guard lock(gCaptureMutex);
  if (!gCapture || std::this_thread::get_id() != gCaptureThread) return;
  std::string& into = level <= AV_LOG_ERROR ? gCapture->error : gCapture->warning;
  if (!into.empty()) return;
  char line[512];
  int prefix = 0;
  av_log_format_line2(nullptr, level, format, args, line, sizeof line, &prefix);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The object's kind ("mp3"), never its address.
  const AVClass* cls = object ? *static_cast<AVClass* const*>(object) : nullptr;
  if (cls && cls->item_name) text = std::string(cls->item_name(object)) + ": " + text;
  into = text;
}

// Files through FFmpeg: demuxing, decoding, and conversion to interleaved integer samples.
//
// The width handed out is the file's own where the file holds integer PCM (8, 16, 24 bits
// packed in three bytes, 32), 32-bit float for lossless floating-point files (32/64-bit
// float WAV, AIFF ...: levels above full scale kept), and 16 bits for lossy codecs, whose decoders work in float but carry no
// more than that. More channels than the caller wants are mixed down to stereo by FFmpeg's
// standard matrix (centre and surrounds at -3 dB, LFE left out). When asked for another
// rate, the whole stream goes through one resampler and is flushed at the end, so the result
// starts with the input (no lead of silence) and is round(frames x ratio) frames long.
class TALFFmpegDecoder final : public IALFileDecoder {
 public:
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  AVSampleFormat outFormat = AV_SAMPLE_FMT_S16;
  bool pack24 = false;  // S32 from the converter, handed out as packed 24-bit
  int wideValidBits = 0;  // a WAV's integer samples in 32-bit words with fewer valid bits
  Format format;
  std::vector<uint8_t> wide;  // the converter's S32 output before packing
  int64_t nextSample = 0;  // of the next frame the decoder hands out
  int64_t skipTo = -1;     // after a seek: drop samples before this one
  bool eof = false;
  // Resampling: output frames handed out and input frames taken since `base` (the start or
  // the last seek), so that the end can be made exactly round(input x ratio).
  bool resampling = false, flushed = false;
  int64_t base = 0, inSinceBase = 0, outSinceBase = 0;

  ~TALFFmpegDecoder() override {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
  }

  static std::string Text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
  }

  std::string Open(const std::string& path, const Request& request, int64_t& samples,
                   Format& out) override {
    TLogCapture log;
    std::lock_guard open(gOpenMutex);
    {
      std::lock_guard lock(gCaptureMutex);
      gCapture = &log;
      gCaptureThread = std::this_thread::get_id();
    }
    std::string why = OpenLogged(path, request, samples, out);
    {
      std::lock_guard lock(gCaptureMutex);
      gCapture = nullptr;
    }
    if (why.empty()) return why;
    // A file named as WAV that is not one: said so, not what FFmpeg's guess made of its bytes.
    if (NamedWav(path) && !HasWavHeader(path)) return "it is not a WAV file (it has no RIFF WAVE header)";
    const std::string& said = log.error.empty() ? log.warning : log.error;
    return said.empty() ? why : why + "; " + said;
  }

  // The valid bits of a WAV whose integer samples sit in 32-bit words with fewer bits that
  // count (an extensible header: 24 in 32, left-aligned), else 0. FFmpeg takes such a file
  // for 24-bit float and decodes noise; as 32-bit integers its samples are exact.
  static int ValidBitsInWideWords(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return 0;
    uint8_t head[12] = {};
    int valid = 0;
    if (std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head + 8, "WAVE", 4) == 0) {
      // The chunks before the samples: at most a few, in the first megabyte.
      for (int k = 0; k < 64 && std::ftell(f) < (1 << 20); ++k) {
        uint8_t chunk[8];
        if (std::fread(chunk, 1, sizeof chunk, f) != sizeof chunk) break;
        const uint32_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<uint32_t>(chunk[7]) << 24;
        if (std::memcmp(chunk, "data", 4) == 0) break;
        if (std::memcmp(chunk, "fmt ", 4) != 0) {
          if (std::fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) break;
          continue;
        }
        uint8_t fmt[40] = {};
        if (size < sizeof fmt || std::fread(fmt, 1, sizeof fmt, f) != sizeof fmt) break;
        const auto u16 = [&](int at) { return fmt[at] | fmt[at + 1] << 8; };
        // Extensible, 32-bit words, integer PCM (the sub-format GUID's first field is 1).
        if (u16(0) == 0xFFFE && u16(14) == 32 && u16(18) > 0 && u16(18) < 32 && u16(24) == 1 && u16(26) == 0) {
          valid = u16(18);
        }
        break;
      }
    }
    std::fclose(f);
    return valid;
  }

  static bool NamedWav(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = path.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".wav" || ext == ".wave";
  }
  static bool HasWavHeader(const std::string& path) {
    char head[12] = {};
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return false;
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const std::string riff(head, 4), wave(head + 8, 4);
    return got == sizeof head && (riff == "RIFF" || riff == "RF64" || riff == "BW64") && wave == "WAVE";
  }

  // The width handed out for the decoder's sample format (see the class comment).
  void ChooseWidth(uint16_t& bits, bool& isFloat) {
    const AVCodecDescriptor* desc = avcodec_descriptor_get(codec->codec_id);
    const bool lossless = desc && (desc->props & AV_CODEC_PROP_LOSSLESS);
    pack24 = false;
    isFloat = false;
    switch (av_get_packed_sample_fmt(codec->sample_fmt)) {
      case AV_SAMPLE_FMT_U8:
        outFormat = AV_SAMPLE_FMT_U8;
        bits = 8;
        return;
      case AV_SAMPLE_FMT_S16:
        outFormat = AV_SAMPLE_FMT_S16;
        bits = 16;
        return;
      case AV_SAMPLE_FMT_S32:
        // 24-bit samples arrive left-aligned in 32-bit words: handed out as the three bytes
        // that carry them.
        outFormat = AV_SAMPLE_FMT_S32;
        pack24 = (codec->bits_per_raw_sample > 0 && codec->bits_per_raw_sample <= 24) ||
                 (wideValidBits > 0 && wideValidBits <= 24);
        bits = pack24 ? 24 : 32;
        return;
      case AV_SAMPLE_FMT_FLT:
      case AV_SAMPLE_FMT_DBL:
        isFloat = lossless;
        outFormat = lossless ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
        bits = lossless ? 32 : 16;
        return;
      default:  // 64-bit integer
        outFormat = lossless ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16;
        bits = lossless ? 32 : 16;
        return;
    }
  }

  std::string OpenLogged(const std::string& path, const Request& request, int64_t& samples,
                         Format& out) {
    int err = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
    if (err < 0) return "not an audio file that can be decoded: " + Text(err);
    if ((err = avformat_find_stream_info(fmt, nullptr)) < 0) {
      return "not an audio file that can be decoded: " + Text(err);
    }
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return "no audio stream";
    AVStream* s = fmt->streams[stream];
    wideValidBits = std::strcmp(fmt->iformat->name, "wav") == 0 ? ValidBitsInWideWords(path) : 0;
    if (wideValidBits > 0) {
      s->codecpar->codec_id = AV_CODEC_ID_PCM_S32LE;
      s->codecpar->bits_per_coded_sample = 32;
      s->codecpar->bits_per_raw_sample = wideValidBits;
    }
    const AVCodec* dec = avcodec_find_decoder(s->codecpar->codec_id);
    if (!dec) return "no decoder for this audio format";
    codec = avcodec_alloc_context3(dec);
    avcodec_parameters_to_context(codec, s->codecpar);
    // Codecs that decode frames in parallel (FLAC, ...) use every core: a render is otherwise
    // held to one core's decoding speed while the rest of the chain waits for it.
    codec->thread_count = 0;
    codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if ((err = avcodec_open2(codec, dec, nullptr)) < 0) return Text(err);
    const int channels = codec->ch_layout.nb_channels;
    if (codec->sample_rate <= 0 || channels < 1 || channels > 32) return "unsupported channel layout";
    uint16_t bits = 16;
    bool isFloat = false;
    ChooseWidth(bits, isFloat);

    // A layout the file does not name (a WAV without a channel mask) is taken as the usual
    // one for its channel count, which is what the downmix needs to know.
    AVChannelLayout inLayout{}, outLayout{};
    if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&inLayout, channels);
    } else {
      av_channel_layout_copy(&inLayout, &codec->ch_layout);
    }
    const bool downmix = channels > std::max<int>(request.maxChannels, 1);
    if (downmix) {
      av_channel_layout_default(&outLayout, 2);
    } else {
      av_channel_layout_copy(&outLayout, &inLayout);
    }
    const int outChannels = outLayout.nb_channels;
    const uint32_t mask =
        outChannels == 1   ? 1u
        : outChannels == 2 ? 3u
                           : static_cast<uint32_t>(outLayout.order == AV_CHANNEL_ORDER_NATIVE ? outLayout.u.mask : 0);
    const int outRate = request.rate > 0 ? static_cast<int>(request.rate) : codec->sample_rate;
    resampling = outRate != codec->sample_rate;
    if (bits == 8 && (downmix || resampling)) {
      // Mixed or resampled, 8-bit samples have more than 8 bits of detail.
      outFormat = AV_SAMPLE_FMT_S16;
      bits = 16;
    }
    format = {static_cast<uint32_t>(outRate), mask, static_cast<uint16_t>(outChannels), bits,
              static_cast<uint32_t>(codec->sample_rate), static_cast<uint16_t>(channels), isFloat};
    out = format;
    err = swr_alloc_set_opts2(&swr, &outLayout, outFormat, outRate, &inLayout, codec->sample_fmt,
                              codec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (err >= 0 && resampling) {
      // libsoxr at its very-high-quality precision where FFmpeg has it; FFmpeg's own
      // resampler otherwise.
      av_opt_set(swr, "resampler", "soxr", 0);
      av_opt_set_int(swr, "precision", 28, 0);
      if (swr_init(swr) < 0) av_opt_set(swr, "resampler", "swr", 0);
    }
    if (err < 0 || (err = swr_init(swr)) < 0) return "cannot convert its samples: " + Text(err);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0) {
      samples = av_rescale_q(s->duration, s->time_base, AVRational{1, codec->sample_rate});
    } else if (fmt->duration > 0) {
      samples = av_rescale(fmt->duration, codec->sample_rate, AV_TIME_BASE);
    } else {
      samples = 0;
    }
    if (resampling) samples = av_rescale_rnd(samples, outRate, codec->sample_rate, AV_ROUND_NEAR_INF);
    return {};
  }

  void Seek(int64_t sample) override {
    AVStream* s = fmt->streams[stream];
    const int64_t fileSample =
        resampling ? av_rescale(sample, codec->sample_rate, format.rate) : sample;
    const int64_t ts = av_rescale_q(fileSample, AVRational{1, codec->sample_rate}, s->time_base);
    av_seek_frame(fmt, stream, ts, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(codec);
    swr_init(swr);
    // Resampled streams start at the seek's packet: sample-exact only in the file's own rate.
    skipTo = resampling ? -1 : sample;
    nextSample = sample;
    base = sample;
    inSinceBase = outSinceBase = 0;
    flushed = false;
    eof = false;
  }

  // Converts `n` input frames (nullptr: the converter's remainder) into `out`; frames made.
  int Convert(const uint8_t** in, int n, std::vector<uint8_t>& out) {
    const int cap = swr_get_out_samples(swr, n) + 16;
    const int width = av_get_bytes_per_sample(outFormat) * format.channels;
    wide.resize(static_cast<size_t>(cap) * width);
    uint8_t* dst = wide.data();
    const int got = swr_convert(swr, &dst, cap, in, n);
    if (got <= 0) {
      out.clear();
      return 0;
    }
    const size_t samples = static_cast<size_t>(got) * format.channels;
    if (pack24) {
      out.resize(samples * 3);
      for (size_t i = 0; i < samples; ++i) std::memcpy(&out[i * 3], &wide[i * 4 + 1], 3);
    } else {
      out.assign(wide.begin(), wide.begin() + static_cast<ptrdiff_t>(samples * width / format.channels));
    }
    return got;
  }

  bool Next(std::vector<uint8_t>& out, int64_t& firstSample, size_t& frames) override {
    const size_t align = static_cast<size_t>(format.channels) * format.bits / 8;
    for (;;) {
      int err = avcodec_receive_frame(codec, frame);
      if (err == 0) {
        int64_t start = nextSample;
        const int64_t pts = frame->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE && !resampling) {
          start = av_rescale_q(pts, fmt->streams[stream]->time_base, AVRational{1, codec->sample_rate});
        }
        const int n = frame->nb_samples;
        inSinceBase += n;
        const int got = Convert(const_cast<const uint8_t**>(frame->extended_data), n, out);
        av_frame_unref(frame);
        if (got <= 0) continue;
        size_t from = 0;
        if (skipTo >= 0) {
          // Sample-accurate seeking: drop what lies before the target.
          if (start + got <= skipTo) {
            nextSample = start + got;
            continue;
          }
          if (start < skipTo) from = static_cast<size_t>(skipTo - start);
          skipTo = -1;
        }
        if (from) out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(from * align));
        frames = static_cast<size_t>(got) - from;
        firstSample = start + static_cast<int64_t>(from);
        nextSample = start + got;
        outSinceBase += got;
        return true;
      }
      if (err == AVERROR_EOF) return resampling && Flush(out, firstSample, frames);
      if (eof) {
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      err = av_read_frame(fmt, packet);
      if (err < 0) {
        eof = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (packet->stream_index == stream) avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
    }
  }

  // The resampler's remainder, cut or padded so the stream ends at round(input x ratio).
  bool Flush(std::vector<uint8_t>& out, int64_t& firstSample, size_t& frames) {
    if (flushed) return false;
    flushed = true;
    const size_t align = static_cast<size_t>(format.channels) * format.bits / 8;
    std::vector<uint8_t> rest, more;
    while (Convert(nullptr, 0, more) > 0) rest.insert(rest.end(), more.begin(), more.end());
    const int64_t total = av_rescale_rnd(inSinceBase, format.rate, format.sourceRate, AV_ROUND_NEAR_INF);
    const int64_t want = std::max<int64_t>(total - outSinceBase, 0);
    // Silence in the output's own encoding (offset binary for 8 bits).
    rest.resize(static_cast<size_t>(want) * align, format.bits == 8 ? 0x80 : 0);
    if (want == 0) return false;
    out.swap(rest);
    frames = static_cast<size_t>(want);
    firstSample = nextSample;
    nextSample += want;
    outSinceBase += want;
    return true;
  }
};

}  // namespace
}  // namespace qx

extern "C" __attribute__((visibility("default"))) qx::IALFileDecoder* QxCreateFileDecoder() {
  static const bool logRouted = [] {
    av_log_set_callback(qx::LogLine);
    return true;
  }();
  (void)logRouted;
  return new qx::TALFFmpegDecoder();
}
